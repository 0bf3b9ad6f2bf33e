/*
 * Keeps a whole file in one heap array and serves the IO operations from it. Opening hangs a small
 * state on the record's memoryState, the other operations reach the array through it, and closing
 * deletes it. The array is either the caller's, which outlives the close with whatever was written
 * to it, or one made at open and freed at close. Open must therefore succeed before a read, write
 * or size request, since those use the state without testing it.
 */
#include <cstdlib>
#include <cstring>
#include <new>

#include "archive/io/base_layers.h"
#include "archive/io/io_stack.h"

namespace System_Kovex {
namespace {

constexpr uint64_t kMaxMemoryFileSize = 0xFFFFFFFFu;

struct MemoryFileState {
    MemoryBuffer* buffer;
    // Set only when the open made the buffer itself; a caller's buffer keeps false, so the close
    // leaves it alone.
    bool owned;
};

MemoryBuffer* BufferOf(IORequest* request) {
    return static_cast<MemoryFileState*>(request->file->memoryState)->buffer;
}

// Makes the array exactly `size` bytes, keeping what fits and zero-filling what is new.
bool ResizeBuffer(MemoryBuffer* buffer, uint64_t size) {
    if (size == 0) {
        std::free(buffer->data);
        buffer->data = nullptr;
        buffer->size = 0;
        return true;
    }
    // The result goes into a separate pointer because a failed realloc leaves the old block valid:
    // buffer then still holds its old data and size.
    auto* data = static_cast<uint8_t*>(std::realloc(buffer->data, size));
    if (data == nullptr)
        return false;
    // Growing from 10 to 25 bytes clears bytes 10 to 24, so a write that starts past the end
    // leaves zeros in the gap.
    if (size > buffer->size)
        std::memset(data + buffer->size, 0, size - buffer->size);
    buffer->data = data;
    buffer->size = size;
    return true;
}

bool MemoryOpen(IOLayer*, IORequest* request) {
    auto* state = new (std::nothrow) MemoryFileState{};
    if (state == nullptr)
        return false;
    if (request->buffer != nullptr) {
        state->buffer = static_cast<MemoryBuffer*>(request->buffer);
    } else {
        state->buffer = new (std::nothrow) MemoryBuffer{};
        if (state->buffer == nullptr || !ResizeBuffer(state->buffer, kNewMemoryFileSize)) {
            delete state->buffer;
            delete state;
            return false;
        }
        state->owned = true;
    }
    request->file->memoryState = state;
    request->file->position = 0;
    return true;
}

bool MemoryClose(IOLayer*, IORequest* request) {
    auto* state = static_cast<MemoryFileState*>(request->file->memoryState);
    // The close resets memoryState to null, so a second close ends here.
    if (state == nullptr)
        return true;
    if (state->owned) {
        std::free(state->buffer->data);
        delete state->buffer;
    }
    delete state;
    request->file->memoryState = nullptr;
    return true;
}

bool MemoryRead(IOLayer*, IORequest* request) {
    const MemoryBuffer* buffer = BufferOf(request);
    if (request->offset < 0 || static_cast<uint64_t>(request->offset) > buffer->size)
        return false;
    const uint64_t left = buffer->size - static_cast<uint64_t>(request->offset);
    // A read across the end is shortened and still succeeds: with 100 bytes, offset 90 and count
    // 20 give count 10. Offset 100 gives 0 bytes, offset 101 fails.
    if (request->count > left)
        request->count = static_cast<uint32_t>(left);
    if (request->count > 0)
        std::memcpy(request->buffer, buffer->data + request->offset, request->count);
    return true;
}

bool MemoryWrite(IOLayer*, IORequest* request) {
    MemoryBuffer* buffer = BufferOf(request);
    if (request->offset < 0)
        return false;
    // Added in 64 bits, where a non-negative offset plus a 32-bit count cannot wrap before the
    // limit is tested.
    const uint64_t end = static_cast<uint64_t>(request->offset) + request->count;
    if (end > kMaxMemoryFileSize)
        return false;
    if (end > buffer->size && !ResizeBuffer(buffer, end))
        return false;
    if (request->count > 0)
        std::memcpy(buffer->data + request->offset, request->buffer, request->count);
    return true;
}

bool MemoryFlush(IOLayer*, IORequest*) {
    return true;
}

bool MemoryGetSize(IOLayer*, IORequest* request) {
    request->offset = static_cast<int64_t>(BufferOf(request)->size);
    return true;
}

bool MemorySetSize(IOLayer*, IORequest* request) {
    if (request->offset < 0 || static_cast<uint64_t>(request->offset) > kMaxMemoryFileSize)
        return false;
    return ResizeBuffer(BufferOf(request), static_cast<uint64_t>(request->offset));
}

constexpr IOLayer kMemoryLayer = [] {
    IOLayer layer{};
    layer.mask = kLayerMemory;
    layer.ops[IO_OP_OPEN] = &MemoryOpen;
    layer.ops[IO_OP_CLOSE] = &MemoryClose;
    layer.ops[IO_OP_READ] = &MemoryRead;
    layer.ops[IO_OP_WRITE] = &MemoryWrite;
    layer.ops[IO_OP_FLUSH] = &MemoryFlush;
    layer.ops[IO_OP_GET_SIZE] = &MemoryGetSize;
    layer.ops[IO_OP_SET_SIZE] = &MemorySetSize;
    return layer;
}();

}  // namespace

const IOLayer& GetMemoryLayerTemplate() {
    return kMemoryLayer;
}

HZFILERecord* OpenMemoryFile(MemoryBuffer* shared) {
    IOLayer* stack = GetIOStack(kLayerMemory);
    if (stack == nullptr)
        return nullptr;
    IOFileRecord* record = AllocateFileRecord(sizeof(IOFileRecord));
    if (record == nullptr)
        return nullptr;
    record->stack = stack;
    IORequest request{};
    request.op = IO_OP_OPEN;
    request.file = record;
    request.buffer = shared;
    // A failed MemoryOpen has already released its own state, leaving just the record to free.
    if (!RunFileOperation(&request)) {
        FreeFileRecord(record);
        return nullptr;
    }
    return NewFileHandle(record);
}

}  // namespace System_Kovex
