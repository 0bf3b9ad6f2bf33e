/*
 * Switches streaming on and off for the process and answers questions about streamed files.
 * InitializeStreaming loads the manifest from inside its folder, starts the storage, installs the
 * queue, hooks and layers, and sets g_initialized last; ShutdownStreaming clears that flag first
 * and then takes things down. Queries by name turn the path into an inode and look up its storage,
 * while those by open stream get it from StorageOfStream. Both kinds then ask the storage which
 * bytes are present. The remaining functions pass settings on to the transport, the manifest and
 * the throughput meter.
 */
#include "streaming/front/streaming_init.h"

#include <atomic>
#include <string>

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/string/string_util.h"
#include "streaming/file_hooks.h"
#include "streaming/front/archive_locality.h"
#include "streaming/front/streaming_layer.h"
#include "streaming/inode/inode.h"
#include "streaming/manifest/manifest_api.h"
#include "streaming/store/file_storage.h"
#include "streaming/transport/transport.h"

namespace Corvalen::Streaming {
namespace {

// Stored with release and loaded with acquire, so a thread that sees true also sees the manifest,
// queue and hooks set up before it.
std::atomic<bool> g_initialized{false};
// A setting on its own that no other data depends on, hence the relaxed loads and stores.
std::atomic<bool> g_flushOnClose{true};
constexpr char kUrlPrefix[] = "http://";

bool StartsWithUrlPrefix(const char* path) {
    // The minus one leaves out the terminating zero, so just the seven characters of the prefix
    // are compared, in any case.
    return String::CompareNoCaseN(path, kUrlPrefix, static_cast<int32_t>(sizeof kUrlPrefix - 1)) ==
           0;
}

// Changes to the data folder, or else to the manifest's folder; the mark tells whether the
// directory was changed.
bool EnterManifestFolder(const char* manifestPath, const char* dataFolder, bool* changed) {
    char absolute[1024];
    // A data folder that cannot be resolved, is no directory or cannot be entered is not an error:
    // the manifest's own folder is tried next.
    if (dataFolder != nullptr &&
        File::GetAbsolutePath(dataFolder, absolute, sizeof absolute, false) &&
        File::GetFileType(absolute) == File::FILE_TYPE_DIRECTORY &&
        File::SetWorkingDirectory(absolute)) {
        *changed = true;
        return true;
    }
    // Without a manifest, or with one behind a URL, there is no local folder to enter. This
    // succeeds and leaves changed false, so nothing is restored later.
    if (manifestPath == nullptr || StartsWithUrlPrefix(manifestPath))
        return true;
    if (!File::GetAbsolutePath(manifestPath, absolute, sizeof absolute, false))
        return false;
    std::string folder(absolute);
    const size_t slash = folder.find_last_of("/\\");
    if (slash == std::string::npos)
        return false;
    // The slash is kept: "/a/game.mfil" gives "/a/", and a manifest in the root gives "/" where
    // cutting the slash too would leave an empty path.
    folder.resize(slash + 1);
    const bool entered = File::SetWorkingDirectory(folder.c_str());
    *changed = entered;
    return entered;
}

// Installed as the core file API's answer. Streams without storage and empty ranges count as
// local, so ordinary files are not held up.
bool IsRangeLocalHook(File::StreamRecord* stream, int64_t offset, int64_t length) {
    Storage::StorageHandle storage = StorageOfStream(stream);
    if (!storage || length <= 0)
        return true;
    return storage->IsRangePresent(offset, length);
}

}  // namespace

bool IsInitialized() {
    return g_initialized.load(std::memory_order_acquire);
}

bool InitializeStreaming(const char* manifestPath, const char* dataFolder, IQueue* queue,
                         const char* copyPath) {
    // A second call succeeds without looking at its arguments; new ones take effect only after a
    // shutdown.
    if (IsInitialized())
        return true;
    char saved[1024];
    const bool haveSaved = File::GetWorkingDirectory(saved, sizeof saved);
    bool changed = false;
    bool ok = true;
    // Each step runs only if the one before it succeeded, and the manifest is loaded while its
    // folder is the working directory.
    if (!EnterManifestFolder(manifestPath, dataFolder, &changed)) {
        Error::Push(0, "InitializeStreaming - Failed to change working directory",
                    Error::CATEGORY_FILE);
        ok = false;
    } else if (!LoadManifest(manifestPath, dataFolder, copyPath)) {
        Error::Push(0, "InitializeStreaming - Could not load manifest", Error::CATEGORY_MANIFEST);
        ok = false;
    } else if (!Storage::StartStorage()) {
        ok = false;
    } else {
        // Only the built-in queue is started here. A queue passed in is installed as it is, so
        // starting it is up to the caller; shutdown stops either kind.
        if (queue == nullptr) {
            queue = &BasicQueue::Instance();
            queue->Start(false);
        }
        InstallQueue(queue);
        GetManifest()->serverList()->RankServers();
        SetThroughputRateSource([] { return Storage::GetThroughputMeter().Rate(); });
        InstallFileHooks(&IsInitialized, &IsRangeLocalHook);
        InstallStreamingLayer();
        InstallArchiveLocality();
        // Must stay last: from here on other threads take the manifest, storage and hooks to be
        // ready.
        g_initialized.store(true, std::memory_order_release);
    }
    // Runs after failures too, so the caller gets its directory back either way. Failing to
    // restore it is reported but does not change the result.
    if (haveSaved && changed && !File::SetWorkingDirectory(saved)) {
        Error::Push(0, "InitializeStreaming - Failed to restore working directory",
                    Error::CATEGORY_FILE);
    }
    return ok;
}

void ShutdownStreaming() {
    // The exchange lets one caller through; a repeated or simultaneous call finds false and
    // returns at once.
    if (!g_initialized.exchange(false, std::memory_order_acq_rel))
        return;
    // Whoever waits on a request is told before the storage goes.
    if (IQueue* queue = GetInstalledQueue()) {
        // Uninstalled before it is stopped, so that new requests no longer find a queue that is
        // shutting down.
        InstallQueue(nullptr);
        queue->Stop();
    }
    // Files still open are closed with everything fetched for them written; then the storage
    // thread may stop. Stopping it first would drop the queued blocks and the final bitfield
    // and leave the lock files behind.
    RemoveArchiveLocality();
    RemoveStreamingLayer();
    RemoveFileHooks();
    Storage::ShutdownStorage();
    // Loaded before the storage was started, so it goes after the storage has stopped.
    DestroyManifest();
    Inode::Clear();
}

// --- by name ---

bool IsStreamedFile(const char* path) {
    // The flag is tested before the manifest is touched, since shutdown destroys the manifest.
    if (path == nullptr || !IsInitialized())
        return false;
    Manifests::FileItem* entry = GetManifest()->FindFile(Inode::GetInodeForPath(path));
    // An entry that is listed but not enabled counts as an ordinary file.
    return entry != nullptr && entry->enabled;
}

bool GetStreamedFileSize(const char* path, uint64_t* size) {
    // Cleared before any check, so a failed call leaves 0 and not the caller's old value.
    if (size != nullptr)
        *size = 0;
    if (path == nullptr || !IsInitialized())
        return false;
    Manifests::FileItem* entry = GetManifest()->FindFile(Inode::GetInodeForPath(path));
    if (entry == nullptr || !entry->enabled)
        return false;
    if (size != nullptr)
        *size = static_cast<uint64_t>(entry->size);
    return true;
}

// Gives 1 for local, 0 for missing and -1 for a null path. Streaming being off is tested first and
// makes everything local, even a null path.
int32_t IsPathRangeLocal(const char* path, uint64_t offset, uint64_t length) {
    if (!IsInitialized())
        return 1;
    if (path == nullptr)
        return -1;
    Storage::StorageHandle storage(Inode::GetInodeForPath(path), true);
    if (!storage || length == 0)
        return 1;
    // Storage without a backing store has nowhere to keep blocks, so nothing of the file is local.
    if (storage->backingStore() == nullptr)
        return 0;
    return storage->IsRangePresent(static_cast<int64_t>(offset), static_cast<int64_t>(length)) ? 1
                                                                                               : 0;
}

// A file without storage is taken as fully local: asking for 500 bytes of it returns 500. A null
// path is treated the same way.
uint64_t GetLocalBytesByName(const char* path, uint64_t offset, uint64_t length) {
    if (path == nullptr)
        return length;
    Storage::StorageHandle storage(Inode::GetInodeForPath(path), false);
    if (!storage)
        return length;
    return static_cast<uint64_t>(
        storage->PresentBytesInRange(static_cast<int64_t>(offset), static_cast<int64_t>(length)));
}

bool MarkRangeMissing(const char* path, uint64_t offset, uint64_t length) {
    if (path == nullptr)
        return false;
    Storage::StorageHandle storage(Inode::GetInodeForPath(path), false);
    return storage &&
           storage->ClearRange(static_cast<int64_t>(offset), static_cast<int64_t>(length));
}

// --- by open stream ---

int64_t GetLocalBytesInRange(File::StreamRecord* stream, uint64_t offset, uint64_t length) {
    // -1 tells a file that is not streamed from a streamed one with nothing present, which gives
    // 0.
    Storage::StorageHandle storage = StorageOfStream(stream);
    if (!storage)
        return -1;
    return storage->PresentBytesInRange(static_cast<int64_t>(offset), static_cast<int64_t>(length));
}

int64_t GetLocalBytes(File::StreamRecord* stream) {
    Storage::StorageHandle storage = StorageOfStream(stream);
    if (!storage)
        return -1;
    return storage->PresentBytesInRange(0, storage->dataSize());
}

// Also true for a stream that is not streamed at all, so this alone does not show that a file is
// streamed.
bool HasNoLocalStore(File::StreamRecord* stream) {
    Storage::StorageHandle storage = StorageOfStream(stream);
    return !storage || storage->backingStore() == nullptr;
}

bool MakeRangeLocal(File::StreamRecord* stream, uint64_t offset, uint64_t length,
                    RangeRequestResult* result, void* userData) {
    return MakeRangeLocal(StorageOfStream(stream), offset, length, result, userData);
}

bool RequestRange(File::StreamRecord* stream, uint64_t offset, uint64_t length,
                  CompletionCallback* callback, void* userData) {
    return RequestRange(StorageOfStream(stream), offset, length, callback, userData);
}

// --- settings ---

void SetFlushOnClose(bool flush) {
    g_flushOnClose.store(flush, std::memory_order_relaxed);
}

bool GetFlushOnClose() {
    return g_flushOnClose.load(std::memory_order_relaxed);
}

bool IsUsingManifestCopy() {
    return GetManifest()->fromCopy();
}

System_Streaming::HttpCallback* CancelManifestDownload() {
    return GetManifest()->CancelDownload();
}

void InterruptManifestLoad() {
    CancelManifestLoad();
}

void SetTransportCookie(const char* name, const char* value) {
    Transport::SetCookie(name, value);
}

void SetTransportSynchronous(int32_t synchronous) {
    Transport::SetSynchronous(synchronous != 0);
}

void SetTransportTimeout(int32_t milliseconds) {
    Transport::SetTimeout(milliseconds);
}

void StartThroughputMeter() {
    Storage::ThroughputMeter& meter = Storage::GetThroughputMeter();
    // The start is marked before the meter is enabled, so it is already in place when counting
    // begins.
    meter.MarkStart();
    Storage::AddWrittenBytes(0);
    meter.SetEnabled(true);
}

void StopThroughputMeter(bool reset) {
    Storage::ThroughputMeter& meter = Storage::GetThroughputMeter();
    // Disabled before the optional reset. Without the reset, the figures gathered so far are kept.
    meter.SetEnabled(false);
    if (reset)
        meter.Reset();
}

void AddThroughputCounterA(uint64_t count) {
    Storage::GetThroughputMeter().AddCounterA(count);
}

void AddThroughputCounterB(uint64_t count) {
    Storage::GetThroughputMeter().AddCounterB(count);
}

void SetThroughputCallback(Storage::ThroughputCallback callback) {
    Storage::GetThroughputMeter().SetCallback(callback);
}

void SetThroughputHoldBack(bool holdBack) {
    // Set on the class, not on the meter object that the other setters go through.
    Storage::ThroughputMeter::SetHoldBack(holdBack);
}

}  // namespace Corvalen::Streaming
