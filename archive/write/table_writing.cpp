/*
 * Turns the tables an archive context holds in memory into bytes in the archive stream at the end
 * of a change. WriteArchiveChanges drives the run: it compacts the entries, creates the two
 * internal files through the ordinary file calls, appends the tables and stores the header last.
 * The steps share the header copy in the context: an appended table leaves its position, size and
 * MD5 there, and WriteArchiveHeader then stores them. WriteArchiveBlockTable is the shorter path,
 * which reuses the room the block tables already have.
 */
#include "archive/write/table_writing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/api/archive_enumerators.h"
#include "archive/api/archive_files.h"
#include "archive/codec/zcomp.h"
#include "archive/format/archive_tables.h"
#include "archive/format/het_bet.h"
#include "archive/format/name_hash.h"
#include "archive/io/io_layer.h"
#include "archive/write/archive_space.h"
#include "core/hash/md5.h"

namespace Corvalen::Kovex {
namespace {

using System_Kovex::IORequest;

constexpr uint32_t kInternalFileFlags = 0x200;  // ZComp units: the internal files are compressed
constexpr uint32_t kAttributesVersion = 100;

void Report(const char* message) {
    std::fputs(message, stderr);
}

// The table's bytes as they are stored: compressed when the archive asks for it (and it
// shrinks), then enciphered with `key`.
std::vector<uint8_t> StoredTable(const ArchiveContext* context, std::vector<uint8_t> plain,
                                 uint32_t key) {
    // Compression has to come before the cipher, since enciphered bytes hardly shrink. The output
    // buffer is as long as the input, so the result is at most `plain.size()` bytes; callers rely
    // on that when they reserve room for the plain size. When Compress returns false, the plain
    // bytes are enciphered as they are.
    if (context->compressTables && !plain.empty()) {
        std::vector<uint8_t> packed(plain.size());
        uint32_t length = static_cast<uint32_t>(packed.size());
        uint8_t flag = 0;
        const System_ZComp::CompressionMethod zlib{System_ZComp::kMethodZlib, 0};
        if (System_ZComp::Compress(packed.data(), &length, &flag, plain.data(),
                                   static_cast<uint32_t>(plain.size()), 1, &zlib)) {
            packed.resize(length);
            plain.swap(packed);
        }
    }
    EncryptTable(plain.data(), plain.size(), key);
    return plain;
}

// A table takes `size` bytes at the append position, and gives back what its stored bytes did
// not need when nothing came after it.
int64_t TakeTableSpace(ArchiveContext* context, int64_t size) {
    return AllocateArchiveSpace(context, size, false, true);
}

void GiveBackTableSpace(ArchiveContext* context, int64_t position, int64_t size, int64_t stored) {
    ShrinkArchiveSpace(context, position, size, stored, true);
}

// Drops entries that neither exist nor hold room and renumbers the rest; hash slots and names
// of entries that do not exist are let go.
void CompactBlockEntries(ArchiveContext* context) {
    // The caller must not hold entry numbers across this call: the hash slots and the name list
    // are translated here, anything else that refers to entries by number has to be rebuilt
    // afterwards.
    BlockTable& table = context->blockEntries;
    std::vector<bool> keep(table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        const BlockTable::Record& r = table.record(i);
        // An entry that no longer exists but has a stored size still describes room in the
        // archive, so it survives, although no slot or name may point to it afterwards.
        keep[i] = (r.flags & kBlockExists) != 0 || r.storedSize != 0;
    }
    const std::vector<uint32_t> remap = table.Keep(keep);
    context->header.blockCount = static_cast<uint32_t>(table.size());
    // Translates an old entry number to the new one and tells whether a file is behind it. It is
    // false for a number out of range, a dropped entry, and a kept entry that only holds room. The
    // flags are read at the new number because the table is already compacted.
    auto existing = [&](uint32_t old, uint32_t* now) {
        if (old >= remap.size() || remap[old] == BlockTable::kDropped)
            return false;
        *now = remap[old];
        return (table.record(*now).flags & kBlockExists) != 0;
    };
    for (HashEntry& slot : context->hashEntries) {
        // The two highest values, 0xFFFFFFFE and 0xFFFFFFFF, are markers and not entry numbers, so
        // they stay as they are.
        if (slot.blockIndex > 0xFFFFFFFD)
            continue;
        uint32_t now = 0;
        // The slot is marked deleted and not empty, so that a lookup probing past it still reaches
        // the entries stored behind it.
        slot.blockIndex = existing(slot.blockIndex, &now) ? now : kHashSlotDeleted;
    }
    auto& names = context->nameList;
    // Going from the back makes the removal below work: the name moved into the gap comes from a
    // higher index and has already been translated, so it is not translated twice.
    for (size_t i = names.size(); i-- > 0;) {
        if (names[i].blockIndex == 0xFFFFFFFF)
            continue;
        uint32_t now = 0;
        if (existing(names[i].blockIndex, &now)) {
            names[i].blockIndex = now;
        } else {
            names[i] = names.back();
            names.pop_back();
        }
    }
}

bool WriteListFile(ArchiveContext* context, std::string* text) {
    // The 32 bytes a name are only a guess to save reallocations; longer names still fit. The text
    // is handed back because WriteArchiveChanges builds the HET table from the same names.
    text->reserve(context->nameList.size() * 32);
    for (const NameListEntry& entry : context->nameList) {
        if (entry.blockIndex == 0xFFFFFFFF || entry.name == nullptr)
            continue;
        *text += entry.name;
        *text += "\r\n";
    }
    HZFILE file = nullptr;
    if (!ZFileCreateFile(context->handle, kListFileName, static_cast<uint32_t>(text->size()),
                         kInternalFileFlags, &file)) {
        Report("*** WriteArchiveChanges: creating listfile failed\n");
        return false;
    }
    // An archive without known names gets an empty list file, for which no write is made.
    bool written =
        text->empty() || ZFileWriteFile(file, text->data(), static_cast<uint32_t>(text->size()));
    // The close stands first in the expression so that it runs even after a failed write;
    // otherwise the file handle would stay open.
    written = ZFileCloseFile(file) && written;
    if (!written)
        Report("*** WriteArchiveChanges: writing listfile failed\n");
    return written;
}

// Appends the low `width` bytes of the value, least significant first: 100 with width 4 gives 64
// 00 00 00 in hexadecimal.
void PutLE(std::string* out, uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        out->push_back(static_cast<char>(value >> (8 * i)));
}

bool WriteAttributeFile(ArchiveContext* context) {
    // The count is taken after the list file was created, so the rows cover its entry too.
    const uint32_t n = static_cast<uint32_t>(context->blockEntries.size());
    const uint32_t entries = n + 1;  // the attributes file's own entry stays 0
    std::string crcs;
    std::string times;
    std::string md5s;
    std::string deltas((n + 7) / 8, '\0');
    uint32_t flags = 0;
    static const uint8_t kZero[16] = {};
    for (uint32_t i = 0; i < entries; ++i) {
        BlockEntry entry{};
        if (i < n)
            GetBlockEntry(&entry, context, i);
        PutLE(&crcs, entry.crc32, 4);
        PutLE(&times, entry.fileTime, 8);
        md5s.append(reinterpret_cast<const char*>(entry.md5), 16);
        // A flag is raised as soon as one entry has a value other than zero of that kind. An array
        // whose flag stays off is left out of the file altogether.
        flags |= entry.crc32 != 0 ? kAttributeCRC32 : 0;
        flags |= entry.fileTime != 0 ? kAttributeTime : 0;
        flags |= std::memcmp(entry.md5, kZero, 16) != 0 ? kAttributeMD5 : 0;
        if (i < n && entry.deltaFlag) {
            flags |= kAttributeDelta;
            // The bits run from the most significant down: entry 10 sets 0x80 >> 2 = 0x20 in byte
            // 1.
            deltas[i / 8] = static_cast<char>(deltas[i / 8] | (0x80 >> (i % 8)));
        }
    }
    // With nothing to record no file is created, and that counts as success.
    if (flags == 0)
        return true;
    // The room includes arrays that may be left out below, so it is an upper bound. For 10 entries
    // there are 11 rows of 4 + 8 + 16 bytes, 2 bytes of delta bits and the 8-byte head: 318 in
    // all.
    const uint64_t room = 8 + crcs.size() + times.size() + md5s.size() + deltas.size();
    HZFILE file = nullptr;
    if (room > 0xFFFFFFFFull ||
        !ZFileCreateFile(context->handle, kAttributesFileName, static_cast<uint32_t>(room),
                         kInternalFileFlags, &file)) {
        Report("*** WriteAttributeFile: creating attributes file failed\n");
        return false;
    }
    std::string head;
    PutLE(&head, kAttributesVersion, 4);
    PutLE(&head, flags, 4);
    struct Part {
        uint32_t flag;
        const std::string* bytes;
        const char* failure;
    };
    // The order here is the order in the file. Flag 0 marks the head, which is written whatever
    // the flags are; the flags inside it tell a reader which arrays follow.
    const Part parts[] = {
        {0, &head, "*** WriteAttributeFile: writing attributes file header failed\n"},
        {kAttributeCRC32, &crcs,
         "*** WriteAttributeFile: writing attributes file CRC block failed\n"},
        {kAttributeTime, &times,
         "*** WriteAttributeFile: writing attributes file time block failed\n"},
        {kAttributeMD5, &md5s,
         "*** WriteAttributeFile: writing attributes file MD5 block failed\n"},
        {kAttributeDelta, &deltas,
         "*** WriteAttributeFile: writing attributes file deltaFlag block failed\n"},
    };
    bool written = true;
    for (const Part& part : parts) {
        if (part.flag != 0 && !(flags & part.flag))
            continue;
        if (!ZFileWriteFile(file, part.bytes->data(), static_cast<uint32_t>(part.bytes->size()))) {
            Report(part.failure);
            written = false;
            break;
        }
    }
    // The close runs in any case, but its failure is reported only when no part has failed before,
    // so one failure gives one message.
    if (!ZFileCloseFile(file) && written) {
        Report("*** WriteAttributeFile: writing attributes file header failed\n");
        written = false;
    }
    return written;
}

}  // namespace

uint32_t HashSlotsForBlocks(uint32_t blocks) {
    // The formula alone would double the table in the upper part of this range: 0xC001 blocks ask
    // for at least 65537 slots, which would give 131072.
    if (blocks >= 0x8000 && blocks < 0x10000)
        return 65536;
    // The product is formed in 64 bits so that a large count cannot overflow. With 8 blocks the
    // least is 32 / 3 = 10, which gives 16 slots.
    const uint64_t least = static_cast<uint64_t>(blocks) * 4 / 3;
    uint64_t slots = 4;
    while (slots < least)
        slots *= 2;
    return static_cast<uint32_t>(std::min<uint64_t>(slots, kMaxTableEntries));
}

uint16_t SectorShiftOf(uint32_t sectorSize) {
    uint16_t shift = 0;
    // 4096 gives 8 units and a shift of 3; sizes below 1024 give 0.
    for (uint32_t units = sectorSize / 512; units > 1; units /= 2)
        ++shift;
    return shift;
}

bool WriteFileAt(HZFILE file, const void* buffer, int64_t position, uint32_t length) {
    IORequest request{};
    request.op = System_Kovex::IO_OP_WRITE;
    request.file = System_Kovex::RecordOf(file);
    request.buffer = const_cast<void*>(buffer);
    request.offset = position;
    request.count = length;
    // A handle without a file record makes the write fail before any operation is run.
    return request.file != nullptr && System_Kovex::RunFileOperation(&request);
}

bool WriteChunkMD5s(HZFILE stream, const uint8_t* buffer, int64_t position, uint32_t length,
                    uint32_t chunkSize) {
    if (length == 0 || chunkSize == 0)
        return true;
    // Rounds up without overflowing: 10000 bytes in chunks of 4096 make 9999 / 4096 + 1 = 3
    // chunks, the last of 1808 bytes, and 48 bytes of digests.
    const uint32_t chunks = (length - 1) / chunkSize + 1;
    std::vector<uint8_t> digests(16 * static_cast<size_t>(chunks));
    for (uint32_t i = 0; i < chunks; ++i) {
        const uint32_t start = i * chunkSize;
        const uint32_t count = std::min(chunkSize, length - start);
        Hash::MD5Buffer(digests.data() + 16 * static_cast<size_t>(i), buffer + start,
                        static_cast<int32_t>(count));
    }
    return WriteFileAt(stream, digests.data(), position, static_cast<uint32_t>(digests.size()));
}

void ResetTablePositions(ArchiveContext* context) {
    // The archive's end is an offset in the host file, while the header counts from the archive's
    // start: an end of 0x1200 with the header at 0x200 gives 0x1000.
    const auto end = static_cast<uint64_t>(context->archiveEnd - context->headerOffset);
    ArchiveHeader& h = context->header;
    h.archiveSize = end;
    h.hashTablePositionLow = static_cast<uint32_t>(end);
    h.blockTablePositionLow = static_cast<uint32_t>(end);
    h.hashTablePositionHigh = 0;
    h.blockTablePositionHigh = 0;
    h.hiBlockPosition = 0;
}

bool WriteHashTable(ArchiveContext* context) {
    const auto slots = static_cast<uint32_t>(context->hashEntries.size());
    const int64_t size = 16 * int64_t{slots};
    // Room is taken for the uncompressed size, the most the stored bytes can need; what
    // compression saved is returned after the write.
    const int64_t position = TakeTableSpace(context, size);
    std::vector<uint8_t> plain(static_cast<size_t>(size));
    WriteHashEntries(context->hashEntries.data(), slots, plain.data());
    const std::vector<uint8_t> stored = StoredTable(context, std::move(plain), kHashTableKey);
    if (!WriteFileAt(context->stream, stored.data(), position,
                     static_cast<uint32_t>(stored.size()))) {
        Report("*** WriteArchiveChanges: writing hash table failed\n");
        return false;
    }
    ArchiveHeader& h = context->header;
    // The MD5 covers the bytes as stored, compressed and enciphered. The header copy is touched
    // only after the write succeeded.
    Hash::MD5Buffer(h.hashTableMD5, stored.data(), static_cast<int32_t>(stored.size()));
    GiveBackTableSpace(context, position, size, static_cast<int64_t>(stored.size()));
    h.hashTablePositionLow = static_cast<uint32_t>(position);
    // Positions have 48 bits, split in two: 0x123456789 becomes low 0x23456789 and high 1.
    h.hashTablePositionHigh = static_cast<uint16_t>(position >> 32);
    h.hashCount = slots;
    h.hashTableSize = stored.size();
    return true;
}

bool WriteBlockTable(ArchiveContext* context, bool* needsHiBlock, bool append) {
    const auto count = static_cast<uint32_t>(context->blockEntries.size());
    const int64_t size = 16 * int64_t{count};
    ArchiveHeader& h = context->header;
    *needsHiBlock = false;
    std::vector<StoredBlockEntry> entries(count);
    for (uint32_t i = 0; i < count; ++i) {
        const BlockTable::Record& r = context->blockEntries.record(i);
        // A negative position is stored as 0. The entry keeps only the low 32 bits; the rest goes
        // into the hi-block table.
        const auto position = static_cast<uint64_t>(std::max<int64_t>(0, r.position));
        if (position > 0xFFFFFFFFull)
            *needsHiBlock = true;
        entries[i] = {static_cast<uint32_t>(position), r.storedSize, r.fileSize, r.flags};
    }
    std::vector<uint8_t> plain(static_cast<size_t>(size));
    WriteStoredBlockEntries(entries.data(), count, plain.data());
    const std::vector<uint8_t> stored = StoredTable(context, std::move(plain), kBlockTableKey);
    const auto length = static_cast<int64_t>(stored.size());
    int64_t position = static_cast<int64_t>(h.BlockTablePosition());
    if (append) {
        position = TakeTableSpace(context, size);
    } else if (static_cast<int64_t>(h.blockTableSize) < length) {
        return false;  // the room the table had is too small
    }
    if (!WriteFileAt(context->stream, stored.data(), position, static_cast<uint32_t>(length))) {
        Report("*** WriteArchiveChanges: writing block table failed\n");
        return false;
    }
    if (append) {
        Hash::MD5Buffer(h.blockTableMD5, stored.data(), static_cast<int32_t>(length));
        GiveBackTableSpace(context, position, size, length);
        h.blockTablePositionLow = static_cast<uint32_t>(position);
        h.blockTablePositionHigh = static_cast<uint16_t>(position >> 32);
        h.blockCount = count;
        h.blockTableSize = static_cast<uint64_t>(length);
        h.archiveSize =
            (static_cast<uint64_t>(position) & 0xFFFFFFFFFFFFull) + static_cast<uint64_t>(length);
        // Clears any earlier hi-block table from the header copy. WriteHiBlockTable sets these
        // fields again, so it has to run after this.
        h.hiBlockPosition = 0;
        h.hiBlockTableSize = 0;
    }
    if (*needsHiBlock && h.version == 0) {
        Report("*** WriteBlockTable: archive is unable to support 64 bit offsets\n");
        return false;
    }
    return true;
}

bool WriteHiBlockTable(ArchiveContext* context, bool append) {
    const auto count = static_cast<uint32_t>(context->blockEntries.size());
    const int64_t size = 2 * int64_t{count};
    ArchiveHeader& h = context->header;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    for (uint32_t i = 0; i < count; ++i) {
        const auto position =
            static_cast<uint64_t>(std::max<int64_t>(0, context->blockEntries.record(i).position));
        // Holds bits 32 to 47 of each position, so 0x180000000 stores 1. Unlike the other tables,
        // this one is neither compressed nor enciphered.
        StoreLE16(bytes.data() + 2 * static_cast<size_t>(i), static_cast<uint16_t>(position >> 32));
    }
    int64_t position = static_cast<int64_t>(h.hiBlockPosition);
    if (append)
        position = TakeTableSpace(context, size);
    else if (position == 0 || static_cast<int64_t>(h.hiBlockTableSize) < size)
        return false;
    if (!WriteFileAt(context->stream, bytes.data(), position, static_cast<uint32_t>(size))) {
        Report("*** WriteArchiveChanges: writing extended block table failed\n");
        return false;
    }
    if (append) {
        Hash::MD5Buffer(h.hiBlockTableMD5, bytes.data(), static_cast<int32_t>(size));
        h.hiBlockPosition = static_cast<uint64_t>(position);
        h.hiBlockTableSize = static_cast<uint64_t>(size);
        // The table now ends the archive, so the size WriteBlockTable had set is extended over it.
        h.archiveSize = static_cast<uint64_t>(position + size);
    }
    return true;
}

bool WriteArchiveBlockTable(ArchiveContext* context) {
    bool needsHiBlock = false;
    if (!WriteBlockTable(context, &needsHiBlock, false))
        return false;
    if (needsHiBlock && !WriteHiBlockTable(context, false))
        return false;
    IORequest request{};
    request.op = System_Kovex::IO_OP_FLUSH;
    request.file = System_Kovex::RecordOf(context->stream);
    if (request.file == nullptr || !System_Kovex::RunFileOperation(&request)) {
        Report("*** WriteArchiveBlockTable: flushing archive failed\n");
        return false;
    }
    return true;
}

bool WriteArchiveHeader(ArchiveContext* context) {
    ArchiveHeader& h = context->header;
    h.magic = kArchiveMagic;
    h.headerSize = HeaderSizeForVersion(h.version);
    h.archiveSize32 = static_cast<uint32_t>(h.archiveSize);
    h.sectorShift = SectorShiftOf(context->sectorSize);
    uint8_t bytes[kArchiveHeaderRoom];
    const uint32_t size = Kovex::WriteArchiveHeader(h, bytes);
    // Only the full-length header carries an MD5; it is copied back so that the header in memory
    // matches the stored one.
    if (size >= kArchiveHeaderRoom)
        std::memcpy(h.headerMD5, bytes + kHeaderHashedBytes, 16);
    return WriteFileAt(context->stream, bytes, 0, size);
}

bool WriteArchiveChanges(ArchiveContext* context) {
    context->locale = 0;
    context->platform = 0;
    context->checksumFlags = 1;  // the internal files get a CRC32 only
    CompactBlockEntries(context);
    RebuildFreeSpaceMap(context);
    // Sorting comes after compaction, which fills gaps with the last name and so disturbs the
    // order.
    SortNameList(&context->nameList);

    std::string listText;
    bool written = WriteListFile(context, &listText) && WriteAttributeFile(context);
    if (written && context->nameListComplete) {
        // Counted now because the internal files have taken their entries. A table that already
        // has the right size is not rebuilt.
        const auto slots = HashSlotsForBlocks(static_cast<uint32_t>(context->blockEntries.size()));
        if (slots != context->hashEntries.size() && !RehashTable(context, slots))
            written = false;
    }
    if (written && context->header.version > 1 && !listText.empty()) {
        BuildBetForArchive(context, false);
        BuildHetForArchive(context, listText.data(), static_cast<uint32_t>(listText.size()), false);
        if (context->het != nullptr && !WriteHetTable(context))
            written = false;
        if (written && context->bet != nullptr && !WriteBetTable(context))
            written = false;
    }
    if (written)
        written = WriteHashTable(context);
    if (written) {
        bool needsHiBlock = false;
        written = WriteBlockTable(context, &needsHiBlock, true) &&
                  (!needsHiBlock || WriteHiBlockTable(context, true));
    }
    // The header can only be written now, as it holds the positions, sizes and MD5s the table
    // writers have just set.
    if (written && !WriteArchiveHeader(context)) {
        Report("*** WriteArchiveChanges: writing archive header failed\n");
        written = false;
    }
    if (written && context->setSizeAtClose) {
        IORequest request{};
        request.op = System_Kovex::IO_OP_SET_SIZE;
        request.file = System_Kovex::RecordOf(context->stream);
        // The host file is never set shorter than the minimum the context asks for, even when the
        // archive itself ends earlier.
        request.offset = std::max<int64_t>(static_cast<int64_t>(context->header.archiveSize),
                                           context->minimumSizeAtClose);
        written = System_Kovex::RunFileOperation(&request);
    }
    if (written) {
        IORequest request{};
        request.op = System_Kovex::IO_OP_FLUSH;
        request.file = System_Kovex::RecordOf(context->stream);
        if (!System_Kovex::RunFileOperation(&request)) {
            Report("*** WriteArchiveChanges: flushing archive failed\n");
            written = false;
        }
    }
    if (context->nameListUserCount > 1)
        Report("*** WriteArchiveChanges: listfile was Acquired more than Released\n");
    context->nameListUserCount = 0;
    context->nameList.clear();
    context->nameListComplete = false;
    return written;
}

}  // namespace Corvalen::Kovex
