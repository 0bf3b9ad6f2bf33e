/*
 * Brings a file to a requested size, either with one block reservation by the file system or by
 * writing zeros from its end. The path-based functions open a stream, hand it to the matching
 * stream function and close it again; the request carries the target in and the result out. The
 * fast path works on the descriptor itself, while the slow path goes through the file API.
 * Failures leave a last error and mostly a pushed message, except when the fast path declines
 * because the user is not root.
 */
#include "core/file/preallocate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/file/file_utils.h"
#include "core/file/layer_stack.h"
#include "core/format/printf.h"

namespace Corvalen::File {
namespace {

constexpr int32_t kDefaultChunk = 1000000;
constexpr int32_t kMinChunk = 1000000;
constexpr int32_t kMaxChunk = 100000000;

const char* PathOf(const StreamRecord* stream) {
    return stream != nullptr && stream->path != nullptr ? stream->path : "";
}

bool Fail(int code, const char* format, const char* path) {
    Error::SetLastError(code);
    char message[String::kPrintfCapacity];
    String::Printf(message, format, path);
    Error::Push(code, message, Error::CATEGORY_FILE);
    return false;
}

// Takes the errno value as an argument, so it is captured before any other call can overwrite it.
// With a base of 100, errno 28 becomes last error 128.
bool FailOs(int err, const char* format, const char* path) {
    Error::SetSavedOsError(err);
    return Fail(Error::ERROR_OS_BASE + err, format, path);
}

// Sends the close to the given stack, so a stream opened on the native stack is closed there too.
void CloseOn(LayerRef* stack, StreamRecord* stream) {
    FileRequest close{};
    close.op = FILE_OP_CLOSE;
    close.info = &close.infoBuffer;
    close.stream = stream;
    Dispatch(stack, &close);
}

}  // namespace

void InitPreallocateRequest(PreallocateRequest* request) {
    if (request == nullptr)
        return;
    request->size = 0;
    request->result = PREALLOCATE_RESULT_NONE;
    request->progress = nullptr;
    request->userData = nullptr;
    request->chunk = kDefaultChunk;
    request->reserved = 0;
}

bool PreallocateFile(const char* path, uint32_t mode, PreallocateRequest* request) {
    bool answer = false;
    bool tried = false;
    if (mode & FILE_MODE_PREALLOCATE_FAST) {
        answer = PreallocateFileFast(path, mode, request);
        tried = true;
    }
    // Slow runs if fast was not asked for or failed; its answer then replaces the fast one. With
    // only the fast bit set, a failure stays false.
    if ((!tried || !answer) && (mode & FILE_MODE_PREALLOCATE_SLOW))
        answer = PreallocateFileSlow(path, mode, request);
    return answer;
}

bool PreallocateFileFast(const char* path, uint32_t mode, PreallocateRequest* request) {
    StreamRecord* stream = nullptr;
    if (!Open(path, mode, &stream)) {
        return Fail(Error::ERROR_OPEN_FAILED, "PreallocateFast/Posix - open - %s",
                    path != nullptr ? path : "");
    }
    const bool answer = PreallocateFast(stream, request);
    Close(stream);
    return answer;
}

bool PreallocateFileSlow(const char* path, uint32_t mode, PreallocateRequest* request) {
    LayerRef native;
    GetNativeStack(&native);
    StreamRecord* stream = nullptr;
    if (!OpenOn(&native, path, mode, &stream))
        return false;
    const bool answer = PreallocateSlow(stream, request);
    CloseOn(&native, stream);
    return answer;
}

bool PreallocateFast(StreamRecord* stream, PreallocateRequest* request) {
    // Checked before the arguments, so an ordinary user gets false with the last error untouched,
    // and PreallocateFile can go on to the slow method.
    if (GetEffectiveUser() != 0)
        return false;
    if (stream == nullptr || request == nullptr || request->size < 0) {
        Error::SetLastError(Error::ERROR_INVALID);
        return false;
    }
    // One fallocate reserves the blocks and extends the size; Linux has no separate
    // contiguous-first request nor a size-without-zeroing call.
    if (request->size > 0 && fallocate(stream->fd, 0, 0, request->size) != 0) {
        return FailOs(errno, "PreallocateFast/Posix - preallocate - %s", PathOf(stream));
    }
    // fallocate only ever extends a file, so this step cuts one that is larger than the target. It
    // also handles size 0, for which fallocate is skipped.
    if (ftruncate(stream->fd, request->size) != 0)
        return FailOs(errno, "PreallocateFast/Posix - truncate - %s", PathOf(stream));
    // The size changed through the descriptor, behind the stream's cached info, which must not be
    // used again.
    stream->infoValid = 0;
    request->result = PREALLOCATE_RESULT_FAST;
    return true;
}

bool PreallocateSlow(StreamRecord* stream, PreallocateRequest* request) {
    if (stream == nullptr || request == nullptr || request->size < 0) {
        Error::SetLastError(Error::ERROR_INVALID);
        return false;
    }
    int32_t chunk = request->chunk;
    // Zero and negative chunks end up here too: -5 becomes 1000000, and 500000000 is lowered to
    // 100000000 below.
    if (chunk < kMinChunk)
        chunk = kMinChunk;
    if (chunk > kMaxChunk)
        chunk = kMaxChunk;
    void* zeros = std::calloc(1, static_cast<size_t>(chunk));
    if (zeros == nullptr) {
        return Fail(Error::ERROR_NOT_SUPPORTED, "PreallocateSlow - memory - %s", PathOf(stream));
    }
    int64_t current = GetStreamInfo(stream)->size;
    bool answer = true;
    // The target is read again on each pass because the callback may change it. A file already at
    // or above the target skips the loop.
    while (current < request->size) {
        const int64_t left = request->size - current;
        // The cast cannot lose bits, since it is taken only when the rest is below chunk. From 0
        // to 2500000 with chunk 1000000 the writes are 1000000, 1000000 and 500000.
        const int32_t asked = left < chunk ? static_cast<int32_t>(left) : chunk;
        int32_t n = asked;
        // n goes in as the wanted count and comes back as the written one; a short write counts as
        // failure.
        if (!WriteAt(stream, zeros, current, &n, 0) || n != asked) {
            answer = Fail(Error::ERROR_NOT_SUPPORTED, "PreallocateSlow - filewrite - %s",
                          PathOf(stream));
            break;
        }
        current += n;
        // Also called after the last chunk, so answering false there reports a cancel although the
        // target was reached.
        if (request->progress != nullptr && !request->progress(current, request->userData)) {
            request->result = PREALLOCATE_RESULT_CANCELED;
            answer =
                Fail(Error::ERROR_NOT_SUPPORTED, "PreallocateSlow - canceled - %s", PathOf(stream));
            break;
        }
    }
    std::free(zeros);
    if (!answer)
        return false;
    // Also when a progress callback lowered the target below what was written.
    if (current > request->size)
        SetSize(stream, request->size, 0);
    request->result = PREALLOCATE_RESULT_WRITTEN;
    return true;
}

}  // namespace Corvalen::File
