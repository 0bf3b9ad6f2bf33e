// The sector writers (see sector_read_handler.h).
#include <algorithm>
#include <mutex>

#include "archive/codec/zcomp.h"
#include "archive/format/name_hash.h"
#include "archive/io/md5_block_layer.h"
#include "archive/io/sector_read_handler.h"
#include "archive/open/archive_context.h"
#include "archive/write/archive_space.h"
#include "core/hash/checksum.h"
#include "core/util/inline_byte_buffer.h"

namespace System_Kovex {
namespace {

using Corvalen::Kovex::ArchiveContext;
using Corvalen::Kovex::BlockEntry;
using Corvalen::Kovex::kBlockExists;
using Corvalen::Kovex::kBlockKeyAdjusted;
using Corvalen::Kovex::kBlockSingleUnit;

// Stands in when the record has no archive or the archive gives a sector size of zero.
constexpr uint32_t kDefaultSectorSize = 4096;
// Cleared from the entry's flags wherever a file becomes a single unit, in Start and in Commit.
constexpr uint32_t kUnplacedSectorsBit = 0x04000000;
// Sectors are compressed into one scratch buffer and written with one write per this many
// bytes of input (at least one sector), so a large write does not double its memory.
constexpr uint64_t kBatchInput = 1u << 20;

// The low byte becomes the first field and the high byte the second, so code 0x0112 gives {0x12,
// 0x01}.
System_ZComp::CompressionMethod MethodOf(uint16_t code) {
    return {static_cast<uint8_t>(code & 0xFF), static_cast<uint8_t>(code >> 8)};
}

// Resizes out to exactly 4 * count bytes, little-endian whatever the host. The words vector must
// hold at least count entries, as nothing here checks it.
void StoreWords(const std::vector<uint32_t>& words, size_t count, std::vector<uint8_t>* out) {
    out->resize(4 * count);
    for (size_t i = 0; i < count; ++i)
        Corvalen::Kovex::StoreLE32(out->data() + 4 * i, words[i]);
}

}  // namespace

SectorReadWriteHandler::SectorReadWriteHandler(IOFileRecord* owner, IOFileRecord* lower,
                                               uint32_t* tableRoom, uint32_t roomEntries,
                                               const uint16_t* methods, uint32_t methodCount)
    : SectorReadHandler(owner, lower, tableRoom, roomEntries) {
    // A null or empty method list falls back to zlib alone, so methods_ is never empty after
    // construction.
    if (methods != nullptr && methodCount > 0)
        methods_.assign(methods, methods + methodCount);
    else
        methods_.push_back(System_ZComp::kMethodZlib);
}

// Commit compares a nonzero length with the bytes written, in place of the entry's declared size.
// Zero leaves the declared size in force.
void SectorReadWriteHandler::SetTargetLength(uint64_t length) {
    targetLength_ = length;
}

bool SectorReadWriteHandler::ResizeTables() {
    return !started_;
}

// Fixes the layout from the declared size before a byte is stored: one unit, or sectors behind an
// offset table. With 4096-byte sectors, 4097 bytes give 4096 / 4096 + 1 = 2 sectors. Size 0 is
// handled apart because size - 1 would wrap.
void SectorReadWriteHandler::Start() {
    BlockEntry& entry = owner_->blockEntry;
    const ArchiveContext* archive = owner_->archive;
    const uint32_t sectorSize =
        archive != nullptr && archive->sectorSize > 0 ? archive->sectorSize : kDefaultSectorSize;
    const auto size = static_cast<uint32_t>(entry.fileSize);
    const uint32_t sectors = size == 0 ? 1 : (size - 1) / sectorSize + 1;
    started_ = true;
    if (sectors < 2 || (entry.flags & kBlockSingleUnit)) {
        single_ = true;
        units_ = 1;
        // At least 1, because WriteData divides by the unit size even for an empty file.
        unitSize_ = std::max<uint32_t>(1, size);
        entry.flags = (entry.flags | kBlockSingleUnit) & ~kUnplacedSectorsBit;
        // Same shape as the sector case, units_ + 2 entries, but starting at 0 since a single unit
        // has no table in front of it.
        offsets_.assign(3, 0);
        owner_->readFunction = &CallReadData;
    } else {
        units_ = sectors;
        unitSize_ = sectorSize;
        offsets_.assign(sectors + 2, 0);
        // The table has sectors + 2 entries of 4 bytes, and the first sector starts right behind
        // it: 16 for two sectors.
        offsets_[0] = 4 * sectors + 8;
    }
}

// Takes room at the end of the archive for the worst case; FinishSectors gives the unused part
// back. It runs at the first store, so a file that only has cached bytes has no position yet.
bool SectorReadWriteHandler::Claim() {
    ArchiveContext* archive = owner_->archive;
    if (archive == nullptr)
        return false;
    BlockEntry& entry = owner_->blockEntry;
    const uint32_t chunk = archive->header.rawChunkSize;
    // The largest stored form: every unit stored as it is (Compress never grows one), the
    // offset table and a checksum table that did not shrink.
    const int64_t largest = single_ ? entry.fileSize : entry.fileSize + 8 * int64_t{units_} + 8;
    {
        // Reading and advancing appendPosition under one lock keeps two files from getting the
        // same place. The lock ends with this block, before any file data is written.
        std::lock_guard<Corvalen::Lock::Mutex> guard(archive->spaceLock);
        if (archive->appendPosition < 0)
            return false;
        room_ = Corvalen::Kovex::StoredSizeWithDigests(largest, chunk);
        basePosition_ = archive->appendPosition;
        archive->appendPosition += room_;
        // The reservation drops by the declared size with its digests, not by room_, which also
        // counts the tables.
        archive->reservedSpace -= Corvalen::Kovex::StoredSizeWithDigests(entry.fileSize, chunk);
    }
    claimed_ = true;
    entry.position = basePosition_;
    SetMd5BlockBase(lower_, basePosition_);  // its stored offsets count from the new place
    // The position goes into the key, so this must come after entry.position is set and before the
    // first sector is enciphered.
    if (enciphered_)
        key_ = DeriveSectorKey(owner_->name, entry.position, entry.fileSize, entry.flags);
    WriteBackBlockEntry(owner_);
    return true;
}

// Offsets count from the start of the file's room. An empty write returns before Claim, so a file
// that stores nothing never takes a place in the archive.
bool SectorReadWriteHandler::WriteRaw(const void* source, uint32_t offset, uint32_t count) {
    if (count == 0)
        return true;
    if (!claimed_ && !Claim())
        return false;
    return IOHandler::WriteData(source, offset, count);
}

// Compresses, checksums, enciphers and writes k consecutive units starting at unit first, reading
// source without gaps. Each unit's place is the end of the one before it, so units must come in
// order: offsets_[first] has to be known already.
bool SectorReadWriteHandler::WriteSectors(const uint8_t* source, uint32_t first, uint32_t k) {
    if (k == 0)
        return true;
    if (!claimed_ && !Claim())  // the key of an adjusted file depends on its place
        return false;
    std::vector<System_ZComp::CompressionMethod> methods;
    methods.reserve(methods_.size());
    for (uint16_t code : methods_)
        methods.push_back(MethodOf(code));
    const uint32_t size = static_cast<uint32_t>(owner_->blockEntry.fileSize);
    // With 4096-byte sectors a batch is 1048576 / 4096 = 256 sectors. The lower bound of 1 serves
    // units larger than a batch.
    const uint32_t perBatch =
        oneBatch_
            ? k
            : static_cast<uint32_t>(std::max<uint64_t>(1, kBatchInput / std::max(1u, unitSize_)));
    Corvalen::Util::InlineByteBuffer<4096> scratch;
    const uint32_t end = first + k;
    for (uint32_t batch = first; batch < end; batch += perBatch) {
        const uint32_t stop = std::min(end, batch + perBatch);
        // A full unit of space for each input unit is enough, because Compress never grows its
        // input.
        if (!scratch.Resize(static_cast<size_t>(stop - batch) * unitSize_))
            return false;
        uint32_t used = 0;
        for (uint32_t i = batch; i < stop; ++i) {
            // The last sector takes what remains: for 4097 bytes, sector 1 is min(4096, 4097 -
            // 4096) = 1 byte long.
            const uint32_t length = single_ ? size : std::min(unitSize_, size - i * unitSize_);
            uint8_t* out = scratch.data() + used;
            // Goes in as the space left in scratch and comes out as the stored length of this
            // unit.
            uint32_t produced = static_cast<uint32_t>(scratch.size()) - used;
            uint8_t flag = 0;
            if (!System_ZComp::Compress(out, &produced, &flag, source, length,
                                        static_cast<uint32_t>(methods.size()), methods.data()))
                return false;
            // The checksum covers the compressed bytes, so it has to be taken before EncryptTable
            // changes them. sums_ is created at the first sector that needs it; if none does, no
            // checksum table is written.
            if (flag == 1 && units_ >= 2) {
                if (sums_.empty())
                    sums_.assign(units_, 0);
                const uint32_t sum = Corvalen::Hash::Adler32(out, produced, 0);
                // Zero in the table means that the sector has no checksum, so a real sum of zero
                // is stored as 0xFFFFFFFF.
                sums_[i] = sum != 0 ? sum : 0xFFFFFFFF;
            }
            // Each unit has its own key, key_ plus its index; the offset table uses key_ - 1.
            if (enciphered_)
                Corvalen::Kovex::EncryptTable(out, produced, key_ + i);
            offsets_[i + 1] = offsets_[i] + produced;
            used += produced;
            source += length;
        }
        if (!WriteRaw(scratch.data(), offsets_[batch], used))
            return false;
        // Moves on only after the batch is written. Commit relies on it to tell whether anything
        // was enciphered or placed under the old size.
        sectorsWritten_ = stop;
    }
    return true;
}

// Puts the checksums right behind the last sector, from offsets_[n] to offsets_[n + 1]. Without
// checksums the two offsets are equal, which marks an empty table.
bool SectorReadWriteHandler::WriteChecksumTable() {
    const uint32_t n = units_;
    if (sums_.empty() || n < 2) {
        offsets_[n + 1] = offsets_[n];
        return true;
    }
    std::vector<uint8_t> bytes;
    StoreWords(sums_, n, &bytes);
    uint32_t length = static_cast<uint32_t>(bytes.size());
    uint8_t flag = 0;
    const System_ZComp::CompressionMethod sparse{System_ZComp::kMethodSparse, 0};
    if (!System_ZComp::Compress(bytes.data(), &length, &flag, bytes.data(), length, 1, &sparse) ||
        !WriteRaw(bytes.data(), offsets_[n], length))
        return false;
    offsets_[n + 1] = offsets_[n] + length;
    return true;
}

// Once concluded_ is set, WriteData refuses more bytes and Commit only reports the outcome.
void SectorReadWriteHandler::Conclude(bool written) {
    concluded_ = true;
    MarkWritten(owner_, written);
}

// Closes the file. The checksum table goes first because it settles offsets_[n + 1]; only then is
// the offset table complete and can be written at offset 0, in the space left in front of the
// sectors.
bool SectorReadWriteHandler::FinishSectors() {
    // An empty file can arrive from Commit without any WriteData call, so its layout may not exist
    // yet.
    if (!started_)
        Start();
    bool ok = !failed_ && WriteChecksumTable();
    const uint32_t n = units_;
    if (ok && !single_) {
        std::vector<uint8_t> table;
        StoreWords(offsets_, n + 2, &table);
        if (enciphered_)
            Corvalen::Kovex::EncryptTable(table.data(), table.size(), key_ - 1);
        ok = WriteRaw(table.data(), 0, static_cast<uint32_t>(table.size()));
    }
    BlockEntry& entry = owner_->blockEntry;
    // The last offset is the end of everything stored, tables included. Room claimed beyond it is
    // handed back below.
    entry.storedSize = offsets_[n + 1];
    if (!claimed_)
        entry.position = 0;  // nothing stored: an empty file
    else if (room_ > 0 && owner_->archive != nullptr)
        Corvalen::Kovex::ShrinkArchiveSpace(
            owner_->archive, basePosition_, room_,
            Corvalen::Kovex::StoredSizeWithDigests(entry.storedSize,
                                                   owner_->archive->header.rawChunkSize),
            true);
    if (!ok)
        failed_ = true;
    Conclude(ok);
    return ok;
}

// Accepts bytes strictly in order. A started sector is completed through cache_, whole sectors go
// down straight from the caller's buffer, and a tail shorter than a sector waits in cache_ for the
// next call or for Commit.
bool SectorReadWriteHandler::WriteData(const void* buffer, int64_t offset, uint32_t count) {
    const BlockEntry& entry = owner_->blockEntry;
    // A call refused here changes nothing, so the caller can go on at the right offset. Sizes
    // above 32 bits are refused because the layout is computed in uint32_t.
    if (concluded_ || offset != static_cast<int64_t>(bytesWritten_) ||
        offset + static_cast<int64_t>(count) > entry.fileSize || entry.fileSize > 0xFFFFFFFFll)
        return false;
    if (!started_)
        Start();
    const uint32_t size = static_cast<uint32_t>(entry.fileSize);
    const uint32_t unit = unitSize_;
    // The write that reaches the declared size may store a short last sector and finishes the
    // file. An empty write to a file declared empty counts as final too.
    const bool final = offset + count == size;
    const auto* in = static_cast<const uint8_t*>(buffer);
    auto at = static_cast<uint32_t>(offset);
    uint32_t left = count;
    bool ok = true;

    // Nonzero when cache_ already holds the first bytes of this sector.
    const uint32_t within = at % unit;
    if (within != 0) {
        const uint32_t take = std::min(unit - within, left);
        cache_.insert(cache_.end(), in, in + take);
        if (within + take < unit && !final) {
            bytesWritten_ += count;
            return true;
        }
        ok = WriteSectors(cache_.data(), at / unit, 1);
        cache_.clear();
        in += take;
        at += take;
        left -= take;
    }
    if (ok && left > 0 && (final || left >= unit)) {
        // With 5000 bytes left and 4096-byte sectors, a final write stores two sectors and uses
        // all 5000; otherwise one is stored and 904 bytes stay for the cache.
        const uint32_t whole = left / unit + (final && left % unit != 0 ? 1 : 0);
        ok = WriteSectors(in, at / unit, whole);
        const uint32_t consumed = final ? left : (left / unit) * unit;
        in += consumed;
        at += consumed;
        left -= consumed;
    }
    if (ok && left > 0)
        cache_.assign(in, in + left);
    // Counts accepted bytes even when storing failed; failed_ carries the failure on to the end.
    bytesWritten_ += count;
    if (!ok)
        failed_ = true;
    // FinishSectors stands first so that it runs after a failure as well: the file must still be
    // concluded and its room given back.
    if (final)
        ok = FinishSectors() && ok;
    return ok;
}

// Settles a file that did not reach its declared size through WriteData. The layout is cut down to
// the bytes that came, the cached tail is stored and the file is finished.
bool SectorReadWriteHandler::Commit(IORequest*) {
    if (concluded_)
        return !failed_;
    BlockEntry& entry = owner_->blockEntry;
    if (bytesWritten_ == 0) {
        // A file that was in the archive before stays as it was; a new one exists only when it
        // was declared empty.
        if (basePosition_ < 0) {
            if (entry.fileSize == 0)
                return FinishSectors();
            Conclude(false);
        }
        return true;
    }
    if (targetLength_ != 0 ? targetLength_ == bytesWritten_ : bytesWritten_ == entry.fileSize)
        return !failed_;
    // The file came out shorter than declared.
    if (enciphered_ && (entry.flags & kBlockKeyAdjusted) && sectorsWritten_ > 0)
        failed_ = true;  // its key depends on its size: what was stored cannot be read back
    // Must change before WriteSectors runs, which takes the length of the last unit from it.
    entry.fileSize = bytesWritten_;
    const uint32_t size = bytesWritten_;
    // A file declared with 12288 bytes that got 5000 has 4999 / 4096 + 1 = 2 sectors.
    const uint32_t sectors = single_ ? 1 : (size - 1) / unitSize_ + 1;
    bool ok = !failed_;
    if (ok && !single_ && sectors == 1 && sectorsWritten_ == 0) {
        // Nothing stored yet: the file becomes one unit.
        single_ = true;
        units_ = 1;
        unitSize_ = size;
        entry.flags = (entry.flags | kBlockSingleUnit) & ~kUnplacedSectorsBit;
        offsets_.assign(3, 0);
        sums_.clear();
    } else if (!single_) {
        // Sectors already stored stay where they are, so offsets_[0] keeps its value and only the
        // end of the table is cut.
        units_ = sectors;
        offsets_.resize(sectors + 2);
        if (!sums_.empty())
            sums_.resize(sectors);
    } else {
        unitSize_ = std::max<uint32_t>(1, size);
    }
    // Size and flags, both inputs of the key, may just have changed. A new key is possible only
    // while no sector has been stored under the old one.
    if (ok && enciphered_ && sectorsWritten_ == 0)
        key_ = DeriveSectorKey(owner_->name, entry.position, entry.fileSize, entry.flags);
    if (ok && !cache_.empty()) {
        // The cache holds the short last sector: for 5000 bytes its index is 5000 / 4096 = 1. A
        // single unit is always index 0.
        ok = WriteSectors(cache_.data(), single_ ? 0 : size / unitSize_, 1);
        cache_.clear();
    }
    if (!ok)
        failed_ = true;
    return FinishSectors() && ok;
}

// --- in place ------------------------------------------------------------------------------

SectorInPlaceReadWriteHandler::SectorInPlaceReadWriteHandler(
    IOFileRecord* owner, IOFileRecord* lower, uint32_t* tableRoom, uint32_t roomEntries,
    const uint16_t* methods, uint32_t methodCount)
    : SectorReadWriteHandler(owner, lower, tableRoom, roomEntries, methods, methodCount),
      roomBefore_(owner->blockEntry.storedSize) {
    // The file keeps its place: nothing is claimed. Its sectors go down in one write, checked
    // against the room first, so a file that does not fit is left as it was.
    claimed_ = basePosition_ >= 0;
    // With several batches, a later one could fail the room check after an earlier one had already
    // overwritten the old content.
    oneBatch_ = true;
}

// The sectors arrive first, in one call, and must leave 4 bytes per unit for an uncompressed
// checksum table. Two sectors ending at offset 5000 need a room of 5008. Later calls, for the
// tables, only have to stay inside the room.
bool SectorInPlaceReadWriteHandler::WriteRaw(const void* source, uint32_t offset, uint32_t count) {
    if (count == 0)
        return true;
    if (!claimed_ || static_cast<int64_t>(offset) + count > roomBefore_)
        return false;  // an in-place file never takes new room
    // The checksum table still has to fit behind the sectors.
    if (!wrote_ && units_ >= 2 &&
        static_cast<int64_t>(offset) + count + 4 * static_cast<int64_t>(units_) > roomBefore_)
        return false;
    // Set before the write, so a write that fails halfway still counts as having touched the file.
    wrote_ = true;
    return IOHandler::WriteData(source, offset, count);
}

// Takes the whole new content in one call at offset 0, and count becomes the file size. Content
// longer than the current file is refused, and so is a second call.
bool SectorInPlaceReadWriteHandler::WriteData(const void* buffer, int64_t offset, uint32_t count) {
    BlockEntry& entry = owner_->blockEntry;
    if (concluded_ || started_ || offset != 0 || static_cast<int64_t>(count) > entry.fileSize)
        return false;
    // Start changes the flags as well as the size, so the whole entry is kept for the way back.
    const BlockEntry before = entry;
    entry.fileSize = count;
    Start();
    // The position stays, but the new size and flags go into the key, so it is derived again
    // before any sector is enciphered.
    if (enciphered_)
        key_ = DeriveSectorKey(owner_->name, entry.position, entry.fileSize, entry.flags);
    bool ok = WriteSectors(static_cast<const uint8_t*>(buffer), 0, units_);
    if (!ok && !wrote_) {
        // Refused before a byte went down: the file stays as it was.
        entry = before;
        // Set directly and not through Conclude, so MarkWritten is not called for a file that did
        // not change.
        concluded_ = true;
        return false;
    }
    bytesWritten_ = count;
    if (!ok)
        failed_ = true;
    // Here old bytes are already overwritten, so even a failed write is finished and marked as
    // such, not rolled back.
    return FinishSectors() && ok;
}

}  // namespace System_Kovex
