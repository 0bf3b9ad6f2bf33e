// The layers of large files on disk, pushed together by bit 0x100 (the loose-file opener's
// write-verify flag): WriteVerifyLayer above the lower layers and IOAlignUnit right above it.
//
// IOAlignUnit turns any read and write into transfers of whole 1 MiB units, keeping the last
// four units in a cache of buffers aligned to 64 KiB: runs of whole units go down in one
// request each (the cached copies are written back first for reads, and dropped for writes),
// and the file's last unit is written back only up to the file's size ("exact tail"). A read at
// the file's size answers nothing; one before the start or past the size fails with 10
// "IOAlignUnit::Read - Range Error".
//
// WriteVerifyLayer takes writes of whole 1 MiB chunks only (the last one may end the file) and
// reads every chunk written back, through the next read below, comparing its Adler-32 with the
// one of the bytes written; a chunk stays marked pending until its read-back matched.
//
// Choice: a close whose write-back of cached units fails still closes the layers below (so the
// file is not left open), pushes 11 "IOAlignUnit::Close - write-back failed" and answers false,
// which ZFileCloseFile reports.
//
// Threads: neither layer locks; a shared file needs the lock layer above them.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "archive/io/io_layer.h"
#include "archive/io/io_stack.h"
#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/hash/checksum.h"

namespace System_Kovex {
namespace {

// --- IOAlignUnit ---------------------------------------------------------------------------

constexpr uint32_t kUnitSize = 1u << 20;
constexpr uint32_t kBufferAlignment = 65536;
constexpr uint32_t kSlotCount = 4;

struct UnitSlot {
    int64_t unit = -1;  // offset of the unit held; -1 empty
    bool dirty = false;
    uint8_t* data = nullptr;
};

// Two sizes are kept because cached writes raise logicalSize before the layers below see a byte.
// WriteBack cuts to logicalSize and GetUnit loads up to sizeBelow, so mixing them up loses or
// invents bytes.
struct AlignState {
    int64_t start = 0;
    // The size that callers see, counting bytes that still wait in a dirty slot.
    int64_t logicalSize = 0;
    // How far written content has gone down. GetUnit zero-fills a unit past this point instead of
    // reading it.
    int64_t sizeBelow = 0;
    uint32_t unitSize = kUnitSize;
    bool wholeRuns = true;
    // When false, WriteBack pads a short last unit with zeros and sends the whole unit.
    bool exactTail = true;
    // When true, AlignWrite sends a run of whole units down without first writing back the dirty
    // units that lie elsewhere.
    bool skipWriteBack = true;
    UnitSlot slots[kSlotCount];  // most recently used first
    uint8_t* allocation = nullptr;
};

// Null before AlignOpen has finished and after AlignClose; most operations then simply pass the
// request down.
AlignState* AlignOf(IORequest* request) {
    return static_cast<AlignState*>(request->file->alignedUnitState);
}

// Sends a separate request for the same file, so the caller's own offset and count stay as they
// were. The bytes transferred come back in `done`, which reads need in order to notice a short
// answer.
bool Below(IOLayer* layer, IORequest* request, uint32_t op, void* buffer, int64_t offset,
           uint32_t count, uint32_t* done = nullptr) {
    IORequest below{};
    below.op = op;
    below.file = request->file;
    below.buffer = buffer;
    below.offset = offset;
    below.count = count;
    const bool ok = ForwardToLower(layer, &below);
    if (done != nullptr)
        *done = below.count;
    return ok;
}

// Runs on the first use of the cache, so a file moved in whole units alone never takes this
// memory. All four buffers share one allocation, and only `allocation` may be freed.
bool MakeBuffers(AlignState* state) {
    if (state->allocation != nullptr)
        return true;
    // The extra 65535 bytes leave room to move the start up to an aligned address: 65536 + 4 *
    // 1048576 - 1 = 4259839 bytes.
    const size_t bytes = kBufferAlignment + size_t{state->unitSize} * kSlotCount - 1;
    state->allocation = static_cast<uint8_t*>(std::calloc(1, bytes));
    if (state->allocation == nullptr)
        return false;
    const auto address = reinterpret_cast<uintptr_t>(state->allocation);
    // An address with remainder 16 moves up by 65520; with remainder 0 the outer modulo turns a
    // step of 65536 into 0, which keeps the buffers inside the allocation.
    uint8_t* aligned =
        state->allocation + (kBufferAlignment - address % kBufferAlignment) % kBufferAlignment;
    for (uint32_t i = 0; i < kSlotCount; ++i)
        state->slots[i] = {-1, false, aligned + size_t{i} * state->unitSize};
    return true;
}

// Drops cached bytes without writing them, which is why AlignClose runs WriteBackAll first. The
// slots are reset as well, since their data pointers would otherwise point into freed memory.
void FreeBuffers(AlignState* state) {
    std::free(state->allocation);
    state->allocation = nullptr;
    for (UnitSlot& slot : state->slots)
        slot = UnitSlot{};
}

// Sends one dirty slot down. On failure the slot stays dirty and keeps its data, so a later flush
// or close tries it again.
bool WriteBack(IOLayer* layer, IORequest* request, AlignState* state, UnitSlot* slot) {
    if (!slot->dirty || slot->unit < 0)
        return true;
    // With a logical size of 1048586, the unit at 1048576 has a length of 10, and the unit at 0
    // has the full 1048576.
    const int64_t length = std::min<int64_t>(state->unitSize, state->logicalSize - slot->unit);
    // The unit starts at or past the file's size, so none of its bytes belong to the file.
    if (length <= 0) {
        slot->dirty = false;
        return true;
    }
    uint32_t count = static_cast<uint32_t>(length);
    if (!state->exactTail) {
        std::memset(slot->data + count, 0, state->unitSize - count);
        count = state->unitSize;
    }
    if (!Below(layer, request, IO_OP_WRITE, slot->data, slot->unit, count))
        return false;
    // Counts `length`, not `count`, so zeros added as padding are not taken for file content.
    state->sizeBelow = std::max(state->sizeBelow, slot->unit + length);
    slot->dirty = false;
    return true;
}

// Slots move as a whole, data pointer included, so the order of use changes without copying any
// unit's bytes.
void MoveToFront(AlignState* state, uint32_t index) {
    const UnitSlot slot = state->slots[index];
    for (uint32_t i = index; i > 0; --i)
        state->slots[i] = state->slots[i - 1];
    state->slots[0] = slot;
}

// Puts a slot in the place that GetUnit reuses next; an emptied slot is then taken before one that
// holds a unit.
void MoveToBack(AlignState* state, uint32_t index) {
    const UnitSlot slot = state->slots[index];
    for (uint32_t i = index; i + 1 < kSlotCount; ++i)
        state->slots[i] = state->slots[i + 1];
    state->slots[kSlotCount - 1] = slot;
}

// The data of unit `unit`, loaded when needed; null on failure.
uint8_t* GetUnit(IOLayer* layer, IORequest* request, AlignState* state, int64_t unit,
                 bool writing) {
    // Must come before the search for a free slot, because the slots have no buffers until then.
    if (!MakeBuffers(state))
        return nullptr;
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        if (state->slots[i].unit == unit) {
            MoveToFront(state, i);
            // A read must not clear the mark of an earlier write, hence the "or" with the old
            // value.
            state->slots[0].dirty = state->slots[0].dirty || writing;
            return state->slots[0].data;
        }
    }
    // The last slot is the least recently used one. It is written back before its buffer is
    // overwritten, and if that fails the old unit stays cached and the call fails.
    UnitSlot& last = state->slots[kSlotCount - 1];
    if (!WriteBack(layer, request, state, &last))
        return nullptr;
    // Emptied before the load: a read that fails halfway would otherwise leave the slot claiming a
    // unit whose buffer is already partly replaced.
    last.unit = -1;
    last.dirty = false;
    // With sizeBelow 1048586, the unit at 1048576 reads 10 bytes and the other 1048566 are zeroed.
    // A unit beyond sizeBelow gives zero or a negative number, so nothing is read and the whole
    // buffer is cleared.
    const int64_t present = std::min<int64_t>(state->unitSize, state->sizeBelow - unit);
    if (present > 0) {
        uint32_t done = 0;
        if (!Below(layer, request, IO_OP_READ, last.data, unit, static_cast<uint32_t>(present),
                   &done) ||
            done != static_cast<uint32_t>(present))
            return nullptr;
    }
    if (present < state->unitSize)
        std::memset(last.data + std::max<int64_t>(present, 0), 0,
                    static_cast<size_t>(state->unitSize - std::max<int64_t>(present, 0)));
    // Set once the buffer is completely filled, so a search by offset finds finished units.
    last.unit = unit;
    last.dirty = writing;
    MoveToFront(state, kSlotCount - 1);
    return state->slots[0].data;
}

// Writes back the cached units inside [from, to).
bool WriteBackRange(IOLayer* layer, IORequest* request, AlignState* state, int64_t from,
                    int64_t to) {
    for (UnitSlot& slot : state->slots) {
        // A unit that overlaps the range even partly is written back in full.
        if (slot.unit >= 0 && slot.unit < to && slot.unit + state->unitSize > from &&
            !WriteBack(layer, request, state, &slot))
            return false;
    }
    return true;
}

// Sorts by offset with empty slots last, so units go down from the front of the file to its back.
// The order of use is lost by this, which affects just the choice of the next slot to reuse.
bool WriteBackAll(IOLayer* layer, IORequest* request, AlignState* state) {
    std::sort(std::begin(state->slots), std::end(state->slots),
              [](const UnitSlot& a, const UnitSlot& b) {
                  return (a.unit < 0 ? INT64_MAX : a.unit) < (b.unit < 0 ? INT64_MAX : b.unit);
              });
    bool ok = true;
    // WriteBack stands left of `&& ok`, so one failed unit does not keep the others from being
    // tried.
    for (UnitSlot& slot : state->slots)
        ok = WriteBack(layer, request, state, &slot) && ok;
    return ok;
}

// An open that failed after the layers below opened the file closes it there again; false.
bool CloseBelowAfterFailedOpen(IOLayer* layer, IORequest* request) {
    IORequest close{};
    close.op = IO_OP_CLOSE;
    close.file = request->file;
    // The answer is ignored because the open has already failed.
    ForwardToLower(layer, &close);
    return false;
}

bool RangeError() {
    Corvalen::Error::SetLastError(Corvalen::Error::ERROR_RANGE);
    Corvalen::Error::Push(Corvalen::Error::ERROR_RANGE, "IOAlignUnit::Read - Range Error",
                          Corvalen::Error::CATEGORY_FILE);
    return false;
}

// The layers below open first, since their size is what both size fields start from. The state is
// stored last, so a failed open leaves none behind.
bool AlignOpen(IOLayer* layer, IORequest* request) {
    if (!ForwardToLower(layer, request))
        return false;
    IORequest size{};
    size.op = IO_OP_GET_SIZE;
    size.file = request->file;
    const bool sized = ForwardToLower(layer, &size) && size.offset >= 0;
    auto* state = sized ? new (std::nothrow) AlignState() : nullptr;
    if (state == nullptr)
        return CloseBelowAfterFailedOpen(layer, request);
    state->logicalSize = size.offset;
    state->sizeBelow = size.offset;
    request->file->alignedUnitState = state;
    return true;
}

bool AlignClose(IOLayer* layer, IORequest* request) {
    AlignState* state = AlignOf(request);
    bool ok = true;
    if (state != nullptr) {
        // Without an allocation no unit was ever cached, so there is nothing to write.
        if (state->allocation != nullptr)
            ok = WriteBackAll(layer, request, state);
        FreeBuffers(state);
        delete state;
        request->file->alignedUnitState = nullptr;
    }
    if (!ok)
        Corvalen::Error::Push(Corvalen::Error::ERROR_NO_SPACE,
                              "IOAlignUnit::Close - write-back failed",
                              Corvalen::Error::CATEGORY_FILE);
    // The forward stands left of `&& ok`; swapped, a failed write-back would skip closing the
    // layers below.
    return ForwardToLower(layer, request) && ok;
}

// Splits the range into a head inside a unit, a run of whole units and a tail; head and tail go
// through the cache. Reading 2 MiB at 1048566 from a 4 MiB file takes 10 bytes from unit 0,
// 1048576 straight from below and 1048566 from the cached third unit.
bool AlignRead(IOLayer* layer, IORequest* request) {
    AlignState* state = AlignOf(request);
    if (state == nullptr)
        return ForwardToLower(layer, request);
    int64_t offset = request->offset;
    if (offset < state->start)
        return RangeError();
    // Tested before the check for an offset past the size, so a request for zero bytes succeeds
    // there too.
    if (request->count == 0 || offset == state->logicalSize) {
        request->count = 0;
        return true;
    }
    if (offset > state->logicalSize)
        return RangeError();
    // Cuts the request to what the file holds: 100 bytes asked for 30 bytes before the end become
    // 30, and that is the count answered.
    const auto total =
        static_cast<uint32_t>(std::min<int64_t>(request->count, state->logicalSize - offset));
    auto* out = static_cast<uint8_t*>(request->buffer);
    uint32_t left = total;
    const int64_t unit = state->unitSize;
    if (offset % unit != 0) {
        const int64_t base = offset - offset % unit;
        const uint8_t* data = GetUnit(layer, request, state, base, false);
        if (data == nullptr)
            return false;
        const auto take = static_cast<uint32_t>(std::min<int64_t>(left, unit - offset % unit));
        std::memcpy(out, data + (offset - base), take);
        out += take;
        offset += take;
        left -= take;
    }
    // From here `offset` is on a unit boundary, unless nothing is left.
    const bool toTheEnd = offset + left == state->logicalSize;
    // A range that reaches the file's end goes down in one request even when its last unit is
    // short, without filling a slot.
    if (left > 0 && state->wholeRuns && state->exactTail && toTheEnd) {
        // Cached units may be newer than what lies below, so they must go down before the direct
        // read or it would return old bytes.
        if (!WriteBackRange(layer, request, state, offset, offset + left))
            return false;
        uint32_t done = 0;
        if (!Below(layer, request, IO_OP_READ, out, offset, left, &done) || done != left)
            return false;
        request->count = total;
        return true;
    }
    // Rounds down to whole units: 2097142 bytes left give 1048576, and 1048566 remain for the
    // tail.
    const auto whole = static_cast<uint32_t>(left / unit * unit);
    if (whole > 0) {
        if (!WriteBackRange(layer, request, state, offset, offset + whole))
            return false;
        uint32_t done = 0;
        if (!Below(layer, request, IO_OP_READ, out, offset, whole, &done) || done != whole)
            return false;
        out += whole;
        offset += whole;
        left -= whole;
    }
    if (left > 0) {
        const uint8_t* data = GetUnit(layer, request, state, offset, false);
        if (data == nullptr)
            return false;
        // The tail begins at a unit's start, so the copy needs no offset into the buffer.
        std::memcpy(out, data, left);
    }
    request->count = total;
    return true;
}

// Splits the range as AlignRead does. Head and tail wait in dirty slots, so a failure to store
// them can surface later, at an eviction, a flush or the close.
bool AlignWrite(IOLayer* layer, IORequest* request) {
    AlignState* state = AlignOf(request);
    if (state == nullptr)
        return ForwardToLower(layer, request);
    int64_t offset = request->offset;
    if (offset < state->start)
        return false;
    const auto* in = static_cast<const uint8_t*>(request->buffer);
    uint32_t left = request->count;
    const int64_t unit = state->unitSize;
    if (offset % unit != 0) {
        const int64_t base = offset - offset % unit;
        // The unit is loaded even though it is about to be changed, because the bytes around the
        // written part must survive when it goes down whole.
        uint8_t* data = GetUnit(layer, request, state, base, true);
        if (data == nullptr)
            return false;
        const auto take = static_cast<uint32_t>(std::min<int64_t>(left, unit - offset % unit));
        std::memcpy(data + (offset - base), in, take);
        in += take;
        offset += take;
        left -= take;
        // Must be raised before the next GetUnit: that call may evict this slot, and WriteBack
        // cuts the unit at logicalSize.
        state->logicalSize = std::max(state->logicalSize, offset);
    }
    const auto whole = static_cast<uint32_t>(left / unit * unit);
    if (whole > 0) {
        // The cached copies of these units are about to be replaced.
        for (uint32_t i = 0; i < kSlotCount; ++i) {
            UnitSlot& slot = state->slots[i];
            if (slot.unit >= offset && slot.unit < offset + whole) {
                slot.unit = -1;
                slot.dirty = false;
                MoveToBack(state, i);
            }
        }
        if (!state->skipWriteBack && !WriteBackAll(layer, request, state))
            return false;
        if (!Below(layer, request, IO_OP_WRITE, const_cast<uint8_t*>(in), offset, whole))
            return false;
        in += whole;
        offset += whole;
        left -= whole;
        state->logicalSize = std::max(state->logicalSize, offset);
        // The run has already reached the layers below, so both sizes rise together here, unlike
        // for the cached head and tail.
        state->sizeBelow = std::max(state->sizeBelow, offset);
    }
    if (left > 0) {
        // Loaded first as well, since the file may have bytes of its own in this unit behind the
        // end of the write.
        uint8_t* data = GetUnit(layer, request, state, offset, true);
        if (data == nullptr)
            return false;
        std::memcpy(data, in, left);
        state->logicalSize = std::max(state->logicalSize, offset + left);
    }
    return true;
}

// Cached units go down before the flush, so that it covers them. The flush is passed on even when
// a write-back failed, but the answer is then false.
bool AlignFlush(IOLayer* layer, IORequest* request) {
    AlignState* state = AlignOf(request);
    const bool written = state == nullptr || WriteBackAll(layer, request, state);
    return ForwardToLower(layer, request) && written;
}

bool AlignGetSize(IOLayer* layer, IORequest* request) {
    AlignState* state = AlignOf(request);
    if (state == nullptr)
        return ForwardToLower(layer, request);
    // The layers below do not know of bytes still cached, so the size is answered here.
    request->offset = state->logicalSize;
    return true;
}

bool AlignSetSize(IOLayer* layer, IORequest* request) {
    AlignState* state = AlignOf(request);
    if (state != nullptr) {
        const int64_t size = std::max<int64_t>(0, request->offset);
        if (state->allocation != nullptr && size < state->logicalSize) {
            // Finds the unit that holds the last remaining byte: size 1048576 gives 0, size
            // 1048577 gives 1048576. Size 0 has no such unit, hence -1.
            const int64_t last = size == 0 ? -1 : (size - 1) / state->unitSize * state->unitSize;
            // Runs from the back because MoveToBack shifts later slots down into place i, and
            // those have already been handled.
            for (uint32_t i = kSlotCount; i-- > 0;) {
                UnitSlot& slot = state->slots[i];
                if (slot.unit > last || (size == 0 && slot.unit >= 0)) {
                    slot.unit = -1;
                    slot.dirty = false;
                    MoveToBack(state, i);
                } else if (slot.unit == last && last >= 0) {
                    const int64_t keep = size - last;
                    // Clears the cut bytes, so that they do not reappear if the file grows again
                    // while this unit is cached.
                    std::memset(slot.data + keep, 0, static_cast<size_t>(state->unitSize - keep));
                }
            }
        }
        state->logicalSize = size;
    }
    return ForwardToLower(layer, request);
}

bool AlignPurge(IOLayer* layer, IORequest* request) {
    if (AlignState* state = AlignOf(request))
        FreeBuffers(state);
    return ForwardToLower(layer, request);
}

// --- WriteVerifyLayer ----------------------------------------------------------------------

constexpr uint32_t kChunkSize = 1u << 20;
constexpr uint32_t kReadBackAlignment = 4096;

// Marks and checksums of 32 consecutive chunks. A checksum has meaning while its chunk's bit is
// set; clearing the bit leaves the old number in place.
struct PendingGroup {
    uint32_t pending = 0;  // chunk k of the group at bit 31 - k
    uint32_t checksums[32] = {};
};

struct VerifyState {
    std::vector<PendingGroup> groups;
    // Chunks are numbered from this offset, and writes below it are refused.
    int64_t base = 0;
    uint32_t chunkSize = kChunkSize;
    // The file's size as this layer knows it. VerifyWrite also uses it to tell a write inside the
    // file from one that ends it.
    int64_t highWater = 0;
    std::vector<uint8_t> scratch;  // chunk size + alignment - 1
};

VerifyState* VerifyOf(IORequest* request) {
    return static_cast<VerifyState*>(request->file->writeVerifyState);
}

// Chunk 33 is group 1, bit 30, checksum entry 1. False means that the table could not grow, and
// nothing is marked then.
bool MarkPending(VerifyState* state, uint64_t chunk, uint32_t checksum) {
    const uint64_t group = chunk / 32;
    if (group >= state->groups.size()) {
        size_t count = state->groups.empty() ? 1 : state->groups.size();
        // Doubles until the group fits: for chunk 100, group 3, an empty table goes 1, 2, 4. New
        // groups start without marks.
        while (count <= group)
            count *= 2;
        try {
            state->groups.resize(count);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    PendingGroup& g = state->groups[group];
    g.pending |= 1u << (31 - chunk % 32);
    g.checksums[chunk % 32] = checksum;
    return true;
}

void ClearPending(VerifyState* state, uint64_t chunk) {
    if (chunk / 32 < state->groups.size())
        state->groups[chunk / 32].pending &= ~(1u << (31 - chunk % 32));
}

// Used when the size changes: chunks before `chunk` keep their marks, while it and the later ones
// lose theirs.
void CutMarks(VerifyState* state, uint64_t chunk) {
    const uint64_t group = chunk / 32;
    if (group >= state->groups.size())
        return;
    state->groups.resize(group + 1);
    // Chunk `chunk` and every later one of its group lose their marks.
    const uint32_t keep = chunk % 32 == 0 ? 0 : ~0u << (32 - chunk % 32);
    state->groups[group].pending &= keep;
}

bool VerifyOpen(IOLayer* layer, IORequest* request) {
    if (!ForwardToLower(layer, request))
        return false;
    // The size comes from the file handle that the open below has just set up, so the forward must
    // come first.
    Corvalen::File::FileInfo info{};
    const bool sized = request->file->lowerFile != nullptr &&
                       Corvalen::File::GetFileInfo(request->file->lowerFile, &info) &&
                       info.size >= 0;
    auto* state = sized ? new (std::nothrow) VerifyState() : nullptr;
    if (state == nullptr)
        return CloseBelowAfterFailedOpen(layer, request);
    state->highWater = info.size;
    request->file->writeVerifyState = state;
    return true;
}

bool VerifyClose(IOLayer* layer, IORequest* request) {
    delete VerifyOf(request);
    request->file->writeVerifyState = nullptr;
    return ForwardToLower(layer, request);
}

// Passes the write down, then checks it chunk by chunk. False can therefore also mean that the
// bytes were written but did not read back the same.
bool VerifyWrite(IOLayer* layer, IORequest* request) {
    VerifyState* state = VerifyOf(request);
    if (state == nullptr)
        return ForwardToLower(layer, request);
    const int64_t offset = request->offset;
    // Copied before the request goes down, because a layer leaves the bytes transferred in
    // `count`.
    const uint32_t count = request->count;
    const int64_t chunk = state->chunkSize;
    if (offset < state->base || (offset - state->base) % chunk != 0)
        return false;
    const int64_t end = offset + count;
    // A write that ends inside the file must cover whole chunks: the read-back takes the full
    // chunk, and its checksum could not match that of a shorter piece.
    if (end < state->highWater) {
        if (count % chunk != 0)
            return false;
    } else {
        state->highWater = end;
    }
    const auto* data = static_cast<const uint8_t*>(request->buffer);
    if (!ForwardToLower(layer, request))
        return false;
    // Allocated at the first write and kept for later ones, with 4095 spare bytes for aligning the
    // start.
    if (state->scratch.empty()) {
        try {
            state->scratch.resize(state->chunkSize + kReadBackAlignment - 1);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    const auto address = reinterpret_cast<uintptr_t>(state->scratch.data());
    uint8_t* readBack = state->scratch.data() +
                        (kReadBackAlignment - address % kReadBackAlignment) % kReadBackAlignment;
    // A write of 1048577 bytes at 0 runs twice, for a full chunk 0 and for chunk 1 with one byte.
    for (int64_t at = offset; at < end; at += chunk) {
        const uint64_t m = static_cast<uint64_t>((at - state->base) / chunk);
        const auto written = static_cast<uint32_t>(std::min<int64_t>(chunk, end - at));
        const uint32_t sum = Corvalen::Hash::Adler32(data + (at - offset), written, 0);
        // Marked before the read-back, so each failing return below leaves the chunk pending.
        // Later chunks of the request are then neither marked nor checked.
        if (!MarkPending(state, m, sum))
            return false;
        // Equals `written` thanks to the checks above: either the chunk is whole, or highWater is
        // the end of this write.
        const auto length = static_cast<uint32_t>(std::min<int64_t>(chunk, state->highWater - at));
        IORequest back{};
        back.op = IO_OP_READ;
        back.file = request->file;
        back.buffer = readBack;
        back.offset = at;
        back.count = length;
        // This layer's own read entry holds the next read below it.
        if (layer->ops[IO_OP_READ] == nullptr || !layer->ops[IO_OP_READ](layer, &back) ||
            back.count != length)
            return false;
        // Both sums start from the same value 0; with different starting values equal bytes would
        // not compare equal.
        if (Corvalen::Hash::Adler32(readBack, length, 0) != sum)
            return false;
        ClearPending(state, m);
    }
    return true;
}

bool VerifyFlush(IOLayer* layer, IORequest* request) {
    return ForwardToLower(layer, request);
}

bool VerifyGetSize(IOLayer* layer, IORequest* request) {
    VerifyState* state = VerifyOf(request);
    if (state == nullptr)
        return ForwardToLower(layer, request);
    // When IOAlignUnit sits above, AlignOpen gets its starting size from here.
    request->offset = state->highWater;
    return true;
}

bool VerifySetSize(IOLayer* layer, IORequest* request) {
    VerifyState* state = VerifyOf(request);
    if (state == nullptr)
        return ForwardToLower(layer, request);
    // An unchanged size is answered at once, and the marks stay.
    if (request->offset == state->highWater)
        return true;
    // The chunk in which the new size falls loses its mark too, as its stored checksum was taken
    // over the old length.
    if (request->offset >= state->base)
        CutMarks(state, static_cast<uint64_t>((request->offset - state->base) / state->chunkSize));
    state->highWater = request->offset;
    return ForwardToLower(layer, request);
}

constexpr IOLayer kAlignUnitLayer = [] {
    IOLayer layer{};
    layer.mask = kLayerAlignUnit;
    layer.ops[IO_OP_OPEN] = &AlignOpen;
    layer.ops[IO_OP_CLOSE] = &AlignClose;
    layer.ops[IO_OP_READ] = &AlignRead;
    layer.ops[IO_OP_WRITE] = &AlignWrite;
    layer.ops[IO_OP_FLUSH] = &AlignFlush;
    layer.ops[IO_OP_GET_SIZE] = &AlignGetSize;
    layer.ops[IO_OP_SET_SIZE] = &AlignSetSize;
    layer.ops[IO_OP_PURGE] = &AlignPurge;
    return layer;
}();

// No read entry is set here, yet VerifyWrite calls the one in its layer; it must be filled in
// before the first write, or each check fails.
constexpr IOLayer kWriteVerifyLayer = [] {
    IOLayer layer{};
    layer.mask = kLayerWriteVerify;
    layer.ops[IO_OP_OPEN] = &VerifyOpen;
    layer.ops[IO_OP_CLOSE] = &VerifyClose;
    layer.ops[IO_OP_WRITE] = &VerifyWrite;
    layer.ops[IO_OP_FLUSH] = &VerifyFlush;
    layer.ops[IO_OP_GET_SIZE] = &VerifyGetSize;
    layer.ops[IO_OP_SET_SIZE] = &VerifySetSize;
    return layer;
}();

}  // namespace

// The reference is to a constant that lives as long as the program, so it may be kept.
const IOLayer& GetAlignUnitLayerTemplate() {
    return kAlignUnitLayer;
}

const IOLayer& GetWriteVerifyLayerTemplate() {
    return kWriteVerifyLayer;
}

// The state of the pending marks, for tests: whether chunk `chunk` of the file is pending.
bool IsChunkPending(const IOFileRecord* record, uint64_t chunk) {
    // Answers false for a file without verify state, such as a closed one, and for chunks beyond
    // the table.
    const auto* state = static_cast<const VerifyState*>(record->writeVerifyState);
    return state != nullptr && chunk / 32 < state->groups.size() &&
           (state->groups[chunk / 32].pending & (1u << (31 - chunk % 32))) != 0;
}

}  // namespace System_Kovex
