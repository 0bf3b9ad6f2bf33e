// "(listfile)", the name pool, its cursor and the name list's users.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/api/archive_enumerators.h"
#include "archive/format/archive_tables.h"
#include "archive/format/table_test_support.h"

namespace Corvalen::Kovex {
namespace {

using testing::ArchiveBuilder;
using testing::ArchiveFile;
using testing::ListFileText;

std::vector<std::string> Names(const NamePool& pool) {
    return std::vector<std::string>(pool.names.begin(), pool.names.end());
}

TEST(ListFileTest, LinesAndLineEnds) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> names;
    };
    // In "a\r\nb" the CR ends "a", the LF after it is swallowed, and "b" is dropped because no
    // line end follows it. In "a\r\rb\r" the second CR is not an LF, so it ends a line of its own
    // and gives the empty name.
    const Case cases[] = {
        {"CR LF ends one line; text after the last end is no name", "a\r\nb", {"a"}},
        {"LF LF ends one line", "a\n\nb\n", {"a", "b"}},
        {"LF ends a line", "a\nb\n", {"a", "b"}},
        {"CR CR ends two lines", "a\r\rb\r", {"a", "", "b"}},
        {"names are kept as written",
         "Dir\\File.TXT\r\n../up\r\n/abs\r\n",
         {"Dir\\File.TXT", "../up", "/abs"}},
        {"empty text", "", {}},
        {"no line end at all", "lonely", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NamePool pool;
        // ParseListFile clears the pool first; the empty-text case would show this name if it did
        // not.
        pool.Add("dropped by the parse");
        EXPECT_TRUE(ParseListFile(&pool, c.text.data(), static_cast<uint32_t>(c.text.size())));
        EXPECT_EQ(Names(pool), c.names);
    }
}

TEST(NamePoolTest, AddCopiesIntoChunks) {
    NamePool pool;
    const std::string name(1000, 'n');
    std::vector<const char*> copies;
    // 300 names of 1001 bytes do not fit one chunk of 260000.
    for (int i = 0; i < 300; ++i)
        copies.push_back(pool.Add(name.c_str()));
    EXPECT_EQ(pool.chunks.size(), 2u);
    ASSERT_EQ(pool.names.size(), 300u);
    // Checked after the last Add, so the early copies must have survived the second chunk.
    for (const char* copy : copies)
        EXPECT_EQ(copy, name);
    // With its terminator a name takes 1001 bytes: 259 of them use 259259 bytes of the first chunk
    // and leave 741, too few for the next, so the other 41 names go into the second.
    EXPECT_EQ(pool.chunks[0].freeBytes, kNamePoolChunkSize - 259 * 1001);

    // A name as long as a chunk cannot be pooled.
    EXPECT_EQ(pool.Add(std::string(kNamePoolChunkSize, 'x').c_str()), nullptr);
    EXPECT_EQ(pool.names.size(), 300u);
    pool.Clear();
    EXPECT_TRUE(pool.names.empty());
    EXPECT_TRUE(pool.chunks.empty());
}

TEST(NamePoolTest, CursorAddsTheInternalNamesNotMet) {
    NamePool pool;
    const std::string text = ListFileText({"b.txt", "(listfile)", "a.txt"});
    ParseListFile(&pool, text.data(), static_cast<uint32_t>(text.size()));
    NamePoolCursor cursor(&pool);
    std::vector<std::pair<std::string, bool>> seen;
    // What is compared is the second pass, as `seen` is cleared before it. If Restart did not
    // restore the unmet bits, "(signature)" and "(attributes)" would be absent from that pass.
    for (int pass = 0; pass < 2; ++pass) {
        seen.clear();
        bool internal = false;
        while (const char* name = cursor.Next(&internal))
            seen.emplace_back(name, internal);
        cursor.Restart();
    }
    const std::vector<std::pair<std::string, bool>> expected = {
        {"b.txt", false},      {"(listfile)", true},   {"a.txt", false},
        {"(signature)", true}, {"(attributes)", true},
    };
    EXPECT_EQ(seen, expected);
}

class NameListTest : public testing::TablesTest {};

TEST_F(NameListTest, ListIsSortedWithInternalNamesAndCountsItsUsers) {
    ArchiveBuilder builder;
    builder.AddFile("b.txt", "b")
        .AddFile("A\\x.txt", "x")
        .AddFile("a\\B.txt", "y")
        .AddFile("(listfile)", ListFileText({"b.txt", "A\\x.txt", "a\\B.txt"}))
        .AddFile("(attributes)", testing::AttributesText(0, 5, {}));
    const HZARCHIVE handle = Open(builder.Build().bytes);
    ASSERT_NE(handle, 0u);
    ArchiveContext* context = GetArchivePtr(handle, false);
    EXPECT_TRUE(AcquireNameList(context));
    // The second call finds a user already counted and returns the stored flag without building
    // again. Both calls count, so the first release below keeps the five entries and the second
    // one clears them.
    EXPECT_TRUE(AcquireNameList(context));
    std::vector<std::pair<std::string, uint32_t>> list;
    for (const NameListEntry& entry : context->nameList)
        list.emplace_back(entry.name, entry.blockIndex);
    // Block indexes follow the order of the AddFile calls, while the two internal names carry
    // 0xFFFFFFFF instead. Sorting ignores case: a\B.txt comes before A\x.txt, where a plain byte
    // comparison would put the capital A first.
    const std::vector<std::pair<std::string, uint32_t>> expected = {
        {"(attributes)", 0xFFFFFFFF},
        {"(listfile)", 0xFFFFFFFF},
        {"a\\B.txt", 2},
        {"A\\x.txt", 1},
        {"b.txt", 0},
    };
    EXPECT_EQ(list, expected);
    ReleaseNameList(context);
    EXPECT_EQ(context->nameList.size(), 5u);
    ReleaseNameList(context);
    EXPECT_TRUE(context->nameList.empty());
    EXPECT_FALSE(context->nameListComplete);
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(NameListTest, IncompleteListFileIsReported) {
    ArchiveBuilder builder;
    builder.AddFile("listed", "1")
        .AddFile("unlisted", "2")
        .AddFile("(listfile)", ListFileText({"listed", "ghost"}));
    const HZARCHIVE handle = Open(builder.Build().bytes);
    ASSERT_NE(handle, 0u);
    ArchiveContext* context = GetArchivePtr(handle, false);
    ::testing::internal::CaptureStderr();
    // "unlisted" is not named in the list file, which makes the result false, and "ghost" has no
    // file, which gives the first message. A false result still counts a user, so ReleaseNameList
    // is needed all the same.
    EXPECT_FALSE(AcquireNameList(context));
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, "Listfile references unknown file \"ghost\"!\nArchive \"" +
                          (folder_ / "archive.zqv") + "\" has an incomplete listfile!\n");
    ASSERT_EQ(context->nameList.size(), 2u);
    EXPECT_STREQ(context->nameList[0].name, "(listfile)");
    EXPECT_STREQ(context->nameList[1].name, "listed");
    ReleaseNameList(context);
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(NameListTest, ArchiveWithoutListFile) {
    const HZARCHIVE handle = Open(ArchiveBuilder().AddFile("a", "a").Build().bytes);
    ASSERT_NE(handle, 0u);
    ArchiveContext* context = GetArchivePtr(handle, false);
    NamePool pool;
    EXPECT_FALSE(LoadListFile(&pool, handle));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(AcquireNameList(context));
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(context->nameList.empty());
    ReleaseNameList(context);
    // The pool is looked for once; an archive that has none keeps none.
    EXPECT_TRUE(context->namePool.made);
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

// On Linux ru_maxrss is the peak of the process in KiB and does not fall when memory is freed, so
// a buffer made and dropped between two calls still shows if it raised the peak.
int64_t PeakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(NameListTest, ListFileLargerThanItsBytesIsNotLoaded) {
    // A list file whose entry claims 2 GiB stored in the archive (its stored bytes run far past
    // the archive's end): refused before any buffer is made for it.
    ArchiveFile list;
    list.name = "(listfile)";
    list.data = ListFileText({"a"});
    // The claimed size stays below 0x7FFFFFFF, so it passes LoadListFile's first test and
    // LoadableSize has to refuse it.
    list.fileSize = 0x7FFF0000;
    const testing::BuiltArchive built =
        ArchiveBuilder()
            .AddFile("a", "a")
            .AddFile(list)
            .SetTableEditor([](auto&, auto& blocks, auto&) { blocks[1].storedSize = 0x7FFF0000; })
            .Build();
    const HZARCHIVE handle = Open(built.bytes, 0);
    ASSERT_NE(handle, 0u);
    const int64_t before = PeakResidentKiB();
    NamePool pool;
    EXPECT_FALSE(LoadListFile(&pool, handle));
    EXPECT_TRUE(pool.names.empty());
    // A zero-filled buffer of the claimed size would add about 2097088 KiB, far over this limit of
    // 262144 KiB.
    EXPECT_LT(PeakResidentKiB() - before, 256 * 1024);
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

}  // namespace
}  // namespace Corvalen::Kovex
