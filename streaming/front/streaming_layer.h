// The streaming file-system layer: while streaming is on, every file the manifest lists (an
// enabled entry under the file's inode number) reads as an ordinary file through the core file
// API, the archive engine included. Its bytes come from the file's partial file and, where
// blocks are missing, from the download servers, fetched on the reading thread (FetchData).
//
// The layer's node carries the identity FileStack_Streaming (file_stack_streaming.h); it serves
// Open, Close, Read, ReadAt, WriteAt, Flush, GetFileType, GetFileInfo, Delete, ProcessDirFast and
// Shutdown itself and leaves every other slot, and every request about a file the manifest does
// not list, to the layers below. Streamed files are read by offset only and cannot be written:
// a streamed record handed to an operation that would need a descriptor (Tell, Seek, SetSize,
// Write, ZeroRange, SetSparse, SetCacheMode, SetFileInfo) is refused here rather than passed to
// a layer below, which has no descriptor for it (the record's descriptor is -1).
//
// Size and type of a streamed file, by path or by stream, are the manifest entry's own: a file
// (type 1) of the entry's size, or a folder (type 2) for an entry of size 0.
//
// One record serves every open of one file (by inode number); its last Close frees it. Callers
// close streamed files before streaming shuts down; what is still open then is freed by
// ShutdownStreamingFiles after its storage was flushed.
//
// Threads: any thread opens, reads and closes streamed files. Opens are serialised by the
// registry's lock (held across the creation of the partial file); reads of one record run at
// once and rely on the storage's own locking.
#pragma once

#include <cstdint>

#include "core/file/layer_stack.h"
#include "streaming/store/file_storage.h"

namespace Corvalen::Streaming {

// Pushes the layer on top of the process-wide stack.
void InstallStreamingLayer();
// Takes the layer off the top (nothing when another layer is on top) and frees the records of
// files still open, their storages flushed first. The layers below are not shut down.
void RemoveStreamingLayer();
// Frees the records of files still open (each storage's queued writes and bitfield written
// first); the registry is empty afterwards.
void ShutdownStreamingFiles();

// Whether the stream is one of this layer's records.
bool IsStreamedRecord(const File::StreamRecord* stream);
// A reference of the storage behind a streamed record (empty for any other stream).
Storage::StorageHandle StorageOfStream(const File::StreamRecord* stream);
// Number of streamed files open now.
size_t OpenStreamedFiles();

// Reads [offset, offset + *count) of the storage into the buffer: the present bytes from the
// partial file, the missing blocks from the servers (queued for storing as they arrive). A range
// that runs past the file's end is cut there (and *count with it); false for an offset at or
// past the end.
bool FetchData(Storage::FileStorage* storage, int64_t offset, int64_t* count, void* buffer);

}  // namespace Corvalen::Streaming
