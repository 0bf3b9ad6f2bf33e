// "(attributes)", the column setters, the content index, file locality and the signature map
// (see archive_tables.h).
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "archive/api/archive_files.h"
#include "archive/api/archive_handles.h"
#include "archive/format/archive_tables.h"
#include "archive/format/het_bet.h"
#include "archive/open/archive_open.h"
#include "core/hash/jenkins.h"

namespace Corvalen::Kovex {
namespace {

// Rounds n - 1 bits up to whole bytes, as the last entry has no bit: 9 entries take 1 byte, 10
// take 2, and none take 0. The sum is made in 64 bits so that a count near the 32-bit limit does
// not wrap.
uint64_t DeltaBytesOf(uint32_t entries) {
    return (static_cast<uint64_t>(entries) + 6) / 8;
}

// The stored bytes of `entry` lie inside the archive and a file of `size` bytes does not
// unfold further than an internal file can.
bool LoadableSize(const ArchiveContext* context, const BlockEntry& entry, int64_t size) {
    // The range test subtracts instead of adding position and stored size, whose sum could
    // overflow. A position past the archive's end makes the difference negative, which any stored
    // size exceeds.
    const int64_t archiveSize = static_cast<int64_t>(context->header.archiveSize);
    if (size < 0 || entry.position < 0 || entry.storedSize < 0 ||
        entry.storedSize > archiveSize - entry.position)
        return false;
    return static_cast<uint64_t>(size) <=
           static_cast<uint64_t>(entry.storedSize) * kMaxInternalFileExpansion;
}

}  // namespace

// Adds up an 8-byte header and the columns named in `flags`. With 10 entries and all four flags
// the first three columns take 280 bytes: a size of 290 gives a delta column of 2 bytes, 328 gives
// 40, and 300 is refused because it matches neither.
bool AttributesSizeAllowed(uint64_t size, uint32_t flags, uint32_t entries, uint64_t* deltaBytes) {
    // Widened first, so that the products below cannot wrap at 32 bits.
    const uint64_t n = entries;
    uint64_t known = 0;
    if (flags & kAttributeCRC32)
        known += 4 * n;
    if (flags & kAttributeTime)
        known += 8 * n;
    if (flags & kAttributeMD5)
        known += 16 * n;
    *deltaBytes = 0;
    if (flags & kAttributeDelta) {
        // The column takes (n + 6) / 8 bytes when the file has exactly that room, and is
        // counted as 4 bytes an entry otherwise.
        *deltaBytes = size == 8 + known + DeltaBytesOf(entries) ? DeltaBytesOf(entries) : 4 * n;
        known += *deltaBytes;
    }
    // Columns behind unknown flags have no known size, so only they allow bytes beyond the counted
    // ones; otherwise the size must match exactly.
    const bool unknownColumns = (flags & ~0xFu) != 0;
    return size >= 8 + known && (size == 8 + known || unknownColumns);
}

// Reads the whole file into memory, closes it, checks its size against its flags and only then
// hands the columns to the setters, so a refused file changes no entry.
bool ReadAttributes(ArchiveContext* context, bool requireLocal) {
    HZFILE file = nullptr;
    const int found = OpenOwnFile(context, kAttributesFileName, &file);
    if (found == kLookupNotFound || found == kLookupDeleted)
        return true;
    // Any other result without a handle is a real failure, unlike an absent or deleted file.
    if (file == nullptr)
        return false;

    bool read = false;
    const uint32_t n = BlockEntryCount(context);
    const int64_t size = ZFileGetFileSize(file);
    std::vector<uint8_t> bytes;
    // All limits are tested before the buffer is sized from the archive's own figure. The cap of
    // 0x7FFFFFFF also keeps the 32-bit cast of the read length exact, and with no entries only a
    // bare 8-byte header passes. The locality query comes last and runs only when asked for.
    if (size >= 8 && static_cast<uint64_t>(size) <= static_cast<uint64_t>(n) * 512 + 8 &&
        size <= 0x7FFFFFFF && LoadableSize(context, file->record->blockEntry, size) &&
        (!requireLocal || IsArchiveFileLocal(file, false) == 1)) {
        // An allocation failure is caught here so that the file is still closed below.
        try {
            bytes.resize(static_cast<size_t>(size));
            uint32_t got = 0;
            read =
                ReadFileAt(file, bytes.data(), 0, static_cast<uint32_t>(size), &got) && got == size;
        } catch (const std::bad_alloc&) {
            read = false;
        }
    }
    ZFileCloseFile(file);
    if (!read)
        return false;

    // The flags are the second 32-bit word; the minimum size of 8 keeps this load inside the
    // buffer.
    const uint32_t flags = LoadLE32(bytes.data() + 4);
    context->attributesPresent |= flags & 0xF;
    uint64_t deltaBytes = 0;
    if (!AttributesSizeAllowed(bytes.size(), flags, n, &deltaBytes))
        return false;

    // Columns follow each other in the order CRC32, time, MD5, delta, and `at` advances only past
    // those present. With flags 5 and 10 entries the CRCs start at byte 8 and the MD5s at byte 48.
    const uint8_t* at = bytes.data() + 8;
    if (flags & kAttributeCRC32) {
        for (uint32_t i = 0; i < n; ++i)
            SetEntryCRC32(context, i, LoadLE32(at + 4 * static_cast<size_t>(i)));
        at += 4 * static_cast<size_t>(n);
    }
    if (flags & kAttributeTime) {
        for (uint32_t i = 0; i < n; ++i)
            SetEntryTime(context, i, LoadLE64(at + 8 * static_cast<size_t>(i)));
        at += 8 * static_cast<size_t>(n);
    }
    if (flags & kAttributeMD5) {
        for (uint32_t i = 0; i < n; ++i)
            SetEntryMD5(context, i, at + 16 * static_cast<size_t>(i));
        at += 16 * static_cast<size_t>(n);
    }
    // Both sizes AttributesSizeAllowed accepts for this column cover the (n + 6) / 8 bytes read
    // here.
    if (flags & kAttributeDelta) {
        // One bit for each entry but the last, the most significant bit of each byte first.
        for (uint32_t i = 0; i + 1 < n; ++i)
            SetEntryDeltaFlag(context, i, (at[i / 8] >> (7 - i % 8)) & 1);
    }
    // Reached only once every present column has been stored; an absent or refused file leaves the
    // pending marks as they were.
    for (uint32_t i = 0; i < n; ++i)
        SetEntryVerifyPending(context, i, false);
    return true;
}

int IsArchiveFileLocal(HZFILE file, bool skipDeltaCheck) {
    const System_Kovex::IOFileRecord* record = System_Kovex::RecordOf(file);
    if (record == nullptr)
        return 1;
    ArchiveContext* archive = record->archive;
    // Tested before the null check on `archive`, which is why the handle's fallback has to allow
    // for a null one: the record's handle first, then the archive's, then 0.
    if (!skipDeltaCheck && record->blockEntry.deltaFlag) {
        const HZARCHIVE handle = record->archiveHandle != 0
                                     ? record->archiveHandle
                                     : (archive != nullptr ? archive->handle : 0);
        return IsPatchChainLocal(handle, record->name);
    }
    // Without an archive the stored bytes are taken to start at offset 0 of the base file.
    if (archive == nullptr)
        return IsRangeLocal(ZFileGetBaseFile(file), 0, record->blockEntry.storedSize);
    // The stored bytes and their chunk MD5s, at their place in the archive's own file.
    const int64_t stored = record->blockEntry.storedSize < 0 ? 0 : record->blockEntry.storedSize;
    const int64_t length = static_cast<int64_t>(
        SizeWithChunkMD5s(static_cast<uint64_t>(stored), archive->header.rawChunkSize));
    // Block positions are relative to the header, while the query wants host-file offsets.
    return IsRangeLocal(ZFileGetBaseFile(archive->stream),
                        archive->headerOffset + record->blockEntry.position, length);
}

// Maps each block entry's MD5 to its index. The tables must be loaded first, since the entry count
// and the MD5s come from them.
void BuildContentIndex(ArchiveContext* context) {
    InitializeTables(context);
    if (context->contentIndexBuilt)
        return;
    std::lock_guard<Lock::Mutex> guard(context->lock);
    // Looked at again under the lock: a caller that waited while another filled the index must not
    // add the entries a second time.
    if (context->contentIndex.empty()) {
        for (uint32_t i = 0; i < BlockEntryCount(context); ++i) {
            BlockEntry entry;
            GetBlockEntry(&entry, context, i);
            Md5Key key;
            std::memcpy(key.data(), entry.md5, key.size());
            context->contentIndex.emplace(key, i);
        }
    }
    // Set after the loop, so the early return above is not taken for a half-filled index. It also
    // settles an archive with no entries, whose index stays empty.
    context->contentIndexBuilt = true;
}

// Without block entries the columns live in the BET, and only those the open flags keep.
namespace {

// A null result sends the setters to `blockEntries`; otherwise they write to the BET and return.
BetTable* ColumnsOf(ArchiveContext* context) {
    return context->blockEntries.empty() ? BetOf(context) : nullptr;
}

}  // namespace

// For a BET, a value whose column is not kept, or whose index lies past the column, is dropped
// silently. The MD5, CRC32 and delta setters do the same.
void SetEntryTime(ArchiveContext* context, uint32_t index, uint64_t time) {
    if (BetTable* bet = ColumnsOf(context)) {
        if ((context->openFlags & kOpenKeepTimeColumn) && index < bet->times.size())
            bet->times[index] = time;
        return;
    }
    context->blockEntries.SetTime(index, time);
}

void SetEntryMD5(ArchiveContext* context, uint32_t index, const uint8_t* md5) {
    if (BetTable* bet = ColumnsOf(context)) {
        if ((context->openFlags & kOpenKeepMD5Column) && index < bet->md5s.size())
            std::memcpy(bet->md5s[index].data(), md5, 16);
        return;
    }
    context->blockEntries.SetMd5(index, md5);
}

void SetEntryVerifyPending(ArchiveContext* context, uint32_t index, bool pending) {
    if (BetTable* bet = ColumnsOf(context)) {
        if (context->openFlags & kOpenKeepVerifyColumn)
            BetSetVerifyPending(bet, index, pending);
        return;
    }
    context->blockEntries.SetVerifyPending(index, pending);
}

void SetEntryCRC32(ArchiveContext* context, uint32_t index, uint32_t crc32) {
    if (BetTable* bet = ColumnsOf(context)) {
        if ((context->openFlags & kOpenKeepCRC32Column) && index < bet->crcs.size())
            bet->crcs[index] = crc32;
        return;
    }
    context->blockEntries.SetCrc32(index, crc32);
}

// The BET packs eight flags to a byte, most significant bit first, as the file does: index 10 is
// mask 0x20 of byte 1. The other seven bits are preserved.
void SetEntryDeltaFlag(ArchiveContext* context, uint32_t index, bool delta) {
    if (BetTable* bet = ColumnsOf(context)) {
        if ((context->openFlags & kOpenKeepDeltaColumn) && index / 8 < bet->delta.size()) {
            const auto bit = static_cast<uint8_t>(0x80 >> (index % 8));
            bet->delta[index / 8] = static_cast<uint8_t>(delta ? bet->delta[index / 8] | bit
                                                               : bet->delta[index / 8] & ~bit);
        }
        return;
    }
    context->blockEntries.SetDeltaFlag(index, delta);
}

bool GetEntryVerifyPending(ArchiveContext* context, uint32_t index) {
    if (BetTable* bet = ColumnsOf(context))
        return BetGetVerifyPending(bet, index);
    // Here an index out of range answers false instead of reading past the entries.
    return index < context->blockEntries.size() &&
           context->blockEntries.record(index).verifyPending != 0;
}

// A null name gives the key of an empty one, and names alike in their first 259 characters share a
// key. Setting the low six bits means the key is never 0, but hashes that differ only there
// coincide.
uint64_t SignatureKey(const char* name) {
    char lowered[260];
    size_t length = 0;
    if (name != nullptr) {
        // The cast to unsigned char is needed because `tolower` is undefined for negative values
        // other than EOF.
        for (; length < 259 && name[length] != '\0'; ++length)
            lowered[length] =
                static_cast<char>(std::tolower(static_cast<unsigned char>(name[length])));
    }
    uint32_t first = 2;
    uint32_t second = 1;
    Hash::HashLittle2(lowered, length, &first, &second);
    return static_cast<uint64_t>(first) | static_cast<uint64_t>(second) << 32 | 0x3F;
}

bool SetSignatureEntry(Util::NameHashTable* map, const char* name, const uint8_t* value) {
    // The table grows to twice its size (at least 8) before it would be three quarters full.
    Util::NameHashTable::Slot* slot = map->Insert(SignatureKey(name));
    if (slot == nullptr)
        return false;
    // The 16-byte value is split into two 8-byte halves, which GetSignatureEntry joins in the same
    // order. The slot is used at once, as a later insertion may grow the table and move it.
    std::memcpy(&slot->first, value, 8);
    std::memcpy(&slot->second, value + 8, 8);
    return true;
}

bool GetSignatureEntry(Util::NameHashTable* map, const char* name, uint8_t* out) {
    // A cleared map has no slot array, so an empty one is answered before Find is called. `out` is
    // written only on success.
    if (out == nullptr || map->used == 0)
        return false;
    const Util::NameHashTable::Slot* slot = map->Find(SignatureKey(name));
    if (slot == nullptr)
        return false;
    std::memcpy(out, &slot->first, 8);
    std::memcpy(out + 8, &slot->second, 8);
    return true;
}

bool RemoveSignatureEntry(Util::NameHashTable* map, const char* name) {
    return map->Remove(SignatureKey(name), nullptr, nullptr);
}

// Leaves a null array and zero counts, so clearing twice is harmless: the loop is skipped and
// `free` accepts null. Slot pointers obtained earlier are invalid afterwards.
void ClearSignatureMap(Util::NameHashTable* map) {
    for (int32_t i = 0; map->slots != nullptr && i < map->size; ++i)
        map->slots[i] = Util::NameHashTable::Slot{};
    std::free(map->slots);
    map->slots = nullptr;
    map->size = 0;
    map->used = 0;
}

}  // namespace Corvalen::Kovex
