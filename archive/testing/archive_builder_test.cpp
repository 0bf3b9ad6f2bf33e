// The builder's output read back with the format's own decoders, so tests that use it can trust
// where it put each byte.
#include "archive/testing/archive_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/format/name_hash.h"
#include "core/hash/md5.h"

namespace Corvalen::Kovex::testing {
namespace {

// Turns a header-relative position, as the format stores it, into a pointer into the host bytes.
// There is no range check, and the pointer is good only while `built` lives and its string is not
// resized.
const uint8_t* At(const BuiltArchive& built, uint64_t position) {
    return reinterpret_cast<const uint8_t*>(built.bytes.data() + built.headerOffset + position);
}

// Works on a copy because DecryptTable changes its buffer in place; `built` keeps the stored bytes
// for later checks. Each slot takes 16 bytes, and `enciphered` must match the builder's setting or
// the entries come out as noise.
std::vector<HashEntry> HashTable(const BuiltArchive& built, const ArchiveHeader& header,
                                 bool enciphered) {
    std::string bytes(reinterpret_cast<const char*>(At(built, header.HashTablePosition())),
                      16 * header.hashCount);
    if (enciphered)
        DecryptTable(bytes.data(), bytes.size(), kHashTableKey);
    std::vector<HashEntry> entries(header.hashCount);
    ReadHashEntries(reinterpret_cast<const uint8_t*>(bytes.data()), header.hashCount,
                    entries.data());
    return entries;
}

// Same steps as HashTable but with the block table's own key. The entries are in stored form,
// holding only the low 32 bits of a position; WidenBlockEntry adds the rest.
std::vector<StoredBlockEntry> BlockTable(const BuiltArchive& built, const ArchiveHeader& header,
                                         bool enciphered) {
    std::string bytes(reinterpret_cast<const char*>(At(built, header.BlockTablePosition())),
                      16 * header.blockCount);
    if (enciphered)
        DecryptTable(bytes.data(), bytes.size(), kBlockTableKey);
    std::vector<StoredBlockEntry> entries(header.blockCount);
    ReadStoredBlockEntries(reinterpret_cast<const uint8_t*>(bytes.data()), header.blockCount,
                           entries.data());
    return entries;
}

TEST(ArchiveBuilderTest, TablesDecodeToTheFilesAdded) {
    for (bool encipher : {true, false}) {
        SCOPED_TRACE(encipher ? "enciphered" : "plain");
        ArchiveFile localised;
        localised.name = "Data\\Text.txt";
        localised.data = "bonjour";
        localised.locale = 0x40C;
        localised.platform = 2;
        // Eight slots for two files leave room for the two-entry chain and an empty slot behind
        // it. A power of two also lets `& 7` wrap the slot numbers below.
        const BuiltArchive built = ArchiveBuilder()
                                       .SetEncipherTables(encipher)
                                       .SetHashCount(8)
                                       .AddFile("Data\\Text.txt", "hello")
                                       .AddFile(localised)
                                       .Build();
        ArchiveHeader header{};
        ASSERT_TRUE(ReadArchiveHeader(At(built, 0), &header));
        EXPECT_EQ(header.hashCount, 8u);
        EXPECT_EQ(header.blockCount, 2u);
        // Holds only because the header is at offset 0 and there is no trailer; otherwise the host
        // file would be longer than the archive.
        EXPECT_EQ(header.archiveSize, built.bytes.size());

        const std::vector<HashEntry> hashes = HashTable(built, header, encipher);
        // Spelled in lower case with a forward slash on purpose: the pair must equal that of
        // "Data\\Text.txt", so the name hash ignores both differences.
        const uint64_t pair = HashNamePair("data/text.txt");
        const uint32_t start = HashStartSlot("Data\\Text.txt", 8);
        // Same name twice: the second lands in the next slot of the chain.
        for (uint32_t i = 0; i < 2; ++i) {
            const HashEntry& entry = hashes[(start + i) & 7];
            EXPECT_EQ(entry.nameA, static_cast<uint32_t>(pair));
            EXPECT_EQ(entry.nameB, static_cast<uint32_t>(pair >> 32));
            EXPECT_EQ(entry.blockIndex, i);
        }
        EXPECT_EQ(hashes[(start + 1) & 7].locale, 0x40C);
        EXPECT_EQ(hashes[(start + 1) & 7].platform, 2);
        // An empty slot ends a probe, so the chain must stop right after its second entry.
        EXPECT_EQ(hashes[(start + 2) & 7].blockIndex, kHashSlotEmpty);

        const std::vector<StoredBlockEntry> blocks = BlockTable(built, header, encipher);
        EXPECT_EQ(blocks[0].positionLow, header.headerSize);
        EXPECT_EQ(blocks[0].storedSize, 5u);
        EXPECT_EQ(blocks[0].flags, kBlockExists);
        // "hello" is 5 bytes long and files are packed without padding, so the second one starts 5
        // bytes after the first.
        EXPECT_EQ(blocks[1].positionLow, header.headerSize + 5);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(At(built, blocks[1].positionLow)), 7),
                  "bonjour");
    }
}

TEST(ArchiveBuilderTest, PositionsHiBlockAndChunkMD5s) {
    ArchiveFile placed;
    placed.name = "placed";
    placed.data = "at 0x300";
    placed.position = 0x300;
    ArchiveFile far;
    far.name = "far";
    far.data = "never written";
    // Splits into a high part of 2 and a low part of 0x10, which the hi-block and block table
    // checks below look for separately.
    far.position = 0x2'0000'0010;  // bits 32-47 go to the hi-block table
    const BuiltArchive built =
        ArchiveBuilder().SetVersion(3).SetRawChunkSize(4).AddFile(placed).AddFile(far).Build();
    ArchiveHeader header{};
    ASSERT_TRUE(ReadArchiveHeader(At(built, 0), &header));
    EXPECT_TRUE(HeaderMD5Matches(At(built, 0)));
    EXPECT_EQ(header.rawChunkSize, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(At(built, 0x300)), 8), "at 0x300");
    // Two 4-byte chunks, each followed in order by its MD5.
    uint8_t digest[16];
    Hash::MD5Buffer(digest, "at 0", 4);
    // The 8 data bytes end at 0x308, where the first digest starts; 16 bytes on, at 0x318, comes
    // the second.
    EXPECT_EQ(std::memcmp(At(built, 0x308), digest, 16), 0);
    Hash::MD5Buffer(digest, "x300", 4);
    EXPECT_EQ(std::memcmp(At(built, 0x318), digest, 16), 0);

    ASSERT_NE(header.hiBlockPosition, 0u);
    // The table has one 16-bit value per block, in block order: 0 for `placed`, then 2 for `far`
    // at byte offset 2.
    EXPECT_EQ(LoadLE16(At(built, header.hiBlockPosition)), 0);
    EXPECT_EQ(LoadLE16(At(built, header.hiBlockPosition + 2)), 2);
    const std::vector<StoredBlockEntry> blocks = BlockTable(built, header, true);
    EXPECT_EQ(WidenBlockEntry(blocks[1], 2).position, 0x2'0000'0010);

    uint8_t md5[16];
    // The digest covers the table as stored, still enciphered, so it is taken from the built bytes
    // and not from the decoded entries. Two blocks of 16 bytes make 32.
    Hash::MD5Buffer(md5, At(built, header.BlockTablePosition()), 32);
    EXPECT_EQ(std::memcmp(md5, header.blockTableMD5, 16), 0);
    Hash::MD5Buffer(md5, At(built, header.HashTablePosition()),
                    static_cast<int32_t>(16 * header.hashCount));
    EXPECT_EQ(std::memcmp(md5, header.hashTableMD5, 16), 0);
}

TEST(ArchiveBuilderTest, UserDataAndPatches) {
    BuiltArchive built = ArchiveBuilder().SetUserData("12345", 0).AddFile("a", "a").Build();
    EXPECT_EQ(built.headerOffset, 512);
    UserDataHeader user{};
    // The user-data header takes 12 bytes, so its data begins at offset 12 of the host file.
    ASSERT_TRUE(
        ReadUserDataHeader(reinterpret_cast<const uint8_t*>(built.bytes.data()), 12, &user));
    EXPECT_EQ(user.userDataSize, 5u);
    EXPECT_EQ(user.headerOffset, 512u);
    EXPECT_EQ(built.bytes.substr(12, 5), "12345");

    BuiltArchive v3 = ArchiveBuilder().SetVersion(3).AddFile("a", "a").Build();
    // Changes the 32-bit field at header offset 24 and recomputes the header MD5, so the header
    // still passes its check.
    v3.PatchHeader(24, 16, 4);
    EXPECT_TRUE(HeaderMD5Matches(At(v3, 0)));
    EXPECT_EQ(LoadLE32(At(v3, 24)), 16u);
    // The value has to differ from the 16 just written: with the old MD5 kept, an unchanged field
    // would still match.
    v3.PatchHeader(24, 8, 4, /*keepMD5=*/true);
    EXPECT_FALSE(HeaderMD5Matches(At(v3, 0)));
}

}  // namespace
}  // namespace Corvalen::Kovex::testing
