// AttributesLayer (bit 0x8): the CRC32 and MD5 of a file's bytes as they pass through in order,
// stored in the file's entry (and written back into the archive's table) once the file's last
// byte has passed, so that "(attributes)" carries them. What it computes follows the archive's
// checksum flags (1 CRC32, 4 MD5).
//
// Bytes are hashed from 0 on, in order: a read or write that starts past what was hashed first
// catches the gap up from below when it is under 1025 bytes or at most a tenth of the file, in
// pieces of at most 1024 bytes (reads only); a larger gap stops the hashing for good.
//
// Files marked verify-pending (a signature to check) are opened with this layer too; checking
// them is not done here: such a file is passed through without hashing.
//
// Threads: as the record (one user at a time, or the lock layer above).
#include <algorithm>
#include <cstdint>
#include <new>

#include "archive/api/library_state.h"
#include "archive/io/io_layer.h"
#include "archive/io/io_stack.h"
#include "archive/io/kovex_read_handler.h"
#include "archive/open/archive_context.h"
#include "core/hash/checksum.h"
#include "core/hash/md5.h"

namespace System_Kovex {
namespace {

constexpr uint32_t kCatchUpPiece = 1024;

struct AttributesState {
    uint32_t crc32 = 0;
    Corvalen::Hash::MD5Context md5{};
    int64_t mark = 0;   // bytes hashed, from 0 on
    int64_t total = 0;  // the file size at which the results are final
    bool wantCrc32 = false;
    bool wantMd5 = false;
    bool stopped = false;
};

AttributesState* StateOf(IORequest* request) {
    return static_cast<AttributesState*>(request->file->attributesState);
}

bool Finish(IOFileRecord* record, AttributesState* state) {
    Corvalen::Kovex::BlockEntry& entry = record->blockEntry;
    if (state->wantMd5)
        Corvalen::Hash::MD5Final(&state->md5, entry.md5);
    if (state->wantCrc32)
        entry.crc32 = state->crc32;
    WriteBackBlockEntry(record);
    return true;
}

// Hashes what of [offset, offset + count) lies from the mark on.
bool Hash(IOFileRecord* record, AttributesState* state, const uint8_t* bytes, int64_t offset,
          uint32_t count) {
    if (state->stopped || (!state->wantCrc32 && !state->wantMd5))
        return true;
    const int64_t end = offset + count;
    if (state->mark < offset || state->mark >= end)
        return true;
    const uint8_t* from = bytes + (state->mark - offset);
    const auto length = static_cast<uint32_t>(end - state->mark);
    if (state->wantCrc32)
        state->crc32 = Corvalen::Hash::Crc32(from, length, state->crc32);
    if (state->wantMd5)
        Corvalen::Hash::MD5Update(&state->md5, from, length);
    const bool reached = state->mark < state->total && end >= state->total;
    state->mark = end;
    return !reached || Finish(record, state);
}

bool AttributesOpen(IOLayer* layer, IORequest* request) {
    if (!ForwardToLower(layer, request))
        return false;
    IOFileRecord* record = request->file;
    if (request->flags & kOpenReopen)
        return true;
    auto* state = new (std::nothrow) AttributesState();
    if (state == nullptr)
        return false;
    state->total = request->blockEntry != nullptr ? request->blockEntry->fileSize
                                                  : record->blockEntry.fileSize;
    Corvalen::Hash::MD5Init(&state->md5);
    const bool verify = record->blockEntry.verifyPending && ZFileGetSignatureCheck() != 0 &&
                        !(request->flags & kFileOpenWrite);
    if (!verify && record->archive != nullptr) {
        state->wantCrc32 = (record->archive->checksumFlags & 1) != 0;
        state->wantMd5 = (record->archive->checksumFlags & 4) != 0;
    }
    record->attributesState = state;
    return true;
}

bool AttributesClose(IOLayer* layer, IORequest* request) {
    delete StateOf(request);
    request->file->attributesState = nullptr;
    return ForwardToLower(layer, request);
}

bool AttributesRead(IOLayer* layer, IORequest* request) {
    AttributesState* state = StateOf(request);
    const int64_t offset = request->offset;
    if (!ForwardToLower(layer, request))
        return false;
    if (state == nullptr)
        return true;
    if (!state->stopped && state->mark < offset) {
        const int64_t gap = offset - state->mark;
        if (gap < 1025 || gap <= state->total / 10) {
            uint8_t piece[kCatchUpPiece];
            while (state->mark < offset) {
                IORequest copy = *request;
                copy.buffer = piece;
                copy.offset = state->mark;
                copy.count =
                    static_cast<uint32_t>(std::min<int64_t>(kCatchUpPiece, offset - state->mark));
                if (!ForwardToLower(layer, &copy) || copy.count == 0)
                    return false;
                if (!Hash(request->file, state, piece, copy.offset, copy.count))
                    return false;
            }
        } else {
            state->stopped = true;
        }
    }
    return Hash(request->file, state, static_cast<const uint8_t*>(request->buffer), offset,
                request->count);
}

bool AttributesWrite(IOLayer* layer, IORequest* request) {
    AttributesState* state = StateOf(request);
    const int64_t offset = request->file->position;
    const uint32_t count = request->count;
    if (!ForwardToLower(layer, request))
        return false;
    if (state == nullptr)
        return true;
    if (state->mark < offset)
        state->stopped = true;  // bytes out of order: nothing final can come of them
    return Hash(request->file, state, static_cast<const uint8_t*>(request->buffer), offset, count);
}

bool AttributesSetSize(IOLayer* layer, IORequest* request) {
    if (!ForwardToLower(layer, request))
        return false;
    if (AttributesState* state = StateOf(request))
        state->total = request->offset;
    return true;
}

constexpr IOLayer kAttributesLayer = [] {
    IOLayer layer{};
    layer.mask = kLayerAttributes;
    layer.ops[IO_OP_OPEN] = &AttributesOpen;
    layer.ops[IO_OP_CLOSE] = &AttributesClose;
    layer.ops[IO_OP_READ] = &AttributesRead;
    layer.ops[IO_OP_WRITE] = &AttributesWrite;
    layer.ops[IO_OP_SET_SIZE] = &AttributesSetSize;
    return layer;
}();

}  // namespace

const IOLayer& GetAttributesLayerTemplate() {
    return kAttributesLayer;
}

}  // namespace System_Kovex
