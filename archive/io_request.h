// The archive engine's per-file IO stack as other subsystems reach it: the request, the layer
// entry table, the record behind an HZFILE (only its IO stack pointer), and the byte buffer that
// keeps small transfers off the heap. The core reaches these files through the table of
// core/file/archive_io.h, which archive/archive_io.h fills.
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

#include "core/file/archive_io.h"
#include "core/util/inline_byte_buffer.h"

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

// IOHandle (core/file/archive_io.h): a cell holding the record of an open file; null (or a cell
// holding null) is no file.

// The top layer's answer for the request; false when the layer has no entry for the op.
inline bool CallIOLayer(IOLayer* layer, IORequest* request) {
    const uint64_t slot = request->op / 8;
    if (layer == nullptr || slot >= static_cast<uint64_t>(kIOSlotCount) ||
        layer->entries[slot] == nullptr) {
        return false;
    }
    return layer->entries[slot](layer, request);
}

// A byte buffer that holds up to N bytes inline and more on the heap (core/util).
template <size_t N>
using InlineByteBuffer = Corvalen::Util::InlineByteBuffer<N>;

}  // namespace System_Kovex
