/*
 * Wraps each file operation in a short-lived FileRequest and turns the layers' answer into plain
 * return values. A function builds a Call, fills the request fields its operation needs, runs it
 * and reads results out of the same request before the Call goes away. A null stack pointer
 * selects the global stack; the On and native variants pass another one through the same helpers.
 * Thread-shared state is limited to a constant empty record, while borrowed stream information
 * that would die with the request is parked in a per-thread copy.
 */
#include "core/file/file_api.h"

#include <cstdlib>
#include <cstring>

#include "core/error/error.h"
#include "core/file/streaming_hooks.h"

namespace Corvalen::File {
namespace {

// GetStreamInfo hands out this address on failure, so its callers can read fields without a null
// test.
const FileInfo kEmptyInfo{};

// The answer of GetStreamInfo when a layer answered from the request's own room, which dies
// with the call.
thread_local FileInfo t_streamInfoCopy;

// A request on the caller's stack, dispatched on a reference the front end holds for the
// length of the call.
struct Call {
    // Both branches copy the LayerRef, so the Call owns a reference of its own whichever stack was
    // chosen.
    explicit Call(uint64_t op, LayerRef* stack = nullptr)
        : stack(stack != nullptr ? LayerRef(*stack) : LayerRef(*GetGlobalStack())) {
        request.op = op;
        // A layer may fill infoBuffer in place or point info at a record it keeps, so results must
        // be read through info and not from the buffer. A member-wise copy of a Call would still
        // point at the first object's buffer; build it where it is used.
        request.info = &request.infoBuffer;
    }
    // Results stay in request after the return and are readable until the Call leaves scope.
    bool Run() { return Dispatch(&stack, &request); }

    LayerRef stack;
    FileRequest request{};
};

// A null count becomes a request for 0 bytes.
int32_t ValueOr(const int32_t* count) {
    return count != nullptr ? *count : 0;
}

// Shared by the positional reads. With clear set, a failure leaves *count at 0; without it, a
// failure leaves the number the caller passed in.
bool ReadAtImpl(LayerRef* stack, StreamRecord* stream, void* buffer, int64_t offset, int32_t* count,
                uint32_t flags, bool clear) {
    Call call(FILE_OP_READ_AT, stack);
    call.request.stream = stream;
    call.request.buffer = buffer;
    call.request.offset = offset;
    call.request.count = ValueOr(count);
    call.request.ioFlags = flags;
    // The wanted length is already in the request, so clearing cannot lose it. Asking for 100
    // bytes at offset 90 of a 120-byte file sends 100, shows 0 during the call and ends with 30.
    if (clear && count != nullptr)
        *count = 0;
    if (!call.Run())
        return false;
    if (count != nullptr)
        *count = call.request.count;
    return true;
}

bool WriteAtImpl(LayerRef* stack, StreamRecord* stream, const void* buffer, int64_t offset,
                 int32_t* count, uint32_t flags) {
    Call call(FILE_OP_WRITE_AT, stack);
    call.request.stream = stream;
    // The request has one buffer field for both directions, hence the cast.
    call.request.buffer = const_cast<void*>(buffer);
    call.request.offset = offset;
    call.request.count = ValueOr(count);
    call.request.ioFlags = flags;
    // Leaving here on failure is what keeps the caller's count unchanged.
    if (!call.Run())
        return false;
    if (count != nullptr)
        *count = call.request.count;
    return true;
}

bool StreamOnly(uint64_t op, StreamRecord* stream, LayerRef* stack = nullptr) {
    Call call(op, stack);
    call.request.stream = stream;
    return call.Run();
}

bool PathOnly(uint64_t op, const char* path) {
    Call call(op);
    call.request.path = path;
    return call.Run();
}

// Folds a null path, a failed dispatch and a missing record into FILE_TYPE_NONE, so callers cannot
// tell an absent file from an error by the result alone.
uint32_t TypeOn(LayerRef* stack, const char* path) {
    if (path == nullptr)
        return FILE_TYPE_NONE;
    Call call(FILE_OP_GET_FILE_TYPE, stack);
    call.request.path = path;
    // Preset so that a layer which succeeds without filling the type still reads as none.
    call.request.infoBuffer.type = FILE_TYPE_NONE;
    if (!call.Run() || call.request.info == nullptr)
        return FILE_TYPE_NONE;
    return call.request.info->type;
}

uint32_t NativeType(const char* path) {
    if (path == nullptr)
        return FILE_TYPE_NONE;
    // A local reference that only has to last for this query; TypeOn's Call takes another from it.
    LayerRef native;
    GetNativeStack(&native);
    return TypeOn(&native, path);
}

}  // namespace

// --- streams ---------------------------------------------------------------------------------

bool OpenOn(LayerRef* stack, const char* path, uint32_t mode, StreamRecord** out) {
    Call call(FILE_OP_OPEN, stack);
    call.request.path = path;
    call.request.mode = mode;
    // Cleared so that the test below can tell whether a layer really delivered a stream; success
    // without one counts as failure.
    call.request.stream = nullptr;
    if (!call.Run() || call.request.stream == nullptr)
        return false;
    if (out != nullptr)
        *out = call.request.stream;
    return true;
}

bool Open(const char* path, uint32_t mode, StreamRecord** out) {
    return OpenOn(nullptr, path, mode, out);
}

// The dispatch's answer is dropped, so true does not mean that the layers succeeded.
bool Close(StreamRecord* stream) {
    StreamOnly(FILE_OP_CLOSE, stream);
    return true;
}

bool Reopen(StreamRecord** stream) {
    if (stream == nullptr)
        return false;
    // The caller's pointer is emptied before anything can fail. Each failing return then leaves it
    // null, not pointing at a closed record, and Open fills it only on success.
    StreamRecord* old = *stream;
    *stream = nullptr;
    // A stream without a path cannot be opened again, but it is still closed, so ownership ends
    // here in each case.
    if (old == nullptr || old->path == nullptr) {
        if (old != nullptr)
            Close(old);
        return false;
    }
    const size_t length = std::strlen(old->path);
    // The path belongs to the record that Close frees, so it is copied first. The extra byte holds
    // the terminator: a path of 3 characters needs 4 bytes.
    char* path = static_cast<char*>(std::malloc(length + 1));
    if (path == nullptr) {
        Close(old);
        // Set after Close, so that nothing done while closing can replace this error.
        Error::SetLastError(Error::ERROR_INVALID);
        return false;
    }
    std::memcpy(path, old->path, length + 1);
    // Read while the record still exists, for the same reason as the path.
    const uint32_t mode = old->mode;
    Close(old);
    const bool opened = Open(path, mode, stream);
    std::free(path);
    return opened;
}

bool Read(StreamRecord* stream, void* buffer, int32_t* count) {
    Call call(FILE_OP_READ);
    call.request.stream = stream;
    call.request.buffer = buffer;
    // Read and Write send -1 here, where the At variants send the caller's offset.
    call.request.offset = -1;
    call.request.count = ValueOr(count);
    if (count != nullptr)
        *count = 0;
    if (!call.Run())
        return false;
    if (count != nullptr)
        *count = call.request.count;
    return true;
}

// A short read fails here although Read itself succeeds: asking for 10 with 4 left gives got 4,
// hence false. Those 4 bytes are then already in the buffer and the position has moved past them.
bool ReadExact(StreamRecord* stream, void* buffer, int32_t count) {
    int32_t got = count;
    return Read(stream, buffer, &got) && got == count;
}

bool ReadAt(StreamRecord* stream, void* buffer, int64_t offset, int32_t* count, uint32_t flags) {
    return ReadAtImpl(nullptr, stream, buffer, offset, count, flags, true);
}

bool ReadAtExact(StreamRecord* stream, void* buffer, int64_t offset, int32_t count,
                 uint32_t flags) {
    int32_t got = count;
    return ReadAt(stream, buffer, offset, &got, flags) && got == count;
}

// The count is a by-value parameter, so the bytes read land in the local copy and are lost. A
// short read and a full one both answer true; use the pointer overload where the difference
// matters.
bool ReadAtOn(LayerRef* stack, StreamRecord* stream, void* buffer, int64_t offset, int32_t count) {
    return ReadAtImpl(stack, stream, buffer, offset, &count, 0, false);
}

bool ReadAtOn(LayerRef* stack, StreamRecord* stream, void* buffer, int64_t offset, int32_t* count) {
    return ReadAtImpl(stack, stream, buffer, offset, count, 0, false);
}

bool Write(StreamRecord* stream, const void* buffer, int32_t* count) {
    Call call(FILE_OP_WRITE);
    call.request.stream = stream;
    call.request.buffer = const_cast<void*>(buffer);
    call.request.offset = -1;
    call.request.count = ValueOr(count);
    if (!call.Run())
        return false;
    if (count != nullptr)
        *count = call.request.count;
    return true;
}

bool WriteAt(StreamRecord* stream, const void* buffer, int64_t offset, int32_t* count,
             uint32_t flags) {
    return WriteAtImpl(nullptr, stream, buffer, offset, count, flags);
}

// As with the by-value read, the number of bytes written stays in the local parameter.
bool WriteAtOn(LayerRef* stack, StreamRecord* stream, const void* buffer, int64_t offset,
               int32_t count) {
    return WriteAtImpl(stack, stream, buffer, offset, &count, 0);
}

bool WriteAtOn(LayerRef* stack, StreamRecord* stream, const void* buffer, int64_t offset,
               int32_t* count) {
    return WriteAtImpl(stack, stream, buffer, offset, count, 0);
}

bool Flush(StreamRecord* stream) {
    return StreamOnly(FILE_OP_FLUSH, stream);
}

bool FlushOn(LayerRef* stack, StreamRecord* stream) {
    return StreamOnly(FILE_OP_FLUSH, stream, stack);
}

bool Tell(StreamRecord* stream, int64_t* position) {
    Call call(FILE_OP_TELL);
    call.request.stream = stream;
    // A zero move from the current position: offset goes in as 0 and comes back as the position.
    call.request.offset = 0;
    call.request.origin = 1;
    if (!call.Run())
        return false;
    if (position != nullptr)
        *position = call.request.offset;
    return true;
}

// The position reached is not returned; Tell asks for it.
bool Seek(StreamRecord* stream, int64_t offset, int32_t origin) {
    Call call(FILE_OP_SEEK);
    call.request.stream = stream;
    call.request.offset = offset;
    call.request.origin = origin;
    return call.Run();
}

// With 103 bytes in the file, offset 0 and origin 2 keep 103, while offset 4 and origin 0 leave 4.
bool SetSize(StreamRecord* stream, int64_t offset, int32_t origin) {
    Call call(FILE_OP_SET_SIZE);
    call.request.stream = stream;
    call.request.offset = offset;
    call.request.origin = origin;
    return call.Run();
}

bool SetCacheMode(StreamRecord* stream, uint32_t mode) {
    Call call(FILE_OP_SET_CACHE_MODE);
    call.request.stream = stream;
    call.request.mode = mode;
    return call.Run();
}

bool GetFileInfo(StreamRecord* stream, FileInfo* out) {
    Call call(FILE_OP_GET_FILE_INFO);
    call.request.stream = stream;
    call.request.infoMask = 0;
    call.request.infoReserved = -1;
    if (!call.Run() || call.request.info == nullptr)
        return false;
    // Copied through info, which may point at a layer's own record by now. The copy stays valid
    // after the stream is closed.
    if (out != nullptr)
        *out = *call.request.info;
    return true;
}

const FileInfo* GetStreamInfo(StreamRecord* stream) {
    Call call(FILE_OP_GET_FILE_INFO);
    call.request.stream = stream;
    call.request.infoMask = 0;
    call.request.infoReserved = -1;
    if (!call.Run() || call.request.info == nullptr)
        return &kEmptyInfo;
    // Only the request's own buffer needs rescuing, since it ends with this call. The per-thread
    // copy is overwritten by the next such answer, so two results held at once would show the same
    // data; a layer's own record is passed on as it is.
    if (call.request.info == &call.request.infoBuffer) {
        t_streamInfoCopy = call.request.infoBuffer;
        return &t_streamInfoCopy;
    }
    return call.request.info;
}

const FileInfo* GetStreamInfoOrExtension(StreamRecord* stream) {
    // A record kept in the extension wins and nothing is dispatched.
    if (const FileInfo* kept = GetStreamingExtensionInfo(stream))
        return kept;
    return GetStreamInfo(stream);
}

bool SetFileTime(StreamRecord* stream, Time::Timestamp time) {
    Call call(FILE_OP_SET_FILE_INFO);
    call.request.stream = stream;
    // The mask names the one field filled below; the rest of the buffer carries no values to
    // apply.
    call.request.infoMask = FILE_INFO_TIME;
    call.request.infoBuffer.modifiedTime = time;
    return call.Run();
}

bool SetSparse(StreamRecord* stream, bool sparse) {
    Call call(FILE_OP_SET_SPARSE);
    call.request.stream = stream;
    call.request.sparse = sparse ? 1 : 0;
    return call.Run();
}

bool ZeroRange(StreamRecord* stream, int64_t offset, int64_t length) {
    Call call(FILE_OP_ZERO_RANGE);
    call.request.stream = stream;
    call.request.offset = offset;
    call.request.length = length;
    return call.Run();
}

// --- paths -----------------------------------------------------------------------------------

uint32_t GetFileType(const char* path) {
    return TypeOn(nullptr, path);
}
uint32_t GetFileTypeOn(LayerRef* stack, const char* path) {
    return TypeOn(stack, path);
}
bool IsRegularFile(const char* path) {
    return GetFileType(path) == FILE_TYPE_FILE;
}
bool IsDirectory(const char* path) {
    return GetFileType(path) == FILE_TYPE_DIRECTORY;
}
bool IsNativeFile(const char* path) {
    return NativeType(path) == FILE_TYPE_FILE;
}
bool IsNativeDirectory(const char* path) {
    return NativeType(path) == FILE_TYPE_DIRECTORY;
}
bool NativeExists(const char* path) {
    // True for whatever type is not none, so it can hold where both the file and the directory
    // test say false.
    return NativeType(path) != FILE_TYPE_NONE;
}

// Uses the same operation as GetFileInfo. Here the path is set and the stream is null, which is
// how the two forms differ for the layers.
bool GetFileInfoByPathOn(LayerRef* stack, const char* path, FileInfo* out) {
    Call call(FILE_OP_GET_FILE_INFO, stack);
    call.request.path = path;
    call.request.stream = nullptr;
    call.request.infoMask = 0;
    call.request.infoReserved = -1;
    if (!call.Run() || call.request.info == nullptr)
        return false;
    if (out != nullptr)
        *out = *call.request.info;
    return true;
}

bool GetFileInfoByPath(const char* path, FileInfo* out) {
    return GetFileInfoByPathOn(nullptr, path, out);
}

bool SetFileAttributes(const char* path, uint32_t attributes) {
    Call call(FILE_OP_SET_FILE_INFO);
    call.request.path = path;
    call.request.infoMask = FILE_INFO_ATTRIBUTES;
    call.request.infoBuffer.attributes = attributes;
    return call.Run();
}

bool Delete(const char* path) {
    return PathOnly(FILE_OP_DELETE, path);
}

bool Move(const char* source, const char* destination) {
    Call call(FILE_OP_MOVE);
    call.request.path = source;
    call.request.path2 = destination;
    return call.Run();
}

bool Copy(const char* source, const char* destination, bool overwrite) {
    Call call(FILE_OP_COPY);
    call.request.path = source;
    call.request.path2 = destination;
    call.request.overwrite = overwrite ? 1 : 0;
    return call.Run();
}

// The yes or no is the dispatch result itself, so a failed query also reads as not locked.
bool IsLockedFile(const char* path) {
    return PathOnly(FILE_OP_IS_LOCKED_FILE, path);
}

// The byte count travels back in offset. A result of 0 can mean a full volume as well as a
// failure.
int64_t GetFreeSpace(const char* path) {
    Call call(FILE_OP_GET_FREE_SPACE);
    call.request.path = path;
    call.request.offset = 0;
    return call.Run() ? call.request.offset : 0;
}

bool SupportsSparseFiles(const char* rootPath) {
    Call call(FILE_OP_SUPPORTS_SPARSE_FILES);
    call.request.path = rootPath;
    call.request.supported = 0;
    // Both must hold: the request was served, and the flag preset to 0 was raised.
    return call.Run() && call.request.supported != 0;
}

// --- directories and path forms ----------------------------------------------------------------

bool CreateDirectoryEx(const char* path, bool recursive, bool clearUmask) {
    Call call(FILE_OP_CREATE_DIRECTORY);
    call.request.path = path;
    call.request.recursive = recursive ? 1 : 0;
    call.request.clearUmask = clearUmask ? 1 : 0;
    return call.Run();
}

bool CreateDirectory(const char* path, bool recursive) {
    return CreateDirectoryEx(path, recursive, false);
}

bool RemoveDirectory(const char* path) {
    Call call(FILE_OP_REMOVE_DIRECTORY);
    call.request.path = path;
    call.request.recursive = 0;
    return call.Run();
}

bool ProcessDirFast(const char* path, void* userData, DirCallback callback, uint32_t noFollow) {
    Call call(FILE_OP_PROCESS_DIR_FAST);
    call.request.path = path;
    call.request.userData = userData;
    call.request.callback = callback;
    // The request has no separate field for this flag; it travels in mode.
    call.request.mode = noFollow;
    call.request.dirReserved = 0;
    return call.Run();
}

bool GetWorkingDirectory(char* buffer, int32_t size) {
    // Guarded because a null buffer or a size of 0 leaves no room even for the terminator.
    if (buffer != nullptr && size > 0)
        buffer[0] = '\0';
    Call call(FILE_OP_GET_WORKING_DIRECTORY);
    call.request.outBuffer = buffer;
    call.request.outSize = size;
    return call.Run();
}

bool SetWorkingDirectory(const char* path) {
    return PathOnly(FILE_OP_SET_WORKING_DIRECTORY, path);
}

// Unlike GetWorkingDirectory, this does not empty the buffer first, so its contents mean nothing
// to the caller after false.
bool GetAbsolutePath(const char* path, char* buffer, int32_t size, bool resolveLinks) {
    Call call(FILE_OP_GET_ABSOLUTE_PATH);
    call.request.path = path;
    call.request.outBuffer = buffer;
    call.request.outSize = size;
    call.request.resolveLinks = resolveLinks ? 1 : 0;
    return call.Run();
}

int32_t GetRootLength(const char* path) {
    if (path == nullptr)
        return 0;
    Call call(FILE_OP_GET_ROOT_LENGTH);
    call.request.path = path;
    call.request.offset = 0;
    // The length comes back in the 64-bit offset field and is narrowed for the caller.
    return call.Run() ? static_cast<int32_t>(call.request.offset) : 0;
}

// Relative, null and failed all answer false.
bool IsAbsolutePath(const char* path) {
    if (path == nullptr)
        return false;
    return PathOnly(FILE_OP_IS_ABSOLUTE_PATH, path);
}

}  // namespace Corvalen::File
