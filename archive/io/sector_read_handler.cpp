/*
 * Turns reads of a compressed file's logical bytes into reads of its stored sectors, which are
 * deciphered, checked against their checksums and decoded. The constructor points the owner's read
 * function at the table step for sector files, or straight at ReadData for a single unit. Once
 * both tables are loaded, ReadData sends whole-sector ranges to ReadAndDecompressData, and other
 * ranges through ReadUnaligned, which shares the one-sector cache. Both end in DecodeSector, and a
 * sector that fails there is offered to the owner's error handler. Span requests use the same
 * offset table to translate a logical range into a stored one, without decoding anything.
 */
#include "archive/io/sector_read_handler.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "archive/api/archive_errors.h"
#include "archive/codec/dcl_decoder.h"
#include "archive/codec/zcomp.h"
#include "archive/format/name_hash.h"
#include "archive/io/error_handler.h"
#include "archive/open/archive_context.h"
#include "archive/open/archive_open.h"
#include "core/hash/checksum.h"

namespace System_Kovex {
namespace {

using Corvalen::Kovex::ArchiveContext;
using Corvalen::Kovex::BlockEntry;
using Corvalen::Kovex::PushArchiveError;

// Stands in when the owner has no archive or its archive gives a sector size of 0, so the
// divisions by sectorSize_ have a usable divisor.
constexpr uint32_t kDefaultSectorSize = 4096;
constexpr uint32_t kZCompSectors = 0x0200;
// Ownership of table_ follows from this state alone: FreeOwnedTable frees it in state 0 and leaves
// the pointer alone in the other two.
constexpr uint32_t kTableStateRoom = 2;
constexpr uint32_t kTableStateNone = 1;
constexpr uint32_t kTableStateOwned = 0;
// Stored bytes read at once by a long read: a read costs little beside decoding what it brings,
// and a small buffer adds little to the memory of reading a file.
constexpr uint32_t kInputRun = 32u << 10;

bool Overlaps(const void* a, size_t aLength, const void* b, size_t bLength) {
    const auto aStart = reinterpret_cast<uintptr_t>(a);
    const auto bStart = reinterpret_cast<uintptr_t>(b);
    return aLength > 0 && bLength > 0 && aStart < bStart + bLength && bStart < aStart + aLength;
}

// The little-endian words at `words`, in place, as host integers.
void WordsFromLE(uint32_t* words, uint32_t count) {
    // Each word is loaded from its own four bytes before being stored over them, so the conversion
    // needs no second buffer.
    auto* bytes = reinterpret_cast<uint8_t*>(words);
    for (uint32_t i = 0; i < count; ++i)
        words[i] = Corvalen::Kovex::LoadLE32(bytes + 4 * i);
}

// Grows the malloc'd *buffer of *size bytes to at least `wanted`; false, with the buffer as it
// was, when memory is short.
bool Reserve(uint8_t** buffer, uint32_t* size, uint32_t wanted) {
    if (*size >= wanted)
        return true;
    // The result goes into a separate pointer because realloc leaves the old block allocated when
    // it fails; assigning it directly to *buffer would lose that block.
    auto* grown = static_cast<uint8_t*>(std::realloc(*buffer, wanted));
    if (grown == nullptr)
        return false;
    *buffer = grown;
    *size = wanted;
    return true;
}

// Both sizes must pass here before they are cast to uint32_t, otherwise the casts would drop high
// bits. The largest size accepted is 4 GiB minus one byte.
bool FitsLimits(const BlockEntry& entry) {
    return entry.fileSize >= 0 && entry.fileSize <= 0xFFFFFFFF && entry.storedSize >= 0 &&
           entry.storedSize <= 0xFFFFFFFF;
}

}  // namespace

// `tableRoom` stays the caller's memory and must outlive the handler. A null room sets the
// capacity to 0, so the first table load allocates a table.
SectorReadHandler::SectorReadHandler(IOFileRecord* owner, IOFileRecord* lower, uint32_t* tableRoom,
                                     uint32_t roomEntries)
    : KovexReadHandler(owner, lower),
      sectorSize_(owner->archive != nullptr && owner->archive->sectorSize > 0
                      ? owner->archive->sectorSize
                      : kDefaultSectorSize),
      table_(tableRoom),
      tableCapacity_(tableRoom != nullptr ? roomEntries : 0),
      checksums_(nullptr),
      zcomp_((owner->blockEntry.flags & Corvalen::Kovex::kBlockCompressionMask) == kZCompSectors),
      singleUnit_((owner->blockEntry.flags & Corvalen::Kovex::kBlockSingleUnit) != 0),
      tableState_(tableRoom != nullptr ? kTableStateRoom : kTableStateNone) {
    // A single unit whose sizes pass FitsLimits is ready at once. One that fails them takes the
    // other branch, where the first read reports the error through WithinLimits.
    const BlockEntry& entry = owner->blockEntry;
    if (singleUnit_ && FitsLimits(entry)) {
        // One sector as large as the file, with the table {0, compressed size}: nothing to
        // read first.
        sectorSize_ = std::max<uint32_t>(1, static_cast<uint32_t>(entry.fileSize));
        // The fallback is a member array, and tableState_ is left as it was (room or none), so the
        // destructor never passes that array to free.
        if (table_ == nullptr || tableCapacity_ < 3) {
            table_ = singleUnitTable_;
            tableCapacity_ = 3;
        }
        // These entries make the unit look like sector 0 of a one-sector file: a unit of 700
        // stored bytes gets {0, 700, 0}, and table_[1] - table_[0] gives 700 to the shared
        // decoding code. The sector size is at least 1 so that an empty file does not cause a
        // division by zero.
        table_[0] = 0;
        table_[1] = static_cast<uint32_t>(entry.storedSize);
        table_[2] = 0;
        sectorCount_ = 1;
        fileSize_ = static_cast<uint32_t>(entry.fileSize);
        sectorTableLoaded_ = true;
        // Set last, since tablesReady() tells readers that the table, sector count and file size
        // can be used without the mutex.
        ready_.store(true, std::memory_order_release);
        owner->readFunction = &CallReadData;
    } else {
        owner->readFunction = &CallInitializeAndRead;
    }
}

// The checksum, cache and input buffers always belong to the handler and may still be null, which
// free accepts. The offset table may be the record's, so it goes through FreeOwnedTable.
SectorReadHandler::~SectorReadHandler() {
    std::free(checksums_);
    std::free(cache_);
    std::free(scratch_);
    std::free(input_);
    FreeOwnedTable();
}

// Leaves a table in the record's room untouched. After freeing, the state returns to "none", so a
// second call does nothing and a failed allocation that follows leaves no dangling pointer.
void SectorReadHandler::FreeOwnedTable() {
    if (tableState_.load() == kTableStateOwned) {
        std::free(table_);
        table_ = nullptr;
        tableCapacity_ = 0;
        tableState_.store(kTableStateNone);
    }
}

// The last sector holds what remains: with a file of 10000 bytes and sectors of 4096, sectors 0
// and 1 are 4096 long and sector 2 is 10000 - 8192 = 1808. Needs sectorCount_ and fileSize_ from
// loaded tables.
uint32_t SectorReadHandler::SectorLength(uint32_t sector) const {
    return sector + 1 == sectorCount_ ? fileSize_ - sector * sectorSize_ : sectorSize_;
}

bool SectorReadHandler::WithinLimits(const char* function) const {
    const BlockEntry& entry = owner_->blockEntry;
    if (FitsLimits(entry))
        return true;
    PushArchiveError(ZFILE_ERROR_FILE_INVALID,
                     "%s - a file of %lld bytes stored in %lld bytes passes the 4 GiB limit",
                     function, static_cast<long long>(entry.fileSize),
                     static_cast<long long>(entry.storedSize));
    return false;
}

// --- tables --------------------------------------------------------------------------------

bool SectorReadHandler::InitializeSectorTable() {
    // InitializeTables and GetPhysicalAddressSpan already hold this mutex when they call in, so it
    // has to be one that its holder can lock again.
    std::lock_guard<Corvalen::Lock::Mutex> lock(tableMutex_);
    if (sectorTableLoaded_)
        return true;
    if (!WithinLimits("InitializeSectorTable"))
        return false;
    const BlockEntry& entry = owner_->blockEntry;
    const auto fileSize = static_cast<uint32_t>(entry.fileSize);
    const auto stored = static_cast<uint32_t>(entry.storedSize);
    // Rounds up without adding to the file size, which could overflow near 4 GiB: 10000 bytes in
    // sectors of 4096 give 9999 / 4096 + 1 = 3, and 8192 bytes give exactly 2. An empty file is
    // handled apart because 0 - 1 would wrap.
    const uint32_t sectors = fileSize == 0 ? 0 : (fileSize - 1) / sectorSize_ + 1;
    // The table alone takes 4 bytes a sector and 4 more; a file whose stored bytes cannot hold
    // it cannot be valid, whatever its table would say.
    if (sectors > 0 && 4 * static_cast<uint64_t>(sectors) + 4 > stored) {
        PushArchiveError(ZFILE_ERROR_FILE_INVALID, "%s - %u sectors do not fit in %u stored bytes",
                         "InitializeSectorTable", sectors, stored);
        return false;
    }
    // One entry for each sector, one for the end of the last sector and one for the end of a
    // possible checksum table. The last one is read even if the file lacks it;
    // InitializeChecksumTable decides whether it means anything.
    const uint32_t entries = sectors + 2;
    // A table allocated by an earlier failed attempt is large enough and is used again; only a
    // missing or too small one is replaced.
    if (table_ == nullptr || tableCapacity_ < entries) {
        FreeOwnedTable();
        auto* table = static_cast<uint32_t*>(std::calloc(entries, sizeof(uint32_t)));
        if (table == nullptr)
            return false;
        table_ = table;
        tableCapacity_ = entries;
        tableState_.store(kTableStateOwned);
    }
    const uint32_t size = 4 * entries;
    // Clears what a failed attempt may have left, and keeps the bytes beyond toRead at zero when
    // the stored data is shorter than the full table.
    std::memset(table_, 0, size);
    const uint32_t toRead = std::min(size, stored);
    if (sectors > 0 && !ReadRaw(table_, 0, toRead)) {
        const bool streamed = IsArchiveFileStreamed(owner_);
        PushArchiveError(ZFILE_ERROR_FILE_IO_ERROR,
                         "%s - fail to read sector table of size:%u, streaming:%d",
                         "InitializeSectorTable", size, streamed ? 1 : 0);
        // Only a streamed archive file gets this chance of repair. When the handler returns true,
        // the contents of table_ go through the same deciphering, byte-order step and validation
        // as bytes that were read.
        if (!streamed || owner_->errorHandler == nullptr ||
            !owner_->errorHandler->HandleInitSectorTableError(owner_, table_, 0, size))
            return false;
    }
    // Deciphering works on the table as stored, so it comes before the conversion to host
    // integers, and both come before the entries are compared.
    if (enciphered_)
        Corvalen::Kovex::DecryptTable(table_, toRead, key_ - 1);
    WordsFromLE(table_, entries);

    // Strictly rising entries give every sector at least one stored byte and keep each later
    // table_[i + 1] - table_[i] from wrapping. Entry 0 needs no bound of its own, as it lies below
    // entry 1. Entry N + 1 is left to the checksum step.
    for (uint32_t i = 1; i <= sectors; ++i) {
        if (table_[i] > table_[i - 1] && table_[i] <= stored)
            continue;
        PushArchiveError(ZFILE_ERROR_FILE_IO_ERROR,
                         "%s - fail to validate %u %u %u entry: %lld %llu %llu %u %d",
                         "ValidateSectorTable", i, table_[i], table_[i - 1],
                         static_cast<long long>(entry.position),
                         static_cast<unsigned long long>(entry.storedSize),
                         static_cast<unsigned long long>(entry.fileSize), entry.flags,
                         static_cast<int>(entry.deltaFlag));
        return false;
    }
    // Published only after validation; a failure above leaves sectorTableLoaded_ false, so the
    // next request reads the table afresh.
    sectorCount_ = sectors;
    fileSize_ = fileSize;
    sectorTableLoaded_ = true;
    return true;
}

// Loads the offset table first if needed, since the place of the checksums comes from its last two
// entries. A file without checksums succeeds with checksums_ null, and DecodeSector then skips the
// comparison.
bool SectorReadHandler::InitializeChecksumTable() {
    std::lock_guard<Corvalen::Lock::Mutex> lock(tableMutex_);
    // Another thread may have finished both tables while this one waited for the mutex.
    if (tablesReady())
        return true;
    if (!InitializeSectorTable())
        return false;
    const uint32_t n = sectorCount_;
    // Entry 0 is where sector 0 starts, so it shows how long the offset table is. With 3 sectors,
    // 16 leaves 16 - 12 - 4 = 0 and the word read as entry 4 is really sector data; 20 leaves 4
    // and the entry is real.
    const bool hasEntry = n > 0 && static_cast<uint32_t>(table_[0] - 4 * n - 4) >= 4;
    if (hasEntry && table_[n + 1] != table_[n]) {
        const uint32_t start = table_[n];
        const uint32_t length = table_[n + 1] - start;
        const auto stored = static_cast<uint32_t>(owner_->blockEntry.storedSize);
        bool loaded = false;
        // An end below the start also lands here, because the unsigned difference wraps: 900 -
        // 1000 becomes 4294967196. The bound also ensures that the compressed bytes fit the buffer
        // of 4 * n bytes allocated below.
        if (length > 4 * n) {
            PushArchiveError(ZFILE_ERROR_FILE_IO_ERROR, "%s - fail to validate checksum %u %u",
                             "InitializeChecksumTable", length, 4 * n);
        } else if (table_[n + 1] > stored) {
            PushArchiveError(ZFILE_ERROR_FILE_IO_ERROR,
                             "%s - checksum table ends at %u past the stored size %u",
                             "InitializeChecksumTable", table_[n + 1], stored);
        } else {
            auto* values = static_cast<uint32_t*>(std::malloc(4 * static_cast<size_t>(n)));
            uint32_t produced = 4 * n;
            if (values == nullptr) {
                // nothing more to report: the allocation failed
            } else if (!ReadRaw(values, start, length)) {
                PushArchiveError(ZFILE_ERROR_FILE_IO_ERROR, "%s - fail to read checksum %u %u",
                                 "InitializeChecksumTable", start, length);
            } else if (!System_ZComp::Decompress(values, &produced, values, length) ||
                       produced != 4 * n) {
                PushArchiveError(ZFILE_ERROR_FILE_INVALID, "%s - fail to decompress checksum %u",
                                 "InitializeChecksumTable", length);
            } else {
                WordsFromLE(values, n);
                checksums_ = values;
                loaded = true;
            }
            // checksums_ takes over the buffer only on success, so every failure path has to
            // release it here.
            if (!loaded)
                std::free(values);
        }
        // The error handler may accept the loss. checksums_ then stays null and the sectors are
        // decoded without a checksum comparison.
        if (!loaded && (owner_->errorHandler == nullptr ||
                        !owner_->errorHandler->HandleReadChecksumError(owner_)))
            return false;
    }
    // The release store pairs with the acquire load in tablesReady(): a thread that sees true also
    // sees the table contents written before it. Later reads enter at ReadData and skip the
    // initialisation.
    ready_.store(true, std::memory_order_release);
    owner_->readFunction = &CallReadData;
    return true;
}

bool SectorReadHandler::InitializeTables() {
    // Holds the mutex over both steps, each of which takes it again, so no other thread can start
    // between them.
    std::lock_guard<Corvalen::Lock::Mutex> lock(tableMutex_);
    return InitializeSectorTable() && InitializeChecksumTable();
}

// --- decoding ------------------------------------------------------------------------------

bool SectorReadHandler::Explode(uint8_t* destination, uint32_t* length, const uint8_t* source,
                                uint32_t stored) {
    // *length is the expected size on entry and the produced size on return. For a sector stored
    // as it is the two are equal, so that path leaves it unchanged.
    const uint32_t expected = *length;
    if (stored == expected) {
        if (destination != source)
            std::memmove(destination, source, stored);
        return true;
    }
    // The decoder copies its matches from what it has written, so it must never write over
    // input it has not read yet: input that meets the output is decoded from a copy.
    const uint8_t* input = source;
    if (Overlaps(destination, expected, source, stored)) {
        if (!Reserve(&scratch_, &scratchSize_, stored))
            return false;
        std::memcpy(scratch_, source, stored);
        input = scratch_;
    }
    uint32_t produced = 0;
    const bool ok = System_ZComp::DclDecode(input, stored, destination, expected, &produced) ==
                    System_ZComp::DCL_OK;
    *length = produced;
    return ok;
}

// Deciphers `source` in place, so the stored bytes there are changed and must be read again before
// another attempt.
bool SectorReadHandler::DecodeSector(uint8_t* source, uint8_t* destination, uint32_t stored,
                                     uint32_t expected, uint32_t sector) {
    if (enciphered_)
        Corvalen::Kovex::DecryptTable(source, stored, key_ + sector);
    // The sum covers the deciphered but still compressed bytes, so it is taken between those two
    // steps. A mismatch returns before anything is written to `destination`.
    if (checksums_ != nullptr && checksums_[sector] != 0) {
        uint32_t sum = Corvalen::Hash::Adler32(source, stored, 0);
        if (sum == 0)
            sum = 0xFFFFFFFF;
        if (sum != checksums_[sector]) {
            PushArchiveError(ZFILE_ERROR_FILE_INVALID,
                             "%s - checksum of sector %u is %08x, stored %08x", "DecodeSector",
                             sector, sum, checksums_[sector]);
            return false;
        }
    }
    // Carries the room available into the codec and the size produced out of it. A codec that
    // succeeds but yields fewer bytes than the sector should have still counts as a failure.
    uint32_t produced = expected;
    const bool ok = zcomp_ ? System_ZComp::Decompress(destination, &produced, source, stored)
                           : Explode(destination, &produced, source, stored);
    return ok && produced == expected;
}

// Without an error handler a bad sector ends the read.
bool SectorReadHandler::SectorFailed(uint32_t sector, uint32_t stored, uint32_t expected) {
    const BlockEntry& entry = owner_->blockEntry;
    PushArchiveError(ZFILE_ERROR_FILE_INVALID,
                     "%s - transform error %u, %u %u entry: %lld %llu %llu %u %d", "ProcessSectors",
                     sector, stored, expected, static_cast<long long>(entry.position),
                     static_cast<unsigned long long>(entry.storedSize),
                     static_cast<unsigned long long>(entry.fileSize), entry.flags,
                     static_cast<int>(entry.deltaFlag));
    return owner_->errorHandler != nullptr && owner_->errorHandler->RecordBadUnit(sector);
}

// `source` must hold the stored bytes of sectors `first` to `last` back to back. Both pointers
// advance even past a bad sector the error handler accepted, so the following sectors still find
// their input and their place.
bool SectorReadHandler::ProcessSectors(uint8_t* source, uint8_t* destination, uint32_t first,
                                       uint32_t last) {
    for (uint32_t i = first; i <= last; ++i) {
        const uint32_t stored = table_[i + 1] - table_[i];
        const uint32_t expected = SectorLength(i);
        if (!DecodeSector(source, destination, stored, expected, i) &&
            !SectorFailed(i, stored, expected))
            return false;
        source += stored;
        destination += expected;
    }
    return true;
}

// Used when a sector of the range claims more stored bytes than it decodes to: the stored
// bytes of the whole range then no longer fit behind the decoded ones, so each good sector is
// read behind its own place and the bad ones are reported without being read.
bool SectorReadHandler::ProcessSectorsOneByOne(uint8_t* destination, uint32_t first,
                                               uint32_t last) {
    const BlockEntry& entry = owner_->blockEntry;
    for (uint32_t i = first; i <= last; ++i) {
        const uint32_t stored = table_[i + 1] - table_[i];
        const uint32_t expected = SectorLength(i);
        if (stored > expected) {
            if (!SectorFailed(i, stored, expected))
                return false;
        } else {
            // Puts the stored bytes at the tail of the sector's own slot: 1000 stored bytes of a
            // 4096-byte sector start at 3096. No extra input buffer is needed, but input and
            // output share memory, which the decoders must allow for.
            uint8_t* source = destination + expected - stored;
            if (!ReadRaw(source, table_[i], stored)) {
                PushArchiveError(ZFILE_ERROR_FILE_IO_ERROR,
                                 "%s - PerformRead error %u %u %u %u entry: %lld %llu %llu %u %d",
                                 "ReadAndDecompressData", i * sectorSize_, table_[i], stored,
                                 expected, static_cast<long long>(entry.position),
                                 static_cast<unsigned long long>(entry.storedSize),
                                 static_cast<unsigned long long>(entry.fileSize), entry.flags,
                                 static_cast<int>(entry.deltaFlag));
                return false;
            }
            if (!DecodeSector(source, destination, stored, expected, i) &&
                !SectorFailed(i, stored, expected))
                return false;
        }
        destination += expected;
    }
    return true;
}

bool SectorReadHandler::ReadAndDecompressData(uint8_t* destination, uint32_t offset,
                                              uint32_t length) {
    const uint32_t first = offset / sectorSize_;
    const uint32_t last =
        static_cast<uint32_t>((static_cast<uint64_t>(offset) + length - 1) / sectorSize_);
    firstSector_ = first;
    lastSector_ = last;
    // The last sector ends at the file's end, not at a multiple of the sector size. For other
    // sectors the product is made in 64 bits.
    const uint64_t decodedEnd =
        last + 1 == sectorCount_ ? fileSize_ : static_cast<uint64_t>(last + 1) * sectorSize_;
    // The length test also catches a misaligned start: offset 100 with length 4096 touches sectors
    // 0 and 1, which decode to 8192 bytes, not 4096. A length of 0 may have wrapped the value of
    // `last`, but is refused before the table is used.
    if (length == 0 || last >= sectorCount_ ||
        decodedEnd - static_cast<uint64_t>(first) * sectorSize_ != length)
        return false;  // not a whole-sector range: the callers never ask for one

    // Decided before any read, so one oversized sector moves the whole range to the slower path.
    for (uint32_t i = first; i <= last; ++i) {
        if (table_[i + 1] - table_[i] > SectorLength(i))
            return ProcessSectorsOneByOne(destination, first, last);
    }
    // The stored bytes go into a buffer of their own, so every sector decodes straight into its
    // place in the caller's buffer (stored bytes behind the decoded ones would meet each
    // sector's output and send it through the codec's scratch copy). The range is read in runs
    // of sectors of at most kInputRun stored bytes, so the buffer stays small for long reads.
    uint32_t runFirst = first;
    uint8_t* out = destination;
    while (runFirst <= last) {
        uint32_t runLast = runFirst;
        // table_[runLast + 2] is where the run would end with one more sector. Stored sizes of
        // 20000, 10000 and 5000 give a run of two (30000), as the third would make 35000, above
        // 32768. A single sector larger than the limit still forms a run of its own.
        while (runLast < last && table_[runLast + 2] - table_[runFirst] <= kInputRun)
            ++runLast;
        const uint32_t stored = table_[runLast + 1] - table_[runFirst];
        if (!Reserve(&input_, &inputSize_, stored))
            return false;
        if (!ReadRaw(input_, table_[runFirst], stored)) {
            const BlockEntry& entry = owner_->blockEntry;
            PushArchiveError(ZFILE_ERROR_FILE_IO_ERROR,
                             "%s - PerformRead error %u %u %u %u entry: %lld %llu %llu %u %d",
                             "ReadAndDecompressData", offset, table_[runFirst], stored, length,
                             static_cast<long long>(entry.position),
                             static_cast<unsigned long long>(entry.storedSize),
                             static_cast<unsigned long long>(entry.fileSize), entry.flags,
                             static_cast<int>(entry.deltaFlag));
            return false;
        }
        if (!ProcessSectors(input_, out, runFirst, runLast))
            return false;
        // Moves on by decoded lengths, while the table indices move through the stored bytes; the
        // next run starts right behind this one's output.
        for (uint32_t i = runFirst; i <= runLast; ++i)
            out += SectorLength(i);
        runFirst = runLast + 1;
    }
    return true;
}

// The buffer is sectorSize_ bytes, which for a single unit means the whole decoded file. Repeated
// small reads within one sector decode it once.
bool SectorReadHandler::LoadCache(uint32_t sector) {
    if (cachedIndex_ == static_cast<int64_t>(sector))
        return true;
    if (cache_ == nullptr) {
        cache_ = static_cast<uint8_t*>(std::malloc(sectorSize_));
        if (cache_ == nullptr)
            return false;
    }
    // Cleared before decoding, because a failure can leave the buffer partly overwritten and it
    // must not pass for the sector it held before.
    cachedIndex_ = -1;
    if (!ReadAndDecompressData(cache_, sector * sectorSize_, SectorLength(sector)))
        return false;
    cachedIndex_ = sector;
    return true;
}

// Works in up to three parts: the rest of a sector from the cache, whole sectors straight into the
// destination, and the start of a last sector from the cache. With sectors of 4096 in a file of
// 20000 bytes, offset 5000 and length 10000 give 3192 + 4096 + 2712 bytes.
bool SectorReadHandler::ReadUnaligned(uint8_t* destination, uint32_t offset, uint32_t length) {
    uint32_t done = 0;
    const uint32_t within = offset % sectorSize_;
    if (within != 0) {
        const uint32_t sector = offset / sectorSize_;
        if (!LoadCache(sector))
            return false;
        done = std::min(length, SectorLength(sector) - within);
        std::memcpy(destination, cache_ + within, done);
    }
    const uint32_t position = offset + done;
    const uint32_t remaining = length - done;
    if (remaining >= sectorSize_) {
        // Cannot overflow, as ReadData has already checked the range against the file size. A
        // range that reaches the file's end keeps its short last sector in the direct read;
        // otherwise the part after the last boundary is left for the cache.
        const uint32_t end = position + remaining;
        const uint32_t whole = end == fileSize_ || end % sectorSize_ == 0
                                   ? remaining
                                   : remaining / sectorSize_ * sectorSize_;
        if (!ReadAndDecompressData(destination + done, position, whole))
            return false;
        done += whole;
    }
    // The position is on a sector boundary by now, so the copy starts at the beginning of the
    // cached sector.
    if (done < length) {
        if (!LoadCache((offset + done) / sectorSize_))
            return false;
        std::memcpy(destination + done, cache_, length - done);
    }
    return true;
}

// --- operations ----------------------------------------------------------------------------

bool SectorReadHandler::ReadData(void* buffer, int64_t offset, uint32_t* count) {
    const uint32_t length = *count;
    if (length == 0)
        return true;
    if (!tablesReady() && !InitializeTables())
        return false;
    // Comes after the tables because fileSize_ is 0 until they are loaded. The sum is made in 64
    // bits, so an offset near 4 GiB cannot wrap into range. A range past the end is refused, not
    // shortened.
    if (offset < 0 || static_cast<uint64_t>(offset) + length > fileSize_) {
        PushArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                         "%s - range %lld + %u passes the file size %u of the tables", "ReadData",
                         static_cast<long long>(offset), length, fileSize_);
        return false;
    }
    const auto start = static_cast<uint32_t>(offset);
    const uint32_t end = start + length;
    // The file's end counts as a boundary, so reading a whole file from 0 goes directly into the
    // buffer whatever its length.
    const bool aligned = start % sectorSize_ == 0 && (end == fileSize_ || end % sectorSize_ == 0);
    auto* out = static_cast<uint8_t*>(buffer);
    if (aligned ? ReadAndDecompressData(out, start, length) : ReadUnaligned(out, start, length))
        return true;

    if (owner_->archive == nullptr || IsArchiveFileStreamed(owner_))
        return false;
    // The handler is given the whole requested range, not just the sector that failed, and its
    // success becomes the success of the read.
    if (owner_->errorHandler != nullptr &&
        owner_->errorHandler->HandleNonStreamableFileError(owner_, buffer, offset,
                                                           static_cast<int32_t>(length)))
        return true;
    PushArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                     "%s - fail to repair non-streamed file offset %lld amount %d", "ReadData",
                     static_cast<long long>(offset), static_cast<int>(length));
    return false;
}

// The owner's read function until the tables are ready; InitializeTables then replaces it. A
// failure adds this message after the more specific ones pushed below it.
bool SectorReadHandler::InitializeAndRead(void* buffer, int64_t offset, uint32_t* count) {
    if (InitializeTables() && ReadData(buffer, offset, count))
        return true;
    PushArchiveError(ZFILE_ERROR_INVALID_PARAMETER, "%s - fail to repair offset %lld amount %d",
                     "InitializeAndRead", static_cast<long long>(offset), static_cast<int>(*count));
    return false;
}

uint32_t SectorReadHandler::ClampCount(uint32_t count, IOFileRecord* owner, int64_t offset) {
    return IOHandler::ClampCount(count, owner, offset);
}

// --- physical span -------------------------------------------------------------------------

bool SectorReadHandler::RangeLocal(uint64_t offset, uint64_t length) const {
    const ArchiveContext* archive = owner_->archive;
    if (archive == nullptr || length == 0)
        return true;
    const IOFileRecord* archiveFile = RecordOf(archive->stream);
    const int64_t hostBase = archiveFile != nullptr ? archiveFile->baseOffset : 0;
    return Corvalen::Kovex::IsRangeLocal(ZFileGetBaseFile(archive->stream),
                                         hostBase + basePosition_ + static_cast<int64_t>(offset),
                                         static_cast<int64_t>(length)) == 1;
}

// The digests follow the stored bytes, 16 bytes for each chunk. With chunks of 16384, a range of
// 10000 bytes at 10000 touches chunks 0 and 1, so 32 bytes at the stored size must be local. A
// chunk size of 0 means there are none to look for.
bool SectorReadHandler::DigestsLocal(uint64_t offset, uint64_t length) const {
    const ArchiveContext* archive = owner_->archive;
    const uint32_t chunk = archive != nullptr ? archive->header.rawChunkSize : 0;
    if (chunk == 0 || length == 0)
        return true;
    const uint64_t firstChunk = offset / chunk;
    const uint64_t lastChunk = (offset + length - 1) / chunk;
    const auto stored = static_cast<uint64_t>(owner_->blockEntry.storedSize);
    return RangeLocal(stored + 16 * firstChunk, 16 * (lastChunk - firstChunk + 1));
}

bool SectorReadHandler::TablesLocal() const {
    const BlockEntry& entry = owner_->blockEntry;
    if (!FitsLimits(entry) || entry.fileSize == 0)
        return true;  // the initialisation reports it
    const uint64_t sectors = (static_cast<uint64_t>(entry.fileSize) - 1) / sectorSize_ + 1;
    // The same byte count that InitializeSectorTable will read, so the check covers that read
    // exactly.
    const uint64_t size = std::min<uint64_t>(4 * (sectors + 2), entry.storedSize);
    return RangeLocal(0, size) && DigestsLocal(0, size);
}

// Needs the offset table loaded. It returns true when there is no checksum table or its end lies
// before its start; InitializeChecksumTable deals with those cases.
bool SectorReadHandler::ChecksumTableLocal() const {
    const uint32_t n = sectorCount_;
    if (n == 0 || static_cast<uint32_t>(table_[0] - 4 * n - 4) < 4 || table_[n + 1] <= table_[n])
        return true;
    const uint32_t length = table_[n + 1] - table_[n];
    return RangeLocal(table_[n], length) && DigestsLocal(table_[n], length);
}

bool SectorReadHandler::GetPhysicalAddressSpan(int64_t* offset, uint32_t* length,
                                               bool checkLocality) {
    const BlockEntry& entry = owner_->blockEntry;
    if (*offset >= entry.fileSize) {
        *offset = entry.storedSize;
        *length = 0;
        return true;
    }
    // A request for the whole file is answered from the entry alone, without loading tables or
    // asking the lower record.
    if (*offset == 0 && static_cast<int32_t>(*length) >= entry.fileSize) {
        *length = static_cast<uint32_t>(entry.storedSize);
        return true;
    }
    if (!tablesReady()) {
        // Held over all four steps. Each locality check comes before the read it covers, and the
        // checksum table can be located only once the offset table is in memory.
        std::lock_guard<Corvalen::Lock::Mutex> lock(tableMutex_);
        const bool ready = (!checkLocality || TablesLocal()) && InitializeSectorTable() &&
                           (!checkLocality || ChecksumTableLocal()) && InitializeChecksumTable();
        if (!ready) {
            PushArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                             "%s - fail to initialize sector table for read offset %lld amount %d",
                             "GetPhysicalAddressSpan", static_cast<long long>(*offset),
                             static_cast<int>(*length));
            return false;
        }
    }
    // No part of a single unit can be decoded alone, so each partial request needs all its stored
    // bytes.
    if (singleUnit_) {
        *offset = 0;
        *length = table_[1];
        return true;
    }
    if (sectorCount_ == 0 || *offset < 0)
        return false;
    const uint64_t start = static_cast<uint64_t>(*offset);
    const auto first =
        static_cast<uint32_t>(std::min<uint64_t>(start / sectorSize_, sectorCount_ - 1));
    // Uses the position just past the range: offset 0 and length 4096 with sectors of 4096 give
    // sector 1, so its stored bytes are part of the span too. The clamp keeps ranges that pass the
    // file's end on the last sector.
    const auto last = static_cast<uint32_t>(
        std::min<uint64_t>((start + *length) / sectorSize_, sectorCount_ - 1));
    IORequest request{};
    request.op = IO_OP_GET_PHYSICAL_SPAN;
    request.file = lower_;
    // Offsets stay relative to the file's stored start. The lower stack may change both values, so
    // the answer is taken from the request after the call, and the caller's values stay as they
    // were on failure.
    request.offset = table_[first];
    request.count = table_[last + 1] - table_[first];
    request.flags = checkLocality ? 1 : 0;
    if (lower_ == nullptr || !RunFileOperation(&request))
        return false;
    *offset = request.offset;
    *length = request.count;
    return true;
}

}  // namespace System_Kovex
