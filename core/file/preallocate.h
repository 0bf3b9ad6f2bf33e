// Preallocating a file's size: fast through the file system (fallocate; root only, as the
// medium's reservation is a privileged call on the system this was made for), or slow by
// writing zeros in chunks, with a progress callback that can cancel.
//
// Threads: runs on the calling thread and blocks it; the progress callback runs on that thread
// between writes. A request is used by one call at a time.
#pragma once

#include <cstdint>

#include "core/file/file_types.h"

namespace Corvalen::File {

enum PreallocateResult : int32_t {
    PREALLOCATE_RESULT_NONE = 1,      // at start
    PREALLOCATE_RESULT_WRITTEN = 3,   // reached by cutting the file or writing zeros
    PREALLOCATE_RESULT_FAST = 4,      // reserved by the file system
    PREALLOCATE_RESULT_CANCELED = 5,  // the progress callback answered false
};

// Bytes so far and the request's userData; false cancels. May change the request's size.
using PreallocateProgress = bool (*)(int64_t bytesSoFar, void* userData);

struct PreallocateRequest {
    int64_t size;  // target size in bytes
    int32_t result;
    PreallocateProgress progress;  // may be null
    void* userData;                // handed to progress, borrowed
    int32_t chunk;                 // bytes per zero-filling write (kept within 1e6..1e8)
    uint32_t reserved;
};

// size 0, result NONE, no progress, chunk 1,000,000.
void InitPreallocateRequest(PreallocateRequest* request);

// `mode` is the open mode plus FILE_MODE_PREALLOCATE_FAST and/or _SLOW: the fast method when
// asked, then the slow one when the fast was not asked or failed and the slow is asked. The
// answer of the last method tried; false when neither bit is set.
bool PreallocateFile(const char* path, uint32_t mode, PreallocateRequest* request);
// Opens the path with `mode` on the process-wide stack (failure: last error 4, pushed
// "PreallocateFast/Posix - open - <path>"), PreallocateFast, closes.
bool PreallocateFileFast(const char* path, uint32_t mode, PreallocateRequest* request);
// Opens the path with `mode` on the native stack (failure: the open's error), PreallocateSlow,
// closes.
bool PreallocateFileSlow(const char* path, uint32_t mode, PreallocateRequest* request);

// Not root: false, no last error. Else reserves request->size bytes and sets the size to it;
// a system failure: last error errno + 100, pushed "PreallocateFast/Posix - <step> - <path>".
// Success: result FAST.
bool PreallocateFast(StreamRecord* stream, PreallocateRequest* request);
// A larger file is cut to the size; a smaller one is filled with zeros from its end, chunk by
// chunk, calling progress after each chunk. Success: result WRITTEN. Failures: last error 9 and
// "PreallocateSlow - memory|filewrite|canceled - <path>" pushed; a cancel sets result CANCELED
// and leaves the chunks written so far.
bool PreallocateSlow(StreamRecord* stream, PreallocateRequest* request);

}  // namespace Corvalen::File
