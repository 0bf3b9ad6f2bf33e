// The file API: every file and directory operation of the system. Each function fills a
// FileRequest, dispatches it on the process-wide layer stack (made on first use), copies the
// results back and drops its reference to the stack. Functions ending in `On` dispatch on a
// stack the caller gives; the `Native` ones on GetNativeStack (below streaming storage).
//
// Results: a success flag or a value with a stated neutral result; nothing throws. A failure
// sets the calling thread's last error and usually pushes a message onto its error chain
// (core/error/error.h); the serving layer decides which. Out values are written only on
// success, except the counts of Read and ReadAt (cleared before the read, 0 on failure) and
// Reopen's pointer (empty on failure). End of file is not a failure: a read answers true with
// a short count and sets last error 7 (ERROR_END_OF_FILE); the Exact variants answer false then.
//
// Threads: any thread may call anything; each call holds its own reference to the stack. A
// stream is not locked: calls on one stream must be serialised by the callers (ReadAt/WriteAt
// do not move the position).
#pragma once

#include <cstdint>

#include "core/file/file_types.h"
#include "core/file/layer_stack.h"

namespace Corvalen::File {

// --- streams ---------------------------------------------------------------------------------

// True and *out set to a new stream; *out untouched on failure. Close it with Close.
bool Open(const char* path, uint32_t mode, StreamRecord** out);
bool OpenOn(LayerRef* stack, const char* path, uint32_t mode, StreamRecord** out);
// Closes and frees the stream; true.
bool Close(StreamRecord* stream);
// Closes *stream and opens its path again with its mode into *stream (empty on failure).
bool Reopen(StreamRecord** stream);
// Up to *count bytes at the position. *count is 0 during the call and the bytes read on true.
bool Read(StreamRecord* stream, void* buffer, int32_t* count);
bool ReadExact(StreamRecord* stream, void* buffer, int32_t count);
// As Read at `offset`; the position does not move. `flags` travel to the layers unread.
bool ReadAt(StreamRecord* stream, void* buffer, int64_t offset, int32_t* count, uint32_t flags);
bool ReadAtExact(StreamRecord* stream, void* buffer, int64_t offset, int32_t count, uint32_t flags);
// ReadAt on `stack`; the bytes read are not returned.
bool ReadAtOn(LayerRef* stack, StreamRecord* stream, void* buffer, int64_t offset, int32_t count);
// ReadAt on `stack`; *count is not cleared first and receives the bytes read on true.
bool ReadAtOn(LayerRef* stack, StreamRecord* stream, void* buffer, int64_t offset, int32_t* count);
// Writes *count bytes at the position; *count receives the bytes written on true and keeps its
// value on false.
bool Write(StreamRecord* stream, const void* buffer, int32_t* count);
bool WriteAt(StreamRecord* stream, const void* buffer, int64_t offset, int32_t* count,
             uint32_t flags);
bool WriteAtOn(LayerRef* stack, StreamRecord* stream, const void* buffer, int64_t offset,
               int32_t count);
bool WriteAtOn(LayerRef* stack, StreamRecord* stream, const void* buffer, int64_t offset,
               int32_t* count);
// Data and metadata to the medium.
bool Flush(StreamRecord* stream);
bool FlushOn(LayerRef* stack, StreamRecord* stream);
bool Tell(StreamRecord* stream, int64_t* position);
// Origin 0 from the start, 1 from the position, any other value from the end.
bool Seek(StreamRecord* stream, int64_t offset, int32_t origin);
// The size becomes the position that offset and origin designate (the position moves there).
bool SetSize(StreamRecord* stream, int64_t offset, int32_t origin);
// Flushes, then system caching is off with FILE_MODE_NO_CACHE in `mode`, on otherwise.
bool SetCacheMode(StreamRecord* stream, uint32_t mode);
// On true *out is a copy of the stream's information (refreshed when needed).
bool GetFileInfo(StreamRecord* stream, FileInfo* out);
// The stream's information, or a static all-zero record on failure; never null. Borrowed:
// valid until the next call on the stream (or, for layers that answer from the request, the
// next call of this function on the thread).
const FileInfo* GetStreamInfo(StreamRecord* stream);
// As GetStreamInfo, but the FileInfo kept in the record's extension when it has one.
const FileInfo* GetStreamInfoOrExtension(StreamRecord* stream);
// Access and modification time both become that second.
bool SetFileTime(StreamRecord* stream, Time::Timestamp time);
bool SetSparse(StreamRecord* stream, bool sparse);
bool ZeroRange(StreamRecord* stream, int64_t offset, int64_t length);

// --- paths -----------------------------------------------------------------------------------

// FILE_TYPE_NONE, FILE_TYPE_FILE or FILE_TYPE_DIRECTORY; 0 for a null path (nothing dispatched).
uint32_t GetFileType(const char* path);
uint32_t GetFileTypeOn(LayerRef* stack, const char* path);
bool IsRegularFile(const char* path);
bool IsDirectory(const char* path);
bool IsNativeFile(const char* path);
bool IsNativeDirectory(const char* path);
bool NativeExists(const char* path);
bool GetFileInfoByPath(const char* path, FileInfo* out);
bool GetFileInfoByPathOn(LayerRef* stack, const char* path, FileInfo* out);
// FILE_ATTR_READ_ONLY set removes every write permission; clear grants the owner write
// permission (group and others keep what they had).
bool SetFileAttributes(const char* path, uint32_t attributes);
bool Delete(const char* path);
// Renames; fails when the destination exists; across volumes copies, then deletes the source.
bool Move(const char* source, const char* destination);
// Without `overwrite` the destination must not exist. A copy onto the source itself is refused.
bool Copy(const char* source, const char* destination, bool overwrite);
// True when the path is an existing file that cannot be opened for writing.
bool IsLockedFile(const char* path);
// Free bytes of the volume holding the path (or its nearest existing parent); 0 on failure.
int64_t GetFreeSpace(const char* path);
bool SupportsSparseFiles(const char* rootPath);

// --- directories and path forms ----------------------------------------------------------------

// `clearUmask` is accepted but the process mask is never cleared (it would race with other
// threads creating files); shared folders use CreateDirectoryWithMode with an explicit mode.
bool CreateDirectoryEx(const char* path, bool recursive, bool clearUmask);
bool CreateDirectory(const char* path, bool recursive);
bool RemoveDirectory(const char* path);
// Calls `callback` for each entry; false when the directory cannot be read or a callback
// answers false. `noFollow` non-zero reports symbolic links as files without following them.
bool ProcessDirFast(const char* path, void* userData, DirCallback callback, uint32_t noFollow);
// The buffer is emptied first.
bool GetWorkingDirectory(char* buffer, int32_t size);
bool SetWorkingDirectory(const char* path);
bool GetAbsolutePath(const char* path, char* buffer, int32_t size, bool resolveLinks);
// 0 on failure or for a null path.
int32_t GetRootLength(const char* path);
bool IsAbsolutePath(const char* path);

}  // namespace Corvalen::File
