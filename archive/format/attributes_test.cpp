// "(attributes)": its size rules and columns, the column setters, the content index, file
// locality and the signature map.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/api/scoped_handles.h"
#include "archive/format/archive_tables.h"
#include "archive/format/table_test_support.h"

namespace Corvalen::Kovex {
namespace {

using testing::ArchiveBuilder;
using testing::AttributeColumns;
using testing::AttributesText;
using testing::ListFileText;

// Each case gives AttributesSizeAllowed a whole file size, the flags and the entry count, and
// expects both the verdict and the delta column size it reports. A size is an 8-byte start plus,
// per entry, 4 bytes for a CRC32, 8 for a time and 16 for an MD5; flag 8 adds the delta column.
TEST(AttributesSizeTest, Rules) {
    struct Case {
        const char* name;
        uint64_t size;
        uint32_t flags;
        uint32_t entries;
        bool allowed;
        uint64_t deltaBytes;
    };
    // CRC32 and MD5 of 3 entries come to 8 + 12 + 48 = 68 bytes, so 67 and 69 are refused, while
    // the extra flag 0x10 lets 40 more bytes through. Packed delta bits take 1 byte for 9 entries
    // and 2 for 10, which fits (entries + 6) / 8; rounding 9 bits up to whole bytes would give 2.
    const Case cases[] = {
        {"CRC32 and MD5 of 3, exact", 8 + 12 + 48, 5, 3, true, 0},
        {"CRC32 and MD5 of 3, one byte more", 8 + 12 + 48 + 1, 5, 3, false, 0},
        {"CRC32 and MD5 of 3, one byte less", 8 + 12 + 48 - 1, 5, 3, false, 0},
        {"an unknown column may follow", 8 + 12 + 48 + 40, 5 | 0x10, 3, true, 0},
        {"nothing but the flags", 8, 0, 3, true, 0},
        {"delta bits of 3 entries, packed", 8 + 1, 8, 3, true, 1},
        {"delta bits of 9 entries, packed", 8 + 1, 8, 9, true, 1},
        {"delta bits of 10 entries, packed", 8 + 2, 8, 10, true, 2},
        {"delta column of 4 bytes an entry", 8 + 12, 8, 3, true, 12},
        {"delta column of neither size", 8 + 5, 8, 3, false, 12},
        {"all four columns", 8 + 4 * 3 + 8 * 3 + 16 * 3 + 1, 0xF, 3, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 99 is no case's expected delta size, so a call that returns without writing the result
        // fails the check. Refused sizes are checked too: 8 + 5 bytes still reports 12.
        uint64_t delta = 99;
        EXPECT_EQ(AttributesSizeAllowed(c.size, c.flags, c.entries, &delta), c.allowed);
        EXPECT_EQ(delta, c.deltaBytes);
    }
}

class AttributesTest : public testing::TablesTest {
protected:
    // An archive of `names` with the attributes text as its last entry; n = names + 2.
    static std::string ArchiveWith(const std::vector<std::string>& names,
                                   const std::string& attributes) {
        // Files are added in block order: for the names a and b the entries are 0 and 1, the
        // listfile is 2 and the attributes are 3. The tests below address entries by these
        // indexes.
        ArchiveBuilder builder;
        for (const std::string& name : names)
            builder.AddFile(name, "data of " + name);
        builder.AddFile("(listfile)", ListFileText(names));
        builder.AddFile("(attributes)", attributes);
        return builder.Build().bytes;
    }
};

TEST_F(AttributesTest, ColumnsReachTheBlockEntries) {
    AttributeColumns columns;
    columns.crc32 = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    columns.times = {1000, 2000, 3000, 4000};
    // The last two rows, for the listfile and the attributes, hold an all-zero MD5, which
    // BlockTable::md5 treats as none.
    columns.md5s = {testing::MD5Of("data of a"), testing::MD5Of("data of b"), std::string(16, '\0'),
                    std::string(16, '\0')};
    // Three delta values for four entries: the last entry has none and is expected to read as 0.
    columns.delta = {true, false, true};
    const HZARCHIVE handle = Open(ArchiveWith({"a", "b"}, AttributesText(0xF, 4, columns)));
    ASSERT_NE(handle, 0u) << testing::NewestMessage();
    ArchiveContext* context = GetArchivePtr(handle, false);
    EXPECT_EQ(context->attributesPresent, 0xFu);
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const BlockEntry entry = context->blockEntries.Get(i);
        EXPECT_EQ(entry.crc32, columns.crc32[i]);
        EXPECT_EQ(entry.fileTime, columns.times[i]);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.md5), 16), columns.md5s[i]);
        // The && binds tighter than the ?:, so the index test guards the read of delta, which has
        // no element 3.
        EXPECT_EQ(entry.deltaFlag, i < 3 && columns.delta[i] ? 1 : 0);
        // No column feeds this flag, so loading has to leave it at 0.
        EXPECT_EQ(entry.verifyPending, 0);
    }
    ScopedFile file;
    ASSERT_EQ(ZFileOpenFile(handle, "b", 0, file.out()), 1);
    uint8_t md5[16];
    EXPECT_TRUE(ZFileGetFileMD5(file.get(), md5));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(md5), 16), columns.md5s[1]);
    // The file handle is given up before the archive it came from is closed; the end of the scope
    // would be too late for that.
    file.Reset();
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(AttributesTest, DeltaBitOfEntryZeroIsTheFirstBytesTopBit) {
    std::string attributes = AttributesText(8, 4, {});
    // Four entries need (4 + 6) / 8 = 1 packed byte, the last of the text. 0x80 sets its top bit,
    // so entry 0 reads 1 and entry 1, whose bit is 0x40, reads 0.
    attributes.back() = static_cast<char>(0x80);
    const HZARCHIVE handle = Open(ArchiveWith({"a", "b"}, attributes));
    ASSERT_NE(handle, 0u);
    ArchiveContext* context = GetArchivePtr(handle, false);
    EXPECT_EQ(context->blockEntries.Get(0).deltaFlag, 1);
    EXPECT_EQ(context->blockEntries.Get(1).deltaFlag, 0);
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

// A refused attributes file costs the archive its columns and one message, not its use: the open
// succeeds and a file still reads.
TEST_F(AttributesTest, RejectedFilesLeaveTheArchiveOpen) {
    struct Case {
        const char* name;
        std::string attributes;
    };
    // The CRC32 column of 4 entries makes 8 + 16 = 24 bytes; the first case cuts that to 12 and
    // the second makes it 25. The last case sets flag 0x10, which lets trailing bytes through, so
    // that the cap of 4 * 512 = 2048 bytes is what refuses it.
    const Case cases[] = {
        {"shorter than its columns", AttributesText(1, 4, {}).substr(0, 12)},
        {"longer without an unknown column", AttributesText(1, 4, {}) + "x"},
        {"shorter than 8 bytes", std::string(7, '\0')},
        {"larger than 512 bytes an entry",
         AttributesText(0x10, 4, {}) + std::string(4 * 512 + 1, 'z')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        const HZARCHIVE handle = Open(ArchiveWith({"a", "b"}, c.attributes));
        // The captured text is compared whole, so a second message fails the test just as a
        // missing one does.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "Unable to read extra attributes: \"" + (folder_ / "archive.zqv") + "\"\n");
        ASSERT_NE(handle, 0u);
        EXPECT_EQ(ReadFile(handle, "a"), "data of a");
        EXPECT_EQ(GetArchivePtr(handle, false)->blockEntries.Get(0).crc32, 0u);
        EXPECT_TRUE(ZFileCloseArchive(handle));
    }
}

// Flags 0 bring no columns, so the values read back for entry 1, the file b, can only come from
// the setters.
TEST_F(AttributesTest, SettersAndContentIndex) {
    const HZARCHIVE handle = Open(ArchiveWith({"a", "b"}, AttributesText(0, 4, {})));
    ASSERT_NE(handle, 0u);
    ArchiveContext* context = GetArchivePtr(handle, false);
    const std::string md5 = testing::MD5Of("data of b");
    SetEntryMD5(context, 1, reinterpret_cast<const uint8_t*>(md5.data()));
    SetEntryCRC32(context, 1, 0xCAFE);
    SetEntryTime(context, 1, 77);
    SetEntryDeltaFlag(context, 1, true);
    SetEntryVerifyPending(context, 1, true);
    const BlockEntry entry = context->blockEntries.Get(1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.md5), 16), md5);
    EXPECT_EQ(entry.crc32, 0xCAFEu);
    EXPECT_EQ(entry.fileTime, 77u);
    EXPECT_EQ(entry.deltaFlag, 1);
    EXPECT_TRUE(GetEntryVerifyPending(context, 1));
    EXPECT_FALSE(GetEntryVerifyPending(context, 0));

    // Built after SetEntryMD5, since the index is expected to map the MD5 just set to block index
    // 1.
    BuildContentIndex(context);
    EXPECT_TRUE(context->contentIndexBuilt);
    Md5Key key;
    std::memcpy(key.data(), md5.data(), 16);
    // Asserted rather than expected, because the next line dereferences the result of find, which
    // is the end iterator for a missing key.
    ASSERT_EQ(context->contentIndex.count(key), 1u);
    EXPECT_EQ(context->contentIndex.find(key)->second, 1u);
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

// The ranges the locality query was asked about, as offset and length. They live outside the test
// because the query is a lambda without captures.
std::vector<std::pair<int64_t, int64_t>> g_asked;

TEST_F(AttributesTest, FileLocalityAsksForTheStoredBytesAndTheirChunkMD5s) {
    // The header offset of 1024 sets file positions, counted from the header, apart from offsets
    // in the stream. The chunk size of 4 does not divide the 10 bytes, so the last chunk is a
    // partial one.
    const testing::BuiltArchive built = ArchiveBuilder()
                                            .SetVersion(3)
                                            .SetRawChunkSize(4)
                                            .SetHeaderOffset(1024)
                                            .AddFile("a", "0123456789")
                                            .Build();
    const HZARCHIVE handle = Open(built.bytes);
    ASSERT_NE(handle, 0u);
    ScopedFile file;
    ASSERT_EQ(ZFileOpenFile(handle, "a", 0, file.out()), 1);
    EXPECT_EQ(IsArchiveFileLocal(file.get(), false), 1);  // without a locality query
    g_asked.clear();
    SetRangeLocalityQuery([](File::StreamRecord*, int64_t offset, int64_t length) {
        g_asked.emplace_back(offset, length);
        return 0;
    });
    EXPECT_EQ(IsArchiveFileLocal(file.get(), false), 0);
    // The stored bytes and their MD5s are asked for as one range of 10 + 48 = 58 bytes.
    ASSERT_EQ(g_asked.size(), 1u);
    // 10 stored bytes in chunks of 4: three chunk MD5s follow them.
    EXPECT_EQ(g_asked[0].first, 1024 + static_cast<int64_t>(built.filePositions[0]));
    EXPECT_EQ(g_asked[0].second, 10 + 3 * 16);
    // A null file counts as local even while a query that answers 0 is installed.
    EXPECT_EQ(IsArchiveFileLocal(nullptr, false), 1);
    // The query is not tied to an archive, so it is removed here; otherwise it would stay in place
    // for later tests.
    SetRangeLocalityQuery(nullptr);
    file.Reset();
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

// Upper and lower case give the same entry, but a backslash and a slash do not: Data\File and
// data/file are two entries, found again as DATA\FILE and Data/File.
TEST(SignatureMapTest, NamesAreFoldedInCaseOnly) {
    Util::NameHashTable map;
    uint8_t out[16];
    EXPECT_FALSE(GetSignatureEntry(&map, "Data\\File", out));
    const std::string first(16, '1');
    const std::string second(16, '2');
    EXPECT_TRUE(
        SetSignatureEntry(&map, "Data\\File", reinterpret_cast<const uint8_t*>(first.data())));
    EXPECT_TRUE(
        SetSignatureEntry(&map, "data/file", reinterpret_cast<const uint8_t*>(second.data())));
    EXPECT_EQ(map.used, 2);
    ASSERT_TRUE(GetSignatureEntry(&map, "DATA\\FILE", out));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16), first);
    ASSERT_TRUE(GetSignatureEntry(&map, "Data/File", out));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16), second);
    // The name is present, so the null output alone makes this fail.
    EXPECT_FALSE(GetSignatureEntry(&map, "Data\\File", nullptr));
    EXPECT_EQ(SignatureKey("x") & 0x3F, 0x3Fu);

    // Growing past eight names keeps every one.
    for (int i = 0; i < 40; ++i) {
        const std::string name = "file" + std::to_string(i);
        EXPECT_TRUE(
            SetSignatureEntry(&map, name.c_str(), reinterpret_cast<const uint8_t*>(first.data())));
    }
    // The 2 entries from above plus the 40 new ones.
    EXPECT_EQ(map.used, 42);
    EXPECT_TRUE(GetSignatureEntry(&map, "file39", out));
    EXPECT_TRUE(RemoveSignatureEntry(&map, "file39"));
    // The second removal finds nothing, which shows that the first took effect.
    EXPECT_FALSE(RemoveSignatureEntry(&map, "file39"));
    EXPECT_FALSE(GetSignatureEntry(&map, "file39", out));
    ClearSignatureMap(&map);
    EXPECT_EQ(map.used, 0);
    // Clearing gives up the slot array as well, and the lookup that follows has to cope with the
    // null pointer.
    EXPECT_EQ(map.slots, nullptr);
    EXPECT_FALSE(GetSignatureEntry(&map, "data/file", out));
}

}  // namespace
}  // namespace Corvalen::Kovex
