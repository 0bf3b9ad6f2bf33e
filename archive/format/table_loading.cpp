// Loading the hash, block and hi-block tables of an archive (see archive_tables.h).
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "archive/api/archive_errors.h"
#include "archive/api/archive_handles.h"
#include "archive/api/library_state.h"
#include "archive/codec/zcomp.h"
#include "archive/format/archive_tables.h"
#include "archive/format/het_bet.h"
#include "archive/format/name_hash.h"
#include "archive/open/archive_open.h"
#include "archive/repair/repair_on_demand.h"
#include "core/hash/md5.h"

namespace Corvalen::Kovex {
namespace {

using System_Kovex::IOFileRecord;
using System_Kovex::IORequest;

// PrintTableMessage uses these as printf formats with the file name as sole argument, so a message
// must contain exactly one %s.
constexpr char kMsgBothTables[] = "Unable to read archive hash/block table: \"%s\"\n";
constexpr char kMsgHashTable[] = "Unable to read archive hash table: \"%s\"\n";
constexpr char kMsgBlockTable[] = "Unable to read archive block table: \"%s\"\n";
constexpr char kMsgHiBlockTable[] = "Unable to read extended block table: \"%s\"\n";
constexpr char kMsgAttributes[] = "Unable to read extra attributes: \"%s\"\n";

void PrintTableMessage(const char* format, const ArchiveContext* context) {
    std::fprintf(stderr, format, context->fileName);
}

// Vectors are sized from header counts the open has bounded; memory can still run short.
template <typename T>
bool SizeArray(std::vector<T>* array, size_t count) {
    try {
        array->assign(count, T{});
        return true;
    } catch (const std::bad_alloc&) {
        array->clear();
        array->shrink_to_fit();
        return false;
    }
}

// The locality query works on offsets of the archive's own file; table positions count from
// the header.
bool RangeIsLocal(ArchiveContext* context, uint64_t position, uint64_t length) {
    return IsRangeLocal(ZFileGetBaseFile(context->stream),
                        context->headerOffset + static_cast<int64_t>(position),
                        static_cast<int64_t>(length)) == 1;
}

bool NotLocal(ArchiveContext* context) {
    ResetTables(context, 1);
    FailArchive(ZFILE_ERROR_NOT_LOCAL, "InitializeTables - not local");
    return false;
}

// The false returned here is seen by this load alone: ResetTables marks the tables as loaded, so
// later InitializeTables calls return true and find an archive without blocks.
bool FailLoad(ArchiveContext* context, const char* message) {
    PrintTableMessage(message, context);
    ResetTables(context, 1);
    return false;
}

// Where each classic table lies and how many bytes it is stored in, from the header, or false
// when a table does not lie inside the archive. Unsigned 64-bit throughout: the positions have
// 48 bits and the counts at most 24, so nothing below wraps.
struct ClassicLayout {
    uint64_t hashPosition;
    // Not read from a header field but computed as the gap up to the block table; blockStored
    // likewise runs to the hi-block table, or to the archive's end without one.
    uint64_t hashStored;
    uint64_t blockPosition;
    uint64_t blockStored;
    uint64_t hiPosition;  // 0: none
};

bool PlausibleStoredSize(uint64_t stored, uint64_t raw) {
    return stored > 0 && (stored >= raw || raw <= stored * kMaxTableExpansion);
}

// Requires hash, block and hi-block table in this order. With 16 entries in each table, positions
// 1000 and 1256, no hi-block table and archiveSize 1512, both gaps are 256 = 16 * 16: plain
// tables. With archiveSize 1400 the block gap is 144, which passes if 144 * kMaxTableExpansion
// reaches 256.
bool ClassicTablesInside(const ArchiveHeader& h, ClassicLayout* out) {
    const uint64_t size = h.archiveSize;
    out->hashPosition = h.HashTablePosition();
    out->blockPosition = h.BlockTablePosition();
    out->hiPosition = h.hiBlockPosition;
    if (h.hashCount > kMaxTableEntries || h.blockCount > kMaxTableEntries)
        return false;
    // Checked before the subtraction below, which is unsigned and would wrap to a huge size if the
    // block table came first.
    if (out->hashPosition > out->blockPosition || out->blockPosition > size)
        return false;
    out->hashStored = out->blockPosition - out->hashPosition;
    const uint64_t blockEnd = out->hiPosition != 0 ? out->hiPosition : size;
    if (blockEnd < out->blockPosition || blockEnd > size)
        return false;
    out->blockStored = blockEnd - out->blockPosition;
    if (out->hiPosition != 0 && 2 * static_cast<uint64_t>(h.blockCount) > size - out->hiPosition)
        return false;
    return PlausibleStoredSize(out->hashStored, 16 * static_cast<uint64_t>(h.hashCount)) &&
           PlausibleStoredSize(out->blockStored, 16 * static_cast<uint64_t>(h.blockCount));
}

bool ReadHashTable(ArchiveContext* context, const ClassicLayout& layout,
                   Util::InlineByteBuffer<4096>* scratch) {
    const uint32_t count = context->header.hashCount;
    const uint64_t raw = 16 * static_cast<uint64_t>(count);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(context->hashEntries.data());
    if (!ReadClassicTable(context, bytes, scratch, layout.hashStored, raw,
                          static_cast<int64_t>(layout.hashPosition), kHashTableKey,
                          context->header.hashTableMD5))
        return false;
    if (layout.hashStored != raw)
        context->compressTables = true;
    // The stored records become entries in place: each field is loaded before it is stored.
    ReadHashEntries(bytes, count, context->hashEntries.data());
    const uint32_t blocks = context->header.blockCount;
    // Slots that pass hold a marker or an index below blockCount; one bad slot rejects the table.
    // With blockCount 3, indexes 0 to 2 pass and 3 fails.
    for (HashEntry& entry : context->hashEntries) {
        entry.reserved = 0;
        if (entry.blockIndex != kHashSlotEmpty && entry.blockIndex != kHashSlotDeleted &&
            entry.blockIndex >= blocks)
            return false;
    }
    return true;
}

bool ReadBlockTable(ArchiveContext* context, const ClassicLayout& layout,
                    Util::InlineByteBuffer<4096>* scratch) {
    const uint32_t count = context->header.blockCount;
    const uint64_t raw = 16 * static_cast<uint64_t>(count);
    uint8_t* bytes = context->blockEntries.StoredBytes();
    if (!ReadClassicTable(context, bytes, scratch, layout.blockStored, raw,
                          static_cast<int64_t>(layout.blockPosition), kBlockTableKey,
                          context->header.blockTableMD5))
        return false;
    if (layout.blockStored != raw)
        context->compressTables = true;
    // The 16-byte records lie at the start of the array; widened from the last to the first,
    // no record is overwritten before it is read.
    context->blockEntries.WidenStored(count);
    return true;
}

bool ReadHiBlockTable(ArchiveContext* context, const ClassicLayout& layout,
                      Util::InlineByteBuffer<4096>* scratch) {
    const uint32_t count = context->header.blockCount;
    if (!scratch->Resize(2 * static_cast<size_t>(count)))
        return false;
    if (!ReadVerifiedSection(context, scratch->data(), static_cast<int64_t>(layout.hiPosition),
                             2 * count, context->header.hiBlockTableMD5))
        return false;
    // Adds the upper 16 bits to positions that ReadBlockTable has filled with the lower 32, so it
    // must run after the widening. High part 2 and position 0x1000 give 0x200001000. This table is
    // not enciphered.
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t high = LoadLE16(scratch->data() + 2 * static_cast<size_t>(i));
        context->blockEntries.record(i).position += static_cast<int64_t>(high << 32);
    }
    return true;
}

bool ExtendedTablesLocal(ArchiveContext* context) {
    const ArchiveHeader& h = context->header;
    const uint32_t chunk = h.rawChunkSize;
    return RangeIsLocal(context, h.betPosition, SizeWithChunkMD5s(h.betTableSize, chunk)) &&
           RangeIsLocal(context, h.hetPosition, SizeWithChunkMD5s(h.hetTableSize, chunk));
}

// Tries the extended tables first if they are wanted, then the classic ones. Exits with false go
// through FailLoad or NotLocal, so half-filled arrays are replaced by one empty hash slot.
bool LoadTables(ArchiveContext* context) {
    const ArchiveHeader& h = context->header;
    if (h.hashCount == 0 || h.blockCount == 0)
        return FailLoad(context, kMsgBothTables);
    ClassicLayout layout{};
    const bool inside = ClassicTablesInside(h, &layout);
    const bool requireLocal = (context->openFlags & kOpenRequireLocal) != 0;
    const bool wantExtended =
        (context->openFlags & kOpenExtendedTables) && !(context->openFlags & kOpenWritable);

    // Nothing is allocated for tables that do not lie inside the archive.
    if (!inside)
        return FailLoad(context, kMsgHashTable);
    if (!SizeArray(&context->hashEntries, h.hashCount))
        return FailLoad(context, kMsgHashTable);
    if (!context->blockEntries.Assign(h.blockCount))
        return FailLoad(context, kMsgBlockTable);

    if (wantExtended && h.version > 1) {
        if (requireLocal && !ExtendedTablesLocal(context))
            return NotLocal(context);
        if (ReadExtendedTables(context)) {
            // An empty hashEntries with het set is what makes AcquireNameList build its list from
            // the HET table, so the arrays sized above are emptied again.
            context->hashEntries.clear();
            context->blockEntries.clear();
            return true;
        }
    }

    if (requireLocal) {
        // The ranges are asked about before the first classic read, so a partly local archive
        // fails without reading one of these tables.
        const bool local =
            RangeIsLocal(context, layout.hashPosition, layout.hashStored) &&
            RangeIsLocal(context, layout.blockPosition, layout.blockStored) &&
            (layout.hiPosition == 0 ||
             RangeIsLocal(context, layout.hiPosition, 2 * static_cast<uint64_t>(h.blockCount)));
        if (!local)
            return NotLocal(context);
    }

    Util::InlineByteBuffer<4096> scratch;
    if (!ReadHashTable(context, layout, &scratch))
        return FailLoad(context, kMsgHashTable);
    if (!ReadBlockTable(context, layout, &scratch))
        return FailLoad(context, kMsgBlockTable);
    if (layout.hiPosition != 0 && !ReadHiBlockTable(context, layout, &scratch))
        return FailLoad(context, kMsgHiBlockTable);
    // Reached when version is 1 or less, or when ReadExtendedTables failed.
    if (wantExtended)
        BuildExtendedTables(context);
    return true;
}

}  // namespace

// Leaves `hashSlots` empty slots and no blocks, and publishes this as loaded, so InitializeTables
// then returns true at once. The content index counts as built, as there are no blocks to put in
// it. The release store comes last: a thread that sees true through the acquire load also sees the
// fields set before it.
void ResetTables(ArchiveContext* context, uint32_t hashSlots) {
    context->het.reset();
    context->bet.reset();
    context->blockEntries.clear();
    context->hashEntries.assign(
        hashSlots, HashEntry{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFF, 0xFF, kHashSlotEmpty});
    context->header.blockCount = 0;
    context->header.hashCount = hashSlots;
    context->contentIndex.clear();
    context->contentIndexBuilt = true;
    context->tablesLoaded.store(true, std::memory_order_release);
}

bool InitializeTables(ArchiveContext* context) {
    if (context == nullptr)
        return false;
    if (context->tablesLoaded.load(std::memory_order_acquire))
        return true;
    // The flag is tested again under the lock, as another thread may have finished the load while
    // this one waited. ReadAttributes brings this thread back here with the lock held, so the
    // mutex must be one its owner can lock again.
    std::lock_guard<Lock::Mutex> guard(context->lock);
    if (context->tablesLoaded.load(std::memory_order_acquire))
        return true;

    // A view uses its parent's tables. The parent is held while it loads, and its lock is taken
    // inside the view's, so code holding a parent's lock must not wait for a view's. On failure
    // the flag stays false and the next call asks the parent again.
    if (context->IsView()) {
        ArchiveContext* parent = GetArchivePtr(context->parent, true);
        const bool loaded = parent != nullptr && InitializeTables(parent);
        if (parent != nullptr)
            ReleaseArchivePtr(parent);
        context->tablesLoaded.store(loaded, std::memory_order_release);
        return loaded;
    }
    // Reading "(attributes)" below opens a file of this archive, whose lookup comes back here
    // on this thread: the tables it needs are there already.
    if (!context->hashEntries.empty() || context->bet != nullptr)
        return true;

    if (!LoadTables(context))
        return false;
    // Attributes are optional: a failed read prints a message and the load still succeeds.
    if (!AreAttributesSkipped() &&
        !ReadAttributes(context, (context->openFlags & kOpenRequireLocal) != 0))
        PrintTableMessage(kMsgAttributes, context);
    context->contentIndexBuilt = false;
    context->tablesLoaded.store(true, std::memory_order_release);
    return true;
}

// A short read can still return true, so callers compare `count` with the length they asked for.
// request.count carries the wanted length in and the number of bytes read out.
bool ReadFileAt(HZFILE file, void* buffer, int64_t position, uint32_t length, uint32_t* count) {
    *count = 0;
    IORequest request{};
    request.op = System_Kovex::IO_OP_READ;
    request.file = System_Kovex::RecordOf(file);
    request.buffer = buffer;
    request.offset = position;
    request.count = length;
    if (request.file == nullptr || !System_Kovex::RunFileOperation(&request))
        return false;
    *count = request.count;
    return true;
}

bool ReadVerifiedSection(ArchiveContext* context, void* buffer, int64_t position, uint32_t length,
                         const uint8_t* expectedMD5) {
    uint32_t got = 0;
    if (!ReadFileAt(context->stream, buffer, position, length, &got) || got != length)
        return false;
    // With rawChunkSize 0 the section is accepted without an MD5 check.
    if (context->header.rawChunkSize < 1)
        return true;
    uint8_t digest[Hash::kMD5DigestSize];
    // The digest covers the bytes as stored, so this runs before callers decipher them.
    Hash::MD5Buffer(digest, buffer, static_cast<int32_t>(length));
    if (std::memcmp(digest, expectedMD5, sizeof digest) == 0)
        return true;
    // On a mismatch HandleLoadAndVerify gets the same buffer and its answer decides; with repair
    // disabled the mismatch is final.
    return !IsRepairDisabled() &&
           HandleLoadAndVerify(context->stream, buffer, position, length, expectedMD5);
}

bool ReadClassicTable(ArchiveContext* context, void* destination,
                      Util::InlineByteBuffer<4096>* scratch, uint64_t storedSize, uint64_t rawSize,
                      int64_t position, uint32_t key, const uint8_t* expectedMD5) {
    // Keeps the narrowing casts here and the int32_t one in ReadVerifiedSection lossless.
    if (storedSize > 0x7FFFFFFFu || rawSize > 0x7FFFFFFFu)
        return false;
    const uint32_t stored = static_cast<uint32_t>(storedSize);
    // Equal sizes are the sole sign of a plain table: 16 entries stored in 256 bytes are just
    // deciphered in place; stored in 144 bytes they are deciphered in scratch and then unpacked.
    if (storedSize == rawSize) {
        if (!ReadVerifiedSection(context, destination, position, stored, expectedMD5))
            return false;
        DecryptTable(destination, stored, key);
        return true;
    }
    if (!scratch->Resize(stored) ||
        !ReadVerifiedSection(context, scratch->data(), position, stored, expectedMD5))
        return false;
    DecryptTable(scratch->data(), stored, key);
    // Goes in as the room at `destination` and comes out as the length unpacked; less than rawSize
    // would leave the last entries unfilled.
    uint32_t length = static_cast<uint32_t>(rawSize);
    return System_ZComp::Decompress(destination, &length, scratch->data(), stored) &&
           length == rawSize;
}

// On success `*body` points into `stored` or `unpacked`, so both buffers must stay alive and
// unchanged while it is used. On failure it is null.
bool ReadExtendedTable(ArchiveContext* context, Util::InlineByteBuffer<4096>* stored,
                       Util::InlineByteBuffer<4096>* unpacked, int64_t position,
                       uint64_t storedSize, const uint8_t** body, uint32_t* bodyLength,
                       uint32_t key, uint32_t signature, const uint8_t* expectedMD5) {
    *body = nullptr;
    *bodyLength = 0;
    // At least a frame's length, so that the subtraction for packedLength cannot wrap.
    if (storedSize < kExtendedTableFrameSize || storedSize > 0x7FFFFFFFu ||
        storedSize > context->header.archiveSize)
        return false;
    const uint32_t size = static_cast<uint32_t>(storedSize);
    if (!stored->Resize(size) ||
        !ReadVerifiedSection(context, stored->data(), position, size, expectedMD5))
        return false;
    // The frame is read before DecryptTable runs: it is stored plain, and just the body after it
    // is enciphered.
    ExtendedTableFrame frame{};
    if (!ReadExtendedTableFrame(stored->data(), size, &frame) || frame.signature != signature)
        return false;
    uint8_t* packed = stored->data() + kExtendedTableFrameSize;
    const uint32_t packedLength = size - static_cast<uint32_t>(kExtendedTableFrameSize);
    DecryptTable(packed, packedLength, key);
    // Equal sizes again mean a plain body: 500 bytes with dataSize 500 are used where they lie,
    // with dataSize 2000 they go through Decompress if the expansion limit allows.
    if (frame.dataSize == packedLength) {
        *body = packed;
        *bodyLength = packedLength;
        return true;
    }
    // A body that unfolds further than any table can is no table.
    if (frame.dataSize < packedLength ||
        frame.dataSize > static_cast<uint64_t>(packedLength) * kMaxTableExpansion ||
        !unpacked->Resize(frame.dataSize))
        return false;
    uint32_t length = frame.dataSize;
    if (!System_ZComp::Decompress(unpacked->data(), &length, packed, packedLength))
        return false;
    *body = unpacked->data();
    *bodyLength = length;
    return true;
}

}  // namespace Corvalen::Kovex
