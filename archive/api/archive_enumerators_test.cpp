// The enumerators: name order, block order, directories below a prefix, buffer sizes, the end
// codes, deleted names, patterns, the on-disk walk and resetting.
#include "archive/api/archive_enumerators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/format/table_test_support.h"

namespace Corvalen::Kovex {
namespace {

using testing::ArchiveBuilder;
using testing::ArchiveFile;
using testing::ListFileText;

using Listing = std::vector<std::pair<std::string, int>>;

// Every name and code up to the end, and the end code as the last pair ("", code).
Listing Drain(Enumerator* enumerator, uint32_t size = 1024) {
    Listing out;
    std::vector<char> buffer(size + 1, '\0');
    for (int guard = 0; guard < 10000; ++guard) {
        const int code = ZFileArchiveEnumeratorNext(enumerator, buffer.data(), size);
        if (code != kEnumFile && code != kEnumDirectory && code != kEnumDeletedName) {
            out.emplace_back("", code);
            return out;
        }
        out.emplace_back(buffer.data(), code);
    }
    ADD_FAILURE() << "the enumeration does not end";
    return out;
}

class EnumeratorTest : public testing::TablesTest {
protected:
    // The archive of the names A\x, A\B\y and c, listed in that order.
    HZARCHIVE OpenSample() {
        ArchiveBuilder builder;
        builder.AddFile("A\\x", "x").AddFile("A\\B\\y", "y").AddFile("c", "c");
        builder.AddFile("(listfile)", ListFileText({"A\\x", "A\\B\\y", "c"}));
        return Open(builder.Build().bytes);
    }

    Listing List(HZARCHIVE archive, const char* prefix, int32_t flags, uint32_t size = 1024) {
        Enumerator* enumerator = nullptr;
        if (!ZFileOpenArchiveEnumerator(archive, prefix, flags, &enumerator))
            return {{"<no enumerator>", -1}};
        Listing listing = Drain(enumerator, size);
        ZFileCloseArchiveEnumerator(enumerator);
        return listing;
    }
};

TEST_F(EnumeratorTest, NamesBelowAPrefix) {
    const HZARCHIVE archive = OpenSample();
    ASSERT_NE(archive, 0u);
    HZARCHIVE viewOnA = 0;
    ASSERT_TRUE(ZFileOpenArchiveView(archive, "A", 1, &viewOnA));
    struct Case {
        const char* name;
        HZARCHIVE archive;
        const char* prefix;
        int32_t flags;
        Listing expected;
    };
    const Case cases[] = {
        {"empty prefix, recursive: files only (no reported ancestor for directories)",
         archive,
         "",
         7,
         {{"A\\B\\y", 2}, {"A\\x", 2}, {"c", 2}, {"", 0}}},
        {"view on A, recursive", viewOnA, "", 7, {{"B", 3}, {"B\\y", 2}, {"x", 2}, {"", 0}}},
        {"view on A, one level", viewOnA, "", 6, {{"B", 3}, {"x", 2}, {"", 0}}},
        {"prefix A/ with a slash, files", archive, "a/", 3, {{"B\\y", 2}, {"x", 2}, {"", 0}}},
        {"prefix A\\, directories only", archive, "A", 5, {{"B", 3}, {"", 0}}},
        {"prefix nothing is below", archive, "Z", 7, {{"", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(List(c.archive, c.prefix, c.flags), c.expected);
    }
    EXPECT_TRUE(ZFileCloseArchive(viewOnA));
    EXPECT_TRUE(ZFileCloseArchive(archive));
}

TEST_F(EnumeratorTest, BufferSizes) {
    ArchiveBuilder builder;
    builder.AddFile("a", "1").AddFile("bb", "2").AddFile("c", "3");
    builder.AddFile("(listfile)", ListFileText({"a", "bb", "c"}));
    const HZARCHIVE archive = Open(builder.Build().bytes);
    ASSERT_NE(archive, 0u);
    // A name fits when it is shorter than the size; one that does not ends the enumeration.
    EXPECT_EQ(List(archive, "", 7, 2), (Listing{{"a", 2}, {"", 6}}));
    Enumerator* enumerator = nullptr;
    ASSERT_TRUE(ZFileOpenArchiveEnumerator(archive, "", 2, &enumerator));
    char buffer[2];
    EXPECT_EQ(ZFileArchiveEnumeratorNext(enumerator, buffer, 2), 2);
    EXPECT_EQ(ZFileArchiveEnumeratorNext(enumerator, buffer, 2), 6);
    EXPECT_EQ(ZFileArchiveEnumeratorNext(enumerator, buffer, 2), 0);
    EXPECT_EQ(ZFileArchiveEnumeratorNext(enumerator, buffer, 2), 0);
    ZFileCloseArchiveEnumerator(enumerator);
    EXPECT_TRUE(ZFileCloseArchive(archive));
}

TEST_F(EnumeratorTest, BlockOrderAndIncompleteListFiles) {
    ArchiveBuilder builder;
    builder.AddFile("zeta", "1").AddFile("alpha", "2").AddFile("mid", "3").AddFile("unlisted", "4");
    builder.AddFile("(listfile)", ListFileText({"alpha", "mid", "zeta"}));
    ::testing::internal::CaptureStderr();
    const HZARCHIVE archive = Open(builder.Build().bytes);
    ASSERT_NE(archive, 0u);
    // Name order needs every file listed; block order opens and answers 1 at its end.
    EXPECT_EQ(List(archive, "", 2), (Listing{{"<no enumerator>", -1}}));
    EXPECT_EQ(List(archive, "", 2 | kEnumBlockOrder),
              (Listing{{"zeta", 2}, {"alpha", 2}, {"mid", 2}, {"", 1}}));
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ZFileCloseArchive(archive));
}

TEST_F(EnumeratorTest, DeletedNames) {
    ArchiveFile gone;
    gone.name = "gone";
    gone.flags = kBlockExists | kBlockDeleteMarker;
    ArchiveBuilder builder;
    builder.AddFile("here", "1")
        .AddFile(gone)
        .AddFile("(listfile)", ListFileText({"here", "gone"}));
    const HZARCHIVE archive = Open(builder.Build().bytes);
    ASSERT_NE(archive, 0u);
    EXPECT_EQ(List(archive, "", 2), (Listing{{"here", 2}, {"", 0}}));
    EXPECT_EQ(List(archive, "", 2 | kEnumDeleted), (Listing{{"gone", 4}, {"here", 2}, {"", 0}}));
    EXPECT_TRUE(ZFileCloseArchive(archive));
}

TEST_F(EnumeratorTest, Patterns) {
    ArchiveBuilder builder;
    const std::vector<std::string> names = {"docs\\a.txt", "docs\\b.bin", "docs\\deep\\c.txt",
                                            "readme.TXT"};
    for (const std::string& name : names)
        builder.AddFile(name, name);
    builder.AddFile("(listfile)", ListFileText(names));
    const HZARCHIVE archive = Open(builder.Build().bytes);
    ASSERT_NE(archive, 0u);
    struct Case {
        const char* name;
        const char* prefix;
        const char* pattern;
        int32_t flags;
        Listing expected;
    };
    const Case cases[] = {
        {"every text file",
         "",
         "*.txt",
         3,
         {{"docs\\a.txt", 2}, {"docs\\deep\\c.txt", 2}, {"readme.TXT", 2}, {"", 0}}},
        {"below a prefix, one character", "docs", "?.*", 3, {{"a.txt", 2}, {"b.bin", 2}, {"", 0}}},
        {"directories and files that match ('*' takes separators too)",
         "docs",
         "d*",
         7,
         {{"deep", 3}, {"deep\\c.txt", 2}, {"", 0}}},
        {"no pattern", "docs", "", 6, {{"a.txt", 2}, {"b.bin", 2}, {"deep", 3}, {"", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Enumerator* enumerator = nullptr;
        ASSERT_TRUE(ZFileOpenArchiveEnumerator(archive, c.prefix, c.flags, &enumerator));
        ZFileSetArchiveEnumeratorPattern(enumerator, c.pattern);
        EXPECT_EQ(Drain(enumerator), c.expected);
        ZFileCloseArchiveEnumerator(enumerator);
    }
    EXPECT_TRUE(ZFileCloseArchive(archive));
}

TEST_F(EnumeratorTest, ResetAndBadArguments) {
    const HZARCHIVE archive = OpenSample();
    ASSERT_NE(archive, 0u);
    Enumerator* enumerator = nullptr;
    ASSERT_TRUE(ZFileOpenArchiveEnumerator(archive, "A", 3, &enumerator));
    EXPECT_EQ(Drain(enumerator), (Listing{{"B\\y", 2}, {"x", 2}, {"", 0}}));
    ASSERT_TRUE(ZFileResetArchiveEnumerator(enumerator, "A\\B"));
    EXPECT_EQ(enumerator->prefix(), "A\\B\\");
    EXPECT_EQ(Drain(enumerator), (Listing{{"y", 2}, {"", 0}}));
    ZFileCloseArchiveEnumerator(enumerator);

    EXPECT_FALSE(ZFileOpenArchiveEnumerator(archive, "", kEnumRecursive, &enumerator));
    EXPECT_EQ(enumerator, nullptr);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(testing::NewestMessage(),
              "ZFileOpenArchiveEnumerator- ZFILE_ERROR_INVALID_PARAMETER");

    // An enumerator keeps its archive past ZFileCloseArchive.
    ASSERT_TRUE(ZFileOpenArchiveEnumerator(archive, "", 3, &enumerator));
    EXPECT_TRUE(ZFileCloseArchive(archive));
    EXPECT_EQ(Drain(enumerator).size(), 4u);
    ZFileCloseArchiveEnumerator(enumerator);
    EXPECT_FALSE(ZFileOpenArchiveEnumerator(archive, "", 2, &enumerator));
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_HANDLE);
    EXPECT_TRUE(ZFileCloseArchiveEnumerator(nullptr));
}

TEST_F(EnumeratorTest, PrefixForms) {
    const HZARCHIVE archive = OpenSample();
    ASSERT_NE(archive, 0u);
    struct Case {
        std::string given;
        std::string kept;
    };
    const Case cases[] = {
        {"", ""},
        {"a/b", "a\\b\\"},
        {"a\\", "a\\"},
        {std::string(1500, 'p'), std::string(1022, 'p') + "\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given.substr(0, 10));
        ZQVEnumerator enumerator(archive, c.given.c_str(), 2);
        EXPECT_EQ(enumerator.prefix(), c.kept);
    }
    EXPECT_TRUE(ZFileCloseArchive(archive));
}

TEST_F(EnumeratorTest, OnDiskWalk) {
    // root: files r1 r2, folders y (file y1, folder y\z with z1) and x (file x1).
    const std::string root = folder_ / "disk";
    for (const char* folder : {"/y/z", "/x"})
        std::filesystem::create_directories(root + folder);
    for (const char* file : {"/r1", "/r2", "/y/y1", "/y/z/z1", "/x/x1"})
        ASSERT_TRUE(ostv::testing::WriteFile(root + file, "f"));
    HZARCHIVE archive = 0;
    ASSERT_TRUE(ZFileOpenArchive(root.c_str(), 0, 0, &archive));

    Listing listing = List(archive, "", 7);
    ASSERT_EQ(listing.size(), 9u);
    // The root's files first, in listing order.
    Listing first(listing.begin(), listing.begin() + 2);
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (Listing{{"r1", 2}, {"r2", 2}}));
    // Then each folder followed by its files; once folders were added they come in byte order.
    const Listing rest(listing.begin() + 2, listing.end());
    const Listing xFirst = {{"x", 3},    {"x\\x1", 2},    {"y", 3}, {"y\\y1", 2},
                            {"y\\z", 3}, {"y\\z\\z1", 2}, {"", 0}};
    const Listing yFirst = {{"y", 3},    {"y\\y1", 2},    {"x", 3}, {"x\\x1", 2},
                            {"y\\z", 3}, {"y\\z\\z1", 2}, {"", 0}};
    EXPECT_TRUE(rest == xFirst || rest == yFirst) << ::testing::PrintToString(rest);

    // Not recursive, files only; through a view on y; and a reset, which it refuses.
    Listing top = List(archive, "", 2);
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (Listing{{"", 0}, {"r1", 2}, {"r2", 2}}));
    HZARCHIVE viewOnY = 0;
    ASSERT_TRUE(ZFileOpenArchiveView(archive, "y", 1, &viewOnY));
    EXPECT_EQ(List(viewOnY, "", 7), (Listing{{"y1", 2}, {"z", 3}, {"z\\z1", 2}, {"", 0}}));
    EXPECT_TRUE(ZFileCloseArchive(viewOnY));
    Enumerator* enumerator = nullptr;
    ASSERT_TRUE(ZFileOpenArchiveEnumerator(archive, "x", 2, &enumerator));
    const std::string prefix = enumerator->prefix();
    EXPECT_FALSE(ZFileResetArchiveEnumerator(enumerator, "y"));
    EXPECT_EQ(enumerator->prefix(), prefix);
    ZFileCloseArchiveEnumerator(enumerator);
    EXPECT_EQ(List(archive, "missing", 7), (Listing{{"<no enumerator>", -1}}));
    EXPECT_TRUE(ZFileCloseArchive(archive));
}

}  // namespace
}  // namespace Corvalen::Kovex
