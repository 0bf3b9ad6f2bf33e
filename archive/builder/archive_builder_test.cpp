// The builder's output read back with the format's own decoders, so tests that use it can trust
// where it put each byte.
#include "archive/builder/archive_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/codec/dcl_decoder.h"
#include "archive/codec/zcomp.h"
#include "archive/format/name_hash.h"
#include "archive/testing/archive_test_util.h"
#include "core/hash/checksum.h"
#include "core/hash/md5.h"

namespace Corvalen::Kovex::testing {
namespace {

// Turns a header-relative position, the kind the tables and BuiltFile hold, into a pointer into
// the host bytes. Adding headerOffset keeps it right when user data pushes the header to 512. The
// position must lie inside `bytes`, and the pointer is good only while `built` lives unchanged.
const uint8_t* At(const BuiltArchive& built, uint64_t position) {
    return reinterpret_cast<const uint8_t*>(built.bytes.data() + built.headerOffset + position);
}

// Reads the whole hash table back. `enciphered` must match what the builder was given through
// SetEncipherTables, since nothing here detects it.
std::vector<HashEntry> HashTable(const BuiltArchive& built, const ArchiveHeader& header,
                                 bool enciphered) {
    // A copy, because DecryptTable works in place and the archive has to keep its stored bytes for
    // later checks. A slot takes 16 bytes, so 8 slots are 128 bytes.
    std::string bytes(reinterpret_cast<const char*>(At(built, header.HashTablePosition())),
                      16 * header.hashCount);
    if (enciphered)
        DecryptTable(bytes.data(), bytes.size(), kHashTableKey);
    std::vector<HashEntry> entries(header.hashCount);
    ReadHashEntries(reinterpret_cast<const uint8_t*>(bytes.data()), header.hashCount,
                    entries.data());
    return entries;
}

// Works as HashTable does, under the block table's own key. These entries carry the low 32 bits of
// a position; a file beyond that also needs its hi-block value, joined on by WidenBlockEntry.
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
        // Shares its name with the other file and differs in locale and platform, so both entries
        // hash alike and have to sit in one chain.
        ArchiveFile localised;
        localised.name = "Data\\Text.txt";
        localised.data = "bonjour";
        localised.locale = 0x40C;
        localised.platform = 2;
        // The count is fixed at 8 so that the slot arithmetic below can wrap with & 7.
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
        // Holds because the header is at host offset 0 and no trailer follows the archive; either
        // would make the host file longer than the archive.
        EXPECT_EQ(header.archiveSize, built.bytes.size());

        const std::vector<HashEntry> hashes = HashTable(built, header, encipher);
        // Spelled in lower case with a forward slash, unlike the added name, so the comparison
        // below also needs the pair hash to treat both spellings as one name.
        const uint64_t pair = HashNamePair("data/text.txt");
        const uint32_t start = HashStartSlot("Data\\Text.txt", 8);
        // Same name twice: the second lands in the next slot of the chain.
        for (uint32_t i = 0; i < 2; ++i) {
            // The mask wraps the chain: if start is 7, the second entry is in slot 0.
            const HashEntry& entry = hashes[(start + i) & 7];
            EXPECT_EQ(entry.nameA, static_cast<uint32_t>(pair));
            EXPECT_EQ(entry.nameB, static_cast<uint32_t>(pair >> 32));
            EXPECT_EQ(entry.blockIndex, i);
        }
        EXPECT_EQ(hashes[(start + 1) & 7].locale, 0x40C);
        EXPECT_EQ(hashes[(start + 1) & 7].platform, 2);
        // An empty slot right after the two entries ends the chain.
        EXPECT_EQ(hashes[(start + 2) & 7].blockIndex, kHashSlotEmpty);

        const std::vector<StoredBlockEntry> blocks = BlockTable(built, header, encipher);
        EXPECT_EQ(blocks[0].positionLow, header.headerSize);
        EXPECT_EQ(blocks[0].storedSize, 5u);
        EXPECT_EQ(blocks[0].flags, kBlockExists);
        // The first file's 5 bytes, "hello", come directly before this one, with no padding
        // between them.
        EXPECT_EQ(blocks[1].positionLow, header.headerSize + 5);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(At(built, blocks[1].positionLow)), 7),
                  "bonjour");
    }
}

// Uses version 3 to check explicit positions, the hi-block table, chunk MD5s and the MD5s in the
// header together.
TEST(ArchiveBuilderTest, PositionsHiBlockAndChunkMD5s) {
    ArchiveFile placed;
    placed.name = "placed";
    placed.data = "at 0x300";
    placed.position = 0x300;
    ArchiveFile far;
    far.name = "far";
    far.data = "never written";
    // Splits into 0x2 for the hi-block table and 0x10 for the block entry's low position.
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
    // The 8 data bytes end at 0x308, where the first digest starts; the second follows 16 bytes
    // later, at 0x318. The digests come after all the data, not between the chunks.
    EXPECT_EQ(std::memcmp(At(built, 0x308), digest, 16), 0);
    Hash::MD5Buffer(digest, "x300", 4);
    EXPECT_EQ(std::memcmp(At(built, 0x318), digest, 16), 0);

    // Must hold before the reads below, because position 0 would make them read the archive header
    // as hi-block values.
    ASSERT_NE(header.hiBlockPosition, 0u);
    EXPECT_EQ(LoadLE16(At(built, header.hiBlockPosition)), 0);
    // Entries are 16 bits wide and in block order, so the second file's value is 2 bytes in.
    EXPECT_EQ(LoadLE16(At(built, header.hiBlockPosition + 2)), 2);
    const std::vector<StoredBlockEntry> blocks = BlockTable(built, header, true);
    // The 2 goes above the low 32 bits: 2 * 2^32 + 0x10 gives back the position asked for.
    EXPECT_EQ(WidenBlockEntry(blocks[1], 2).position, 0x2'0000'0010);

    uint8_t md5[16];
    // Two block entries of 16 bytes make 32. The digest covers the table as stored, still
    // enciphered, so it is taken from the archive and not from the decoded copy.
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
    // Read from the start of the host file and not through At, which would add the header offset
    // of 512 and land on the archive header.
    ASSERT_TRUE(
        ReadUserDataHeader(reinterpret_cast<const uint8_t*>(built.bytes.data()), 12, &user));
    EXPECT_EQ(user.userDataSize, 5u);
    EXPECT_EQ(user.headerOffset, 512u);
    // The user data follows directly behind the 12 bytes of its header.
    EXPECT_EQ(built.bytes.substr(12, 5), "12345");

    BuiltArchive v3 = ArchiveBuilder().SetVersion(3).AddFile("a", "a").Build();
    v3.PatchHeader(24, 16, 4);
    EXPECT_TRUE(HeaderMD5Matches(At(v3, 0)));
    // Shows that the patch reached the header, so the valid MD5 above is a recomputed one and not
    // that of an unchanged header.
    EXPECT_EQ(LoadLE32(At(v3, 24)), 16u);
    // The value has to differ from the 16 just written; the same value again would leave the old
    // MD5 valid and prove nothing.
    v3.PatchHeader(24, 8, 4, /*keepMD5=*/true);
    EXPECT_FALSE(HeaderMD5Matches(At(v3, 0)));
}

// Encoded files, decoded again from the built bytes with the codec and the cipher alone.
std::string StoredBytes(const BuiltArchive& built, size_t file) {
    // Returns a copy, which callers decipher in place without touching the archive.
    return built.bytes.substr(built.HostOffset(file, 0), built.files[file].storedSize);
}

// Decodes one sector or single unit that has already been deciphered. `expected` is its exact
// content size, and `out` is sized to that before decoding. Returns false when the codec fails or
// yields another length.
bool DecodeUnit(const std::string& unit, uint32_t flags, uint32_t expected, std::string* out) {
    out->assign(expected, '\0');
    // Holds the room in `out` on the way in and the bytes written on the way out. The plain copy
    // below leaves it alone, so it still equals `expected` at the end.
    uint32_t produced = expected;
    // Units stored raw under 0x0200 also take this path. With other compression bits, a unit as
    // long as its content is a raw copy, and a shorter one is a DCL stream.
    if ((flags & kBlockCompressionMask) == 0x0200) {
        if (!System_ZComp::Decompress(out->data(), &produced, unit.data(),
                                      static_cast<uint32_t>(unit.size())))
            return false;
    } else if (unit.size() == expected) {
        *out = unit;
    } else if (System_ZComp::DclDecode(reinterpret_cast<const uint8_t*>(unit.data()),
                                       static_cast<uint32_t>(unit.size()),
                                       reinterpret_cast<uint8_t*>(out->data()), expected,
                                       &produced) != System_ZComp::DCL_OK) {
        return false;
    }
    return produced == expected;
}

// `at` is a byte offset, not an index: entry i of a table is at 4 * i.
uint32_t Word(const std::string& bytes, size_t at) {
    return LoadLE32(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
}

TEST(ArchiveBuilderTest, EncodedSectorFilesDecodeWithTheCodecAndCipher) {
    struct Case {
        const char* name;
        uint32_t flags;
        std::vector<System_ZComp::CompressionMethod> methods;
        SectorChecksums checksums;
    };
    const uint32_t zcomp = kBlockExists | 0x0200;
    const uint32_t dcl = kBlockExists | 0x0100;
    // The last two cases are enciphered: 0x00010000 uses the plain file key, and 0x00030000 adds
    // the adjustment by position and size.
    const Case cases[] = {
        {"zlib", zcomp, {{System_ZComp::kMethodZlib, 0}}, SectorChecksums::kNone},
        {"raw units, every sector checked", zcomp, {}, SectorChecksums::kAll},
        {"sparse then zlib, flagged sectors",
         zcomp,
         {{System_ZComp::kMethodSparseZlib, 0}},
         SectorChecksums::kFlagged},
        {"bzip2 or lzma, no table entry",
         zcomp,
         {{System_ZComp::kMethodBzip2, 0}, {System_ZComp::kMethodLzma, 0}},
         SectorChecksums::kNoTableEntry},
        {"DCL behind the method byte",
         zcomp,
         {{System_ZComp::kMethodDcl, 0}},
         SectorChecksums::kAll},
        {"DCL sectors, enciphered", dcl | 0x00010000, {}, SectorChecksums::kAll},
        {"zlib, adjusted key",
         zcomp | 0x00030000,
         {{System_ZComp::kMethodZlib, 0}},
         SectorChecksums::kFlagged},
    };
    const uint32_t sectorSize = 512;
    // 5 * 512 + 77 = 2637 bytes make five full sectors and a short one, so the handling of the
    // last sector is covered too.
    const std::string content = SampleContent(5 * sectorSize + 77, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveFile file;
        // Mixes both separators; the file key must come from "file.bin" alone, the part after the
        // last of them.
        file.name = "dir/sub\\file.bin";
        file.data = content;
        file.flags = c.flags;
        file.encode = true;
        file.methods = c.methods;
        file.checksums = c.checksums;
        // The 3-byte file in front moves this one to header size + 3, so offsets within the file
        // and positions in the archive cannot be mistaken for each other.
        const BuiltArchive built =
            ArchiveBuilder().SetSectorShift(0).AddFile("first", "xyz").AddFile(file).Build();
        const BuiltFile& placed = built.files[1];
        EXPECT_EQ(placed.fileSize, content.size());
        EXPECT_EQ(placed.flags, c.flags);
        uint32_t key = HashName("file.bin", kHashFileKey);
        // The order matters: the position is added first, wrapping at 32 bits, and the sum is then
        // XORed with the content size.
        if (c.flags & kBlockKeyAdjusted)
            key = (key + static_cast<uint32_t>(placed.position)) ^
                  static_cast<uint32_t>(content.size());
        EXPECT_EQ(placed.key, key);
        const bool enciphered = (c.flags & kBlockEncryptionMask) != 0;

        const uint32_t sectors = 6;
        const bool entryN1 = c.checksums != SectorChecksums::kNoTableEntry;
        std::string stored = StoredBytes(built, 1);
        // Six sectors need 7 entries, the last being the end of sector 5. The checksum table's end
        // makes it 8, so the table takes 28 or 32 bytes.
        std::string tableBytes = stored.substr(0, 4 * (sectors + (entryN1 ? 2 : 1)));
        // The table uses key - 1 because sector 0 already uses the key itself.
        if (enciphered)
            DecryptTable(tableBytes.data(), tableBytes.size(), key - 1);
        ASSERT_EQ(placed.sectorTable.size(), tableBytes.size() / 4);
        for (size_t i = 0; i < placed.sectorTable.size(); ++i)
            EXPECT_EQ(Word(tableBytes, 4 * i), placed.sectorTable[i]) << "entry " << i;
        // Sector 0 starts right behind the offset table, so the first entry doubles as the table's
        // size in bytes.
        EXPECT_EQ(placed.sectorTable[0], tableBytes.size());
        EXPECT_EQ(placed.sectorTable.back(), placed.storedSize);

        // Zero means no checksum, so a file without a checksum table passes through the same
        // comparisons below.
        std::vector<uint32_t> sums(sectors, 0);
        // entryN1 has to be tested first: without the table entry there are 7 entries, and index 7
        // would be out of range. Equal entries mean an empty checksum table.
        if (entryN1 && placed.sectorTable[sectors + 1] > placed.sectorTable[sectors]) {
            const std::string packed =
                stored.substr(placed.sectorTable[sectors],
                              placed.sectorTable[sectors + 1] - placed.sectorTable[sectors]);
            // Six 4-byte values unpack to 24 bytes. They are not deciphered first, even in an
            // enciphered file, because the checksum table is stored plain.
            std::string plain(4 * sectors, '\0');
            uint32_t produced = 4 * sectors;
            ASSERT_TRUE(System_ZComp::Decompress(plain.data(), &produced, packed.data(),
                                                 static_cast<uint32_t>(packed.size())));
            ASSERT_EQ(produced, 4 * sectors);
            for (uint32_t i = 0; i < sectors; ++i)
                sums[i] = Word(plain, 4 * i);
            EXPECT_EQ(sums, placed.checksums);
        } else {
            EXPECT_TRUE(placed.checksums.empty());
        }

        for (uint32_t i = 0; i < sectors; ++i) {
            SCOPED_TRACE("sector " + std::to_string(i));
            std::string unit = stored.substr(placed.sectorTable[i],
                                             placed.sectorTable[i + 1] - placed.sectorTable[i]);
            // Each sector has its own key, so it can be deciphered without its neighbours.
            if (enciphered)
                DecryptTable(unit.data(), unit.size(), key + i);
            const uint32_t expected = i + 1 < sectors ? sectorSize : 77;
            // Taken over the deciphered but still compressed bytes, so this has to stay between
            // DecryptTable and DecodeUnit.
            uint32_t sum = Hash::Adler32(unit.data(), static_cast<uint32_t>(unit.size()), 0);
            // A real sum of 0 would read as "no checksum", so it is stored as 0xFFFFFFFF.
            sum = sum == 0 ? 0xFFFFFFFF : sum;
            // The size test comes first because a raw unit has no method byte; its first byte is
            // content and could match a method by chance.
            const bool flagged = unit.size() == expected ||
                                 static_cast<uint8_t>(unit[0]) == System_ZComp::kMethodSparse ||
                                 static_cast<uint8_t>(unit[0]) == System_ZComp::kMethodSparseZlib ||
                                 static_cast<uint8_t>(unit[0]) == System_ZComp::kMethodSparseBzip2;
            if (c.checksums == SectorChecksums::kAll ||
                (c.checksums == SectorChecksums::kFlagged && flagged))
                EXPECT_EQ(sums[i], sum);
            else
                EXPECT_EQ(sums[i], 0u);
            std::string decoded;
            ASSERT_TRUE(DecodeUnit(unit, c.flags, expected, &decoded));
            EXPECT_EQ(decoded, content.substr(size_t{i} * sectorSize, expected));
        }
    }
}

TEST(ArchiveBuilderTest, EncodedSingleUnitAndPlainFiles) {
    const std::string content = SampleContent(3000, 4);
    ArchiveFile single;
    single.name = "one.bin";
    single.data = content;
    // No adjustment bit here, so the key below is the bare name hash, without position or size.
    single.flags = kBlockExists | kBlockSingleUnit | 0x0200 | 0x00010000;
    single.encode = true;
    single.methods = {{System_ZComp::kMethodBzip2, 0}};
    ArchiveFile plain;
    plain.name = "x\\plain.txt";
    plain.data = content;
    plain.flags = kBlockExists | 0x00030000;
    plain.encode = true;
    const BuiltArchive built =
        ArchiveBuilder().SetSectorShift(1).AddFile(single).AddFile(plain).Build();

    std::string unit = StoredBytes(built, 0);
    // Shows the unit was really compressed; a raw one would be as long as the content.
    EXPECT_LT(unit.size(), content.size());
    EXPECT_TRUE(built.files[0].sectorTable.empty());
    DecryptTable(unit.data(), unit.size(), HashName("one.bin", kHashFileKey));
    std::string decoded;
    ASSERT_TRUE(DecodeUnit(unit, single.flags, static_cast<uint32_t>(content.size()), &decoded));
    EXPECT_EQ(decoded, content);

    // Units of the 1024-byte sector size, unit i under key + i.
    const uint32_t key =
        (HashName("plain.txt", kHashFileKey) + static_cast<uint32_t>(built.files[1].position)) ^
        static_cast<uint32_t>(content.size());
    EXPECT_EQ(built.files[1].key, key);
    std::string stored = StoredBytes(built, 1);
    ASSERT_EQ(stored.size(), content.size());
    // Without this, a builder that ignored the encryption bits would be noticed only through the
    // deciphering below.
    EXPECT_NE(stored, content);
    // 3000 bytes give units of 1024, 1024 and 952 bytes, under key, key + 1 and key + 2.
    for (uint32_t i = 0; i * 1024 < stored.size(); ++i)
        DecryptTable(stored.data() + i * 1024, std::min<size_t>(1024, stored.size() - i * 1024),
                     key + i);
    EXPECT_EQ(stored, content);
    EXPECT_EQ(built.EntryOf(1).storedSize, static_cast<int64_t>(content.size()));
    EXPECT_EQ(built.EntryOf(1).flags, plain.flags);
}

TEST(ArchiveBuilderTest, AttributesColumnsFollowTheFiles) {
    ArchiveFile patched;
    patched.name = "b";
    patched.data = "bee";
    patched.md5 = std::string(16, '\x42');
    patched.crc32 = 0x12345678;
    patched.patchBit = true;
    const BuiltArchive built =
        ArchiveBuilder().AddFile("a", "ay").AddFile(patched).SetAttributes(1 | 2 | 4 | 8).Build();
    ASSERT_EQ(built.files.size(), 4u);
    EXPECT_EQ(built.files[2].name, "(listfile)");
    EXPECT_EQ(built.files[3].name, "(attributes)");
    // The list names the added files, each line ending in CR LF, and leaves out the two internal
    // files.
    const uint8_t* list = At(built, built.files[2].position);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(list), built.files[2].storedSize),
              "a\r\nb\r\n");
    const uint8_t* attributes = At(built, built.files[3].position);
    // For four files: 8 bytes of header, 16 of CRC-32, 32 of times, 64 of MD5s and one byte for
    // four patch bits, 121 in all.
    ASSERT_EQ(built.files[3].storedSize, 8u + 4 * 4 + 8 * 4 + 16 * 4 + 1);
    EXPECT_EQ(LoadLE32(attributes), 100u);
    EXPECT_EQ(LoadLE32(attributes + 4), 15u);
    EXPECT_EQ(LoadLE32(attributes + 8), Hash::Crc32("ay", 2, 0));
    // A value set in ArchiveFile is written as given, even though it is not computed from "bee".
    EXPECT_EQ(LoadLE32(attributes + 12), 0x12345678u);
    EXPECT_EQ(LoadLE32(attributes + 16), 0u);  // the list file
    // The MD5 column starts at 8 + 16 + 32 = 56, behind the CRC-32 and time columns.
    const uint8_t* md5s = attributes + 8 + 16 + 32;
    uint8_t digest[16];
    Hash::MD5Buffer(digest, "ay", 2);
    EXPECT_EQ(std::memcmp(md5s, digest, 16), 0);
    EXPECT_EQ(std::memcmp(md5s + 16, std::string(16, '\x42').data(), 16), 0);
    // Patch bits run from the top of the byte: entry 0 is 0x80 and entry 1 is 0x40. The other
    // three entries have theirs clear.
    EXPECT_EQ(attributes[built.files[3].storedSize - 1], 0x40);  // entry 1's bit
}

TEST(ArchiveBuilderTest, EncodedFileEditorsChangeOnlyWhatTheyEdit) {
    ArchiveFile file;
    file.name = "edited";
    // 2000 bytes in 512-byte sectors make three full ones and one of 464, hence the four checksums
    // below.
    file.data = SampleContent(2000, 5);
    file.flags = kBlockExists | 0x0200;
    file.encode = true;
    file.checksums = SectorChecksums::kAll;
    // Built before the editors are set, so the same input gives an unedited archive to compare
    // with.
    const BuiltArchive plain = ArchiveBuilder().SetSectorShift(0).AddFile(file).Build();
    // Leaves sector 1 with an empty extent and makes sector 2 appear to start where sector 1 does.
    file.sectorTableEditor = [](std::vector<uint32_t>& table) { table[2] = table[1]; };
    file.checksumEditor = [](std::vector<uint32_t>& sums) { sums[1] ^= 1; };
    const BuiltArchive edited = ArchiveBuilder().SetSectorShift(0).AddFile(file).Build();

    std::vector<uint32_t> table = plain.files[0].sectorTable;
    // The same edit on the unedited table; comparing whole tables then shows that no other entry
    // moved.
    table[2] = table[1];
    EXPECT_EQ(edited.files[0].sectorTable, table);
    std::vector<uint32_t> sums = plain.files[0].checksums;
    ASSERT_EQ(sums.size(), 4u);
    sums[1] ^= 1;
    EXPECT_EQ(edited.files[0].checksums, sums);
    // The sectors themselves are the same bytes.
    const uint32_t sectorsStart = plain.files[0].sectorTable[0];
    // Entry 4 ends the last sector and starts the checksum table, which is left out of the
    // comparison because its values differ.
    const uint32_t sectorsEnd = plain.files[0].sectorTable[4];
    EXPECT_EQ(StoredBytes(edited, 0).substr(sectorsStart, sectorsEnd - sectorsStart),
              StoredBytes(plain, 0).substr(sectorsStart, sectorsEnd - sectorsStart));
    // Byte 8 is entry 2. The file is not enciphered, so the edited value can be read straight from
    // the stored bytes.
    EXPECT_EQ(Word(StoredBytes(edited, 0), 8), table[1]);
}

}  // namespace
}  // namespace Corvalen::Kovex::testing
