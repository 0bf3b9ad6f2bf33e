/*
 * Converts the archive's fixed records between little-endian bytes and structs, field by field at
 * explicit offsets, so struct padding and host byte order play no part. Reading a header also
 * checks its magic and size and, for versions before 3, works out the table sizes that those
 * headers do not store. Writing a header picks its length from the version and, for the longest
 * form, ends with an MD5 that HeaderMD5Matches can check later. The functions keep no state, and
 * callers supply buffers large enough for what is read or written.
 */
#include "archive/format/layout.h"

#include <algorithm>
#include <cstring>

#include "core/hash/md5.h"

namespace Corvalen::Kovex {

// The length test stands before the magic is loaded, so a short buffer is never read. On false,
// `out` is left as it was.
bool ReadUserDataHeader(const uint8_t* bytes, size_t available, UserDataHeader* out) {
    if (bytes == nullptr || available < kUserDataHeaderSize || LoadLE32(bytes) != kUserDataMagic)
        return false;
    out->magic = kUserDataMagic;
    out->userDataSize = LoadLE32(bytes + 4);
    out->headerOffset = LoadLE32(bytes + 8);
    return true;
}

void WriteUserDataHeader(const UserDataHeader& header, uint8_t* out) {
    StoreLE32(out, header.magic);
    StoreLE32(out + 4, header.userDataSize);
    StoreLE32(out + 8, header.headerOffset);
}

// WriteArchiveHeader stores this size and uses it to decide which groups of fields to write.
uint32_t HeaderSizeForVersion(uint16_t version) {
    switch (version) {
        case 0:
            return 32;
        case 1:
            return 44;
        case 3:
            return 208;
        default:
            return 68;
    }
}

namespace {

// Version 2 may come with either the 44-byte or the 68-byte header. From version 3 on a longer
// header is accepted too, but ReadArchiveHeader reads only its first 208 bytes.
bool HeaderSizeAllowed(uint16_t version, uint32_t size) {
    switch (version) {
        case 0:
            return size == 32;
        case 1:
            return size == 44;
        case 2:
            return size == 44 || size == 68;
        default:
            return size >= 208;
    }
}

}  // namespace

// No length is passed, so the caller must make sure that `b` holds the whole header: 208 bytes
// from version 3 on. The fields gather in a local, and `out` changes only on success.
bool ReadArchiveHeader(const uint8_t* b, ArchiveHeader* out) {
    ArchiveHeader h{};
    h.magic = LoadLE32(b);
    h.headerSize = LoadLE32(b + 4);
    h.archiveSize32 = LoadLE32(b + 8);
    h.version = LoadLE16(b + 12);
    if (h.magic != kArchiveMagic || !HeaderSizeAllowed(h.version, h.headerSize))
        return false;
    h.sectorShift = LoadLE16(b + 14);
    h.hashTablePositionLow = LoadLE32(b + 16);
    h.blockTablePositionLow = LoadLE32(b + 20);
    h.hashCount = LoadLE32(b + 24);
    h.blockCount = LoadLE32(b + 28);
    // A version-0 header ends at byte 32. Its high position parts and hi-block position stay zero,
    // which leads to the branch without a hi-block table below.
    if (h.version >= 1) {
        h.hiBlockPosition = LoadLE64(b + 32);
        h.hashTablePositionHigh = LoadLE16(b + 40);
        h.blockTablePositionHigh = LoadLE16(b + 42);
    }
    if (h.version == 2)
        h.version = 1;  // its version-2 fields are not trusted
    // This must follow the version-2 downgrade, since a version-2 header may end at byte 44, where
    // these fields begin.
    if (h.version >= 3) {
        h.archiveSize = LoadLE64(b + 44);
        h.betPosition = LoadLE64(b + 52);
        h.hetPosition = LoadLE64(b + 60);
        h.hashTableSize = LoadLE64(b + 68);
        h.blockTableSize = LoadLE64(b + 76);
        h.hiBlockTableSize = LoadLE64(b + 84);
        h.hetTableSize = LoadLE64(b + 92);
        h.betTableSize = LoadLE64(b + 100);
        h.rawChunkSize = LoadLE32(b + 108);
        std::memcpy(h.blockTableMD5, b + 112, 16);
        std::memcpy(h.hashTableMD5, b + 128, 16);
        std::memcpy(h.hiBlockTableMD5, b + 144, 16);
        std::memcpy(h.betTableMD5, b + 160, 16);
        std::memcpy(h.hetTableMD5, b + 176, 16);
        std::memcpy(h.headerMD5, b + 192, 16);
    } else {
        // Wrapping arithmetic: the open's validation refuses every header whose tables are out
        // of order, so a wrapped value is never used.
        const uint64_t hashPosition = h.HashTablePosition();
        const uint64_t blockPosition = h.BlockTablePosition();
        const uint64_t blockBytes = 16 * static_cast<uint64_t>(h.blockCount);
        // The hash table is taken to run up to the block table, and the block table up to the
        // hi-block table when there is one.
        h.hashTableSize = blockPosition - hashPosition;
        if (h.hiBlockPosition != 0) {
            h.blockTableSize = h.hiBlockPosition - blockPosition;
            // The hi-block table has one 16-bit value per block entry, the upper part of its
            // position.
            h.hiBlockTableSize = 2 * static_cast<uint64_t>(h.blockCount);
            h.archiveSize = h.hiBlockPosition + h.hiBlockTableSize;
        } else {
            h.blockTableSize = blockBytes;
            // The smaller of the computed end and the stored size wins. With the block table at
            // 4096 and 10 entries the end is 4096 + 160 = 4256, unless archiveSize32 is less.
            h.archiveSize = std::min<uint64_t>(blockPosition + blockBytes, h.archiveSize32);
        }
    }
    *out = h;
    return true;
}

// `out` must have kArchiveHeaderRoom bytes, all of which are cleared first. The return value is
// how many of them make up the header. The stored size comes from the version; h.headerSize is not
// used.
uint32_t WriteArchiveHeader(const ArchiveHeader& h, uint8_t* out) {
    std::memset(out, 0, kArchiveHeaderRoom);
    const uint32_t size = HeaderSizeForVersion(h.version);
    StoreLE32(out, h.magic);
    StoreLE32(out + 4, size);
    StoreLE32(out + 8, h.archiveSize32);
    StoreLE16(out + 12, h.version);
    StoreLE16(out + 14, h.sectorShift);
    StoreLE32(out + 16, h.hashTablePositionLow);
    StoreLE32(out + 20, h.blockTablePositionLow);
    StoreLE32(out + 24, h.hashCount);
    StoreLE32(out + 28, h.blockCount);
    if (size >= 44) {
        StoreLE64(out + 32, h.hiBlockPosition);
        StoreLE16(out + 40, h.hashTablePositionHigh);
        StoreLE16(out + 42, h.blockTablePositionHigh);
    }
    if (size >= 68) {
        StoreLE64(out + 44, h.archiveSize);
        StoreLE64(out + 52, h.betPosition);
        StoreLE64(out + 60, h.hetPosition);
    }
    if (size >= 208) {
        StoreLE64(out + 68, h.hashTableSize);
        StoreLE64(out + 76, h.blockTableSize);
        StoreLE64(out + 84, h.hiBlockTableSize);
        StoreLE64(out + 92, h.hetTableSize);
        StoreLE64(out + 100, h.betTableSize);
        StoreLE32(out + 108, h.rawChunkSize);
        std::memcpy(out + 112, h.blockTableMD5, 16);
        std::memcpy(out + 128, h.hashTableMD5, 16);
        std::memcpy(out + 144, h.hiBlockTableMD5, 16);
        std::memcpy(out + 160, h.betTableMD5, 16);
        std::memcpy(out + 176, h.hetTableMD5, 16);
        // The digest comes last because it covers the fields before it. It is computed afresh, so
        // h.headerMD5 is ignored.
        Hash::MD5Buffer(out + 192, out, static_cast<int32_t>(kHeaderHashedBytes));
    }
    return size;
}

// The digest sits directly after the bytes it covers, so `headerBytes` must reach 16 bytes past
// kHeaderHashedBytes.
bool HeaderMD5Matches(const uint8_t* headerBytes) {
    uint8_t digest[Hash::kMD5DigestSize];
    Hash::MD5Buffer(digest, headerBytes, static_cast<int32_t>(kHeaderHashedBytes));
    return std::memcmp(digest, headerBytes + kHeaderHashedBytes, sizeof digest) == 0;
}

// The upper 16 bits go above the low 32: hiBlock 1 with positionLow 5 gives 0x100000005. The
// widening cast has to come before the shift, as a 16-bit value is promoted only to int. The
// result has at most 48 bits and is never negative.
BlockEntry WidenBlockEntry(const StoredBlockEntry& stored, uint16_t hiBlock) {
    BlockEntry entry{};
    entry.position =
        static_cast<int64_t>(static_cast<uint64_t>(hiBlock) << 32 | stored.positionLow);
    entry.storedSize = stored.storedSize;
    entry.fileSize = stored.fileSize;
    entry.flags = stored.flags;
    return entry;
}

// Only the length is checked here. Signature, version and data size are passed on as stored, for
// the caller to judge.
bool ReadExtendedTableFrame(const uint8_t* bytes, size_t available, ExtendedTableFrame* out) {
    if (bytes == nullptr || available < kExtendedTableFrameSize)
        return false;
    out->signature = LoadLE32(bytes);
    out->version = LoadLE32(bytes + 4);
    out->dataSize = LoadLE32(bytes + 8);
    return true;
}

void WriteExtendedTableFrame(const ExtendedTableFrame& frame, uint8_t* out) {
    StoreLE32(out, frame.signature);
    StoreLE32(out + 4, frame.version);
    StoreLE32(out + 8, frame.dataSize);
}

// One 16-byte MD5 for each chunk, the last of which may be short. For n = 10 and chunks of 4, 9 /
// 4 + 1 = 3 chunks, so 48 bytes; for n = 8, 7 / 4 + 1 = 2, so 32. Zero n needs its own case
// because n - 1 would wrap, and a zero chunk size means no MD5s.
uint64_t ChunkMD5Bytes(uint64_t n, uint32_t rawChunkSize) {
    if (n == 0 || rawChunkSize == 0)
        return 0;
    return ((n - 1) / rawChunkSize + 1) * 16;
}

uint64_t SizeWithChunkMD5s(uint64_t n, uint32_t rawChunkSize) {
    return n + ChunkMD5Bytes(n, rawChunkSize);
}

void ReadHashEntries(const uint8_t* bytes, uint32_t count, HashEntry* out) {
    for (uint32_t i = 0; i < count; ++i) {
        // With a 64-bit size_t the cast keeps the offset from wrapping at 2^28 entries, where 16 x
        // i no longer fits 32 bits.
        const uint8_t* p = bytes + 16 * static_cast<size_t>(i);
        out[i].nameA = LoadLE32(p);
        out[i].nameB = LoadLE32(p + 4);
        out[i].locale = LoadLE16(p + 8);
        out[i].platform = p[10];
        out[i].reserved = p[11];
        out[i].blockIndex = LoadLE32(p + 12);
    }
}

// The exact inverse of ReadHashEntries, so the offsets in the two must change together.
void WriteHashEntries(const HashEntry* entries, uint32_t count, uint8_t* out) {
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* p = out + 16 * static_cast<size_t>(i);
        StoreLE32(p, entries[i].nameA);
        StoreLE32(p + 4, entries[i].nameB);
        StoreLE16(p + 8, entries[i].locale);
        p[10] = entries[i].platform;
        p[11] = entries[i].reserved;
        StoreLE32(p + 12, entries[i].blockIndex);
    }
}

void ReadStoredBlockEntries(const uint8_t* bytes, uint32_t count, StoredBlockEntry* out) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = bytes + 16 * static_cast<size_t>(i);
        // The braces fill the members in the order they are declared, which therefore has to be
        // the stored order: position, stored size, file size, flags.
        out[i] = {LoadLE32(p), LoadLE32(p + 4), LoadLE32(p + 8), LoadLE32(p + 12)};
    }
}

// Only the low 32 bits of a position fit here; WidenBlockEntry joins them with the upper 16, which
// are kept apart.
void WriteStoredBlockEntries(const StoredBlockEntry* entries, uint32_t count, uint8_t* out) {
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* p = out + 16 * static_cast<size_t>(i);
        StoreLE32(p, entries[i].positionLow);
        StoreLE32(p + 4, entries[i].storedSize);
        StoreLE32(p + 8, entries[i].fileSize);
        StoreLE32(p + 12, entries[i].flags);
    }
}

}  // namespace Corvalen::Kovex
