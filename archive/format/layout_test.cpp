/*
 * Checks the archive's byte readers and writers against bytes placed by hand and sizes worked out
 * by hand. Header tests start from HeaderBytes, overwrite single offsets and decode the result, so
 * the derived sizes they expect depend on the positions and counts set there. The other structures
 * are mostly encoded, compared with fixed bytes or offsets, and decoded again, which keeps a
 * reader and writer from agreeing on the wrong layout. Each test builds its own data on the stack,
 * so the tests share no state and can run in any order.
 */
#include "archive/format/layout.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/hash/md5.h"

namespace Corvalen::Kovex {
namespace {

// 208 header bytes with the given version and size field and a hash table at 0x100, a block
// table of 3 entries at 0x140 and a 32-bit archive size of 0x1000.
struct HeaderBytes {
    // The rest stays zero, so the fields of later versions read as 0 unless a test stores
    // something there.
    uint8_t bytes[kArchiveHeaderRoom] = {};

    HeaderBytes(uint16_t version, uint32_t size) {
        StoreLE32(bytes, kArchiveMagic);
        StoreLE32(bytes + 4, size);
        StoreLE32(bytes + 8, 0x1000);
        StoreLE16(bytes + 12, version);
        StoreLE16(bytes + 14, 3);
        // The tables touch: 4 hash entries of 16 bytes take 0x40 bytes, so 0x100 + 0x40 is the
        // block table's 0x140. The 3 block entries take 48 bytes and end at 0x170, well below the
        // 32-bit size of 0x1000. The expected sizes in the tests below follow from these numbers.
        StoreLE32(bytes + 16, 0x100);
        StoreLE32(bytes + 20, 0x140);
        StoreLE32(bytes + 24, 4);
        StoreLE32(bytes + 28, 3);
    }
};

TEST(ArchiveHeaderTest, VersionAndSizeRules) {
    struct Case {
        const char* name;
        uint16_t version;
        uint32_t size;
        bool accepted;
        // Compared only for accepted rows; the 0 in refused rows is a filler.
        uint16_t versionRead;
    };
    const Case cases[] = {
        {"version 0, 32 bytes", 0, 32, true, 0},
        {"version 0, 44 bytes", 0, 44, false, 0},
        {"version 1, 44 bytes", 1, 44, true, 1},
        {"version 1, 32 bytes", 1, 32, false, 0},
        {"version 2, 44 bytes reads as 1", 2, 44, true, 1},
        {"version 2, 68 bytes reads as 1", 2, 68, true, 1},
        {"version 2, 208 bytes", 2, 208, false, 0},
        {"version 3, 208 bytes", 3, 208, true, 3},
        {"version 3, 207 bytes is no header", 3, 207, false, 0},
        {"version 3, 300 bytes", 3, 300, true, 3},
        {"version 4, 208 bytes", 4, 208, true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderBytes h(c.version, c.size);
        // Zeroed so that reading the version below stays defined even if an expected acceptance
        // fails, since EXPECT_EQ does not stop the test.
        ArchiveHeader header{};
        EXPECT_EQ(ReadArchiveHeader(h.bytes, &header), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(header.version, c.versionRead);
        }
    }
}

TEST(ArchiveHeaderTest, WrongMagicIsNoHeader) {
    HeaderBytes h(1, 44);
    // Byte 3 is the last character of the magic, so this one byte is all that separates the two
    // kinds of header.
    h.bytes[3] = 0x1B;  // the user-data magic
    ArchiveHeader header{};
    EXPECT_FALSE(ReadArchiveHeader(h.bytes, &header));
}

TEST(ArchiveHeaderTest, VersionZeroIgnoresTheLaterFields) {
    HeaderBytes h(0, 32);
    // Offsets 32, 40 and 42 are where version 1 keeps the hi-block position and the two high
    // position parts. Nonzero values there show that the reader goes by the version and not by
    // what the bytes hold.
    StoreLE64(h.bytes + 32, 0x500);  // a hi-block position a version-0 header cannot have
    StoreLE16(h.bytes + 40, 7);
    StoreLE16(h.bytes + 42, 9);
    ArchiveHeader header{};
    ASSERT_TRUE(ReadArchiveHeader(h.bytes, &header));
    EXPECT_EQ(header.hiBlockPosition, 0u);
    EXPECT_EQ(header.hashTablePositionHigh, 0u);
    EXPECT_EQ(header.blockTablePositionHigh, 0u);
    EXPECT_EQ(header.rawChunkSize, 0u);
    // The distance between the tables: 0x140 - 0x100.
    EXPECT_EQ(header.hashTableSize, 0x40u);
    EXPECT_EQ(header.blockTableSize, 48u);
    EXPECT_EQ(header.archiveSize, 0x140u + 48u);  // the block table ends before 0x1000
}

TEST(ArchiveHeaderTest, DerivedFieldsOfVersionOne) {
    {
        SCOPED_TRACE("with a hi-block table");
        HeaderBytes h(1, 44);
        StoreLE64(h.bytes + 32, 0x200);
        ArchiveHeader header{};
        ASSERT_TRUE(ReadArchiveHeader(h.bytes, &header));
        // With a hi-block table the block table's size is a distance, 0xC0, and not the 48 bytes
        // its 3 entries need.
        EXPECT_EQ(header.blockTableSize, 0x200u - 0x140u);
        // One 16-bit value for each of the 3 block entries; the archive then ends at 0x200 + 6.
        EXPECT_EQ(header.hiBlockTableSize, 6u);
        EXPECT_EQ(header.archiveSize, 0x206u);
    }
    {
        SCOPED_TRACE("without, the 32-bit size is smaller");
        HeaderBytes h(1, 44);
        // 0x150 lies inside the block table, which ends at 0x170, so the smaller value wins for
        // the archive size while the table keeps its full 48 bytes.
        StoreLE32(h.bytes + 8, 0x150);
        ArchiveHeader header{};
        ASSERT_TRUE(ReadArchiveHeader(h.bytes, &header));
        EXPECT_EQ(header.blockTableSize, 48u);
        EXPECT_EQ(header.archiveSize, 0x150u);
    }
    {
        SCOPED_TRACE("64-bit positions");
        HeaderBytes h(1, 44);
        // Both high parts are 1, so the tables move up by 4 GiB together and their distance stays
        // 0x40.
        StoreLE16(h.bytes + 40, 1);
        StoreLE16(h.bytes + 42, 1);
        ArchiveHeader header{};
        ASSERT_TRUE(ReadArchiveHeader(h.bytes, &header));
        EXPECT_EQ(header.HashTablePosition(), 0x1'0000'0100u);
        EXPECT_EQ(header.BlockTablePosition(), 0x1'0000'0140u);
        EXPECT_EQ(header.hashTableSize, 0x40u);
    }
}

TEST(ArchiveHeaderTest, VersionTwoFieldsAreIgnored) {
    HeaderBytes h(2, 68);
    StoreLE64(h.bytes + 44, 0xDEAD);  // a 64-bit archive size that is not trusted
    ArchiveHeader header{};
    ASSERT_TRUE(ReadArchiveHeader(h.bytes, &header));
    EXPECT_EQ(header.version, 1);
    // Derived as for version 1: the smaller of 0x170 and 0x1000.
    EXPECT_EQ(header.archiveSize, 0x140u + 48u);
}

TEST(ArchiveHeaderTest, WriteThenReadEveryVersion) {
    for (uint16_t version : {0, 1, 2, 3}) {
        SCOPED_TRACE(version);
        ArchiveHeader written{};
        written.magic = kArchiveMagic;
        written.version = version;
        written.archiveSize32 = 0x4000;
        written.sectorShift = 3;
        written.hashTablePositionLow = 0x1000;
        // Laid out without gaps: 16 hash entries end at 0x1100, and 2 block entries end at 0x1120,
        // the archive size.
        written.blockTablePositionLow = 0x1100;
        written.hashCount = 16;
        written.blockCount = 2;
        written.archiveSize = 0x1120;
        written.hashTableSize = 0x100;
        written.blockTableSize = 0x20;
        written.rawChunkSize = 4096;
        written.hashTableMD5[0] = 0xAB;
        // Left uninitialised on purpose: the writer zero-fills all 208 bytes first, which the
        // reader relies on for the shorter versions.
        uint8_t bytes[kArchiveHeaderRoom];
        const uint32_t size = WriteArchiveHeader(written, bytes);
        EXPECT_EQ(size, HeaderSizeForVersion(version));
        EXPECT_EQ(LoadLE32(bytes + 4), size);
        ArchiveHeader read{};
        ASSERT_TRUE(ReadArchiveHeader(bytes, &read));
        EXPECT_EQ(read.hashCount, 16u);
        EXPECT_EQ(read.BlockTablePosition(), 0x1100u);
        // Only version 3 stores these fields. The older versions get derived values on reading,
        // for example a raw chunk size of 0 in place of 4096.
        if (version == 3) {
            EXPECT_TRUE(HeaderMD5Matches(bytes));
            EXPECT_EQ(read.rawChunkSize, 4096u);
            EXPECT_EQ(read.hashTableMD5[0], 0xAB);
            EXPECT_EQ(read.archiveSize, 0x1120u);
        }
    }
    // Versions above 3 are written with the 68 bytes the writer knows, which is no longer a
    // header of their version: such archives are never opened for writing.
    ArchiveHeader v4{};
    v4.magic = kArchiveMagic;
    v4.version = 4;
    uint8_t bytes[kArchiveHeaderRoom];
    EXPECT_EQ(WriteArchiveHeader(v4, bytes), 68u);
    ArchiveHeader read{};
    EXPECT_FALSE(ReadArchiveHeader(bytes, &read));
}

TEST(ArchiveHeaderTest, HeaderMD5CoversTheFirst192Bytes) {
    HeaderBytes h(3, 208);
    // The digest goes right behind the bytes it covers, so storing it does not change its own
    // input.
    Hash::MD5Buffer(h.bytes + 192, h.bytes, 192);
    EXPECT_TRUE(HeaderMD5Matches(h.bytes));
    // Byte 191 is the last one covered, so a single flipped bit there pins the upper end of the
    // range.
    h.bytes[191] ^= 1;
    EXPECT_FALSE(HeaderMD5Matches(h.bytes));
}

TEST(ArchiveHeaderTest, SectorSize) {
    ArchiveHeader header{};
    header.sectorShift = 0;
    EXPECT_EQ(header.SectorSize(), 512u);
    header.sectorShift = 3;
    EXPECT_EQ(header.SectorSize(), 4096u);
    header.sectorShift = kMaxSectorShift;
    // 512 << 15 is 16 MiB, the largest sector a header may ask for.
    EXPECT_EQ(header.SectorSize(), 16u << 20);
}

TEST(UserDataHeaderTest, ReadAndWrite) {
    uint8_t bytes[kUserDataHeaderSize];
    WriteUserDataHeader(UserDataHeader{kUserDataMagic, 100, 1024}, bytes);
    EXPECT_EQ(std::memcmp(bytes, "ZQV\x1B", 4), 0);
    UserDataHeader header{};
    ASSERT_TRUE(ReadUserDataHeader(bytes, sizeof bytes, &header));
    EXPECT_EQ(header.userDataSize, 100u);
    EXPECT_EQ(header.headerOffset, 1024u);
    // The bytes are still a valid header here; only the length, one short of 12, makes the read
    // fail.
    EXPECT_FALSE(ReadUserDataHeader(bytes, 11, &header));
    bytes[3] = 0x1A;
    EXPECT_FALSE(ReadUserDataHeader(bytes, sizeof bytes, &header));
}

TEST(BlockEntryTest, HiBlockValueGivesBits32To47) {
    // Entry 5 of a version-1 archive: low position 0x10, hi-block value 0x0002.
    StoredBlockEntry stored[6] = {};
    // The entry sits last, at byte 80, behind five zero entries, so a wrong record stride would
    // not find it.
    stored[5] = {0x10, 100, 200, kBlockExists | 0x0200};
    uint8_t bytes[6 * 16];
    WriteStoredBlockEntries(stored, 6, bytes);
    StoredBlockEntry read[6];
    ReadStoredBlockEntries(bytes, 6, read);
    const BlockEntry entry = WidenBlockEntry(read[5], 0x0002);
    // 0x0002 moves up by 32 bits and joins the low word: 0x2'0000'0000 + 0x10.
    EXPECT_EQ(entry.position, 0x2'0000'0010);
    EXPECT_EQ(entry.storedSize, 100);
    EXPECT_EQ(entry.fileSize, 200);
    EXPECT_EQ(entry.flags, kBlockExists | 0x0200u);
    EXPECT_EQ(entry.crc32, 0u);
    EXPECT_EQ(entry.fileTime, 0u);
    EXPECT_EQ(entry.verifyPending, 0);
}

TEST(HashEntryTest, StoredFormRoundTrips) {
    const HashEntry entries[2] = {{1, 2, 0x409, 3, 0, 7},
                                  {0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, kHashSlotEmpty}};
    uint8_t bytes[32];
    WriteHashEntries(entries, 2, bytes);
    // Locale, platform and the reserved byte share the third word, at offsets 8, 10 and 11; the
    // block index follows at 12.
    EXPECT_EQ(LoadLE16(bytes + 8), 0x409);
    EXPECT_EQ(bytes[10], 3);
    EXPECT_EQ(LoadLE32(bytes + 12), 7u);
    HashEntry read[2];
    ReadHashEntries(bytes, 2, read);
    EXPECT_EQ(read[0].nameB, 2u);
    EXPECT_EQ(read[1].blockIndex, kHashSlotEmpty);
}

TEST(ChunkMD5Test, SizesFollowTheChunkSize) {
    struct Case {
        const char* name;
        uint64_t n;
        uint32_t chunk;
        uint64_t md5Bytes;
    };
    // A started chunk counts as a whole one: 9012 bytes are two full chunks and 820 bytes more, so
    // three MD5s of 16 bytes. A chunk size of 0 must give 0 and never reach a division.
    const Case cases[] = {
        {"12 + 4000 bytes in 4096-byte chunks", 12 + 4000, 4096, 16},
        {"12 + 9000 bytes in 4096-byte chunks", 12 + 9000, 4096, 48},
        {"exactly one chunk", 4096, 4096, 16},
        {"one byte over", 4097, 4096, 32},
        {"nothing stored", 0, 4096, 0},
        {"no chunk MD5s", 9000, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChunkMD5Bytes(c.n, c.chunk), c.md5Bytes);
        EXPECT_EQ(SizeWithChunkMD5s(c.n, c.chunk), c.n + c.md5Bytes);
    }
}

TEST(ExtendedTableFrameTest, ReadAndWrite) {
    uint8_t bytes[kExtendedTableFrameSize];
    WriteExtendedTableFrame(ExtendedTableFrame{kHetSignature, 1, 4000}, bytes);
    EXPECT_EQ(std::memcmp(bytes, "HET\x1A", 4), 0);
    ExtendedTableFrame frame{};
    ASSERT_TRUE(ReadExtendedTableFrame(bytes, sizeof bytes, &frame));
    EXPECT_EQ(frame.signature, kHetSignature);
    EXPECT_EQ(frame.dataSize, 4000u);
    // One byte short of the frame is refused, whatever the signature says.
    EXPECT_FALSE(ReadExtendedTableFrame(bytes, 11, &frame));
    EXPECT_EQ(kBetSignature, FourCC('B', 'E', 'T', '\x1A'));
}

}  // namespace
}  // namespace Corvalen::Kovex
