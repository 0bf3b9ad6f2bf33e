// Streaming on and off, and the questions asked of streamed files by name or by open stream.
//
// InitializeStreaming loads the manifest (its relative paths resolved against the data folder,
// or the manifest's folder), starts storage and the request queue, makes streaming known to the
// core file layer (its hooks) and pushes the streaming file-system layer; the working directory
// is the caller's again afterwards. ShutdownStreaming takes everything down in the order that
// loses nothing: the queue stops (whoever waits on a request is told), the layer comes off and
// the files still open are closed with their storages' queued blocks and bitfields written, the
// storage thread stops, and only then is the manifest dropped. No lock file is left behind.
//
// Threads: InitializeStreaming and ShutdownStreaming run on one controlling thread; the queries
// and settings may be used from any thread while streaming is on.
#pragma once

#include <cstdint>

#include "core/file/file_types.h"
#include "streaming/requests/queue.h"
#include "streaming/store/throughput_meter.h"
#include "streaming/url/http_callback.h"

namespace Corvalen::Streaming {

// True at once when on already. `manifestPath` may be a file, an "http://" address or null (an
// empty manifest); `queue` null takes the BasicQueue, started; `copyPath` receives the loaded
// manifest, and stands in for it when it cannot be loaded.
bool InitializeStreaming(const char* manifestPath, const char* dataFolder, IQueue* queue,
                         const char* copyPath);
void ShutdownStreaming();
bool IsInitialized();

// --- by name ---
bool IsStreamedFile(const char* path);
// Stores 0 first; the entry's size for a streamed file.
bool GetStreamedFileSize(const char* path, uint64_t* size);
// 1 local (also with streaming off, without storage or for length 0), 0 missing, -1 null path.
int32_t IsPathRangeLocal(const char* path, uint64_t offset, uint64_t length);
uint64_t GetLocalBytesByName(const char* path, uint64_t offset, uint64_t length);
// Marks the range's blocks missing, so that they are fetched again.
bool MarkRangeMissing(const char* path, uint64_t offset, uint64_t length);

// --- by open stream ---
// -1 for a stream that is not streamed (or whose storage is gone).
int64_t GetLocalBytes(File::StreamRecord* stream);
int64_t GetLocalBytesInRange(File::StreamRecord* stream, uint64_t offset, uint64_t length);
bool HasNoLocalStore(File::StreamRecord* stream);
bool MakeRangeLocal(File::StreamRecord* stream, uint64_t offset, uint64_t length,
                    RangeRequestResult* result, void* userData);
bool RequestRange(File::StreamRecord* stream, uint64_t offset, uint64_t length,
                  CompletionCallback* callback, void* userData);

// --- settings ---
void SetFlushOnClose(bool flush);
bool GetFlushOnClose();
bool IsUsingManifestCopy();
// Stops a manifest download in progress; its callback. Only on the thread that runs streaming.
System_Streaming::HttpCallback* CancelManifestDownload();
// From any thread (a quit): gives up the download of the manifest InitializeStreaming is loading.
void InterruptManifestLoad();
void SetTransportCookie(const char* name, const char* value);
void SetTransportSynchronous(int32_t synchronous);
void SetTransportTimeout(int32_t milliseconds);

// --- the process-wide throughput meter (streaming/store/throughput_meter.h) ---
// Start time now, a first sample, enabled.
void StartThroughputMeter();
// Disabled; with `reset` also every counter, the written total and the samples cleared.
void StopThroughputMeter(bool reset);
void AddThroughputCounterA(uint64_t count);
void AddThroughputCounterB(uint64_t count);
void SetThroughputCallback(Storage::ThroughputCallback callback);
void SetThroughputHoldBack(bool holdBack);

}  // namespace Corvalen::Streaming
