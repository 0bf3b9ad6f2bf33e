// The archive engine's per-file IO stack as other subsystems reach it: the request, the layer
// entry table, the record behind an HZFILE (only its IO stack pointer), and the byte buffer that
// keeps small transfers off the heap.
//
// A request is served by the top layer of the record's IO stack: the layer's entry for the
// request's op is called with (that layer, the request) and answers true on success; for read
// and write it leaves the bytes transferred in `count`. A layer passes a request on by calling
// the entry of its `next` layer itself.
//
// Ownership: a record owns its IO stack; requests live on the caller's stack. Threads: a record
// and its stack are used by one thread at a time (the caller serialises), as for file streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace System_Kovex {

struct IOLayer;
struct ArchiveFileRecord;

enum IOOp : uint64_t {
    IO_OP_READ = 32,
    IO_OP_WRITE = 40,
    IO_OP_FLUSH = 48,
    IO_OP_SET_SIZE = 64,
};

inline constexpr int kIOSlotCount = 16;  // an op's entry is entries[op / 8]

// Fields other than these stay zero in requests made outside the engine (value-initialise).
struct IORequest {
    uint64_t op;
    ArchiveFileRecord* file;
    void* buffer;
    int64_t offset;  // read or write position; for IO_OP_SET_SIZE the new size
    int32_t count;   // in: bytes to transfer; out: bytes transferred
};

using IOLayerEntry = bool (*)(IOLayer* layer, IORequest* request);

struct IOLayer {
    IOLayerEntry entries[kIOSlotCount];  // null: the layer does not serve that op
    IOLayer* next;                       // the layer below, or null
};

// The record behind an HZFILE, as far as the IO stack is concerned.
struct ArchiveFileRecord {
    IOLayer* ioTop;  // top of the file's IO stack, or null; owned by the record
};

// A cell holding the record of an open file; null (or a cell holding null) is no file.
using IOHandle = ArchiveFileRecord* const*;

// The top layer's answer for the request; false when the layer has no entry for the op.
inline bool CallIOLayer(IOLayer* layer, IORequest* request) {
    const uint64_t slot = request->op / 8;
    if (layer == nullptr || slot >= static_cast<uint64_t>(kIOSlotCount) ||
        layer->entries[slot] == nullptr) {
        return false;
    }
    return layer->entries[slot](layer, request);
}

// A byte buffer that holds up to N bytes inline and more on the heap. Not copyable.
template <size_t N>
class InlineByteBuffer {
public:
    InlineByteBuffer() = default;
    ~InlineByteBuffer() { std::free(heap_); }
    InlineByteBuffer(const InlineByteBuffer&) = delete;
    InlineByteBuffer& operator=(const InlineByteBuffer&) = delete;

    // Makes the buffer hold `size` bytes, keeping the first min(old, new) bytes. False (and the
    // buffer unchanged) when the memory cannot be had. data() is valid afterwards.
    bool Resize(size_t size) {
        if (size > N && size > heapCapacity_) {
            void* grown = std::malloc(size);
            if (grown == nullptr)
                return false;
            std::memcpy(grown, data(), size_ < size ? size_ : size);
            std::free(heap_);
            heap_ = static_cast<uint8_t*>(grown);
            heapCapacity_ = size;
        }
        size_ = size;
        return true;
    }
    uint8_t* data() { return heap_ != nullptr ? heap_ : inline_; }
    size_t size() const { return size_; }

private:
    uint8_t inline_[N] = {};
    uint8_t* heap_ = nullptr;  // owned (malloc) once a size above N was asked
    size_t heapCapacity_ = 0;
    size_t size_ = 0;
};

}  // namespace System_Kovex
