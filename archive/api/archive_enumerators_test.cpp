// The enumerators: name order, block order, directories below a prefix, buffer sizes, the end
// codes, deleted names, patterns, the on-disk walk and resetting.
#include "archive/api/archive_enumerators.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "archive/format/table_test_support.h"

namespace Corvalen::Kovex {
namespace {

using testing::ArchiveBuilder;
using testing::ArchiveFile;
using testing::ListFileText;

using Listing = std::vector<std::pair<std::string, int>>;

constexpr int32_t kFilesBelow = kEnumRecursive | kEnumFiles;
constexpr int32_t kDirectoriesBelow = kEnumRecursive | kEnumDirectories;
constexpr int32_t kFilesAndDirectories = kEnumFiles | kEnumDirectories;
// Leaves out deleted names and block order, which the tests add where they need them.
constexpr int32_t kEverything = kEnumRecursive | kFilesAndDirectories;

// Every name and code up to the end, and the end code as the last pair ("", code).
Listing Drain(Enumerator* enumerator, uint32_t size = 1024) {
    Listing out;
    // Zeroed and one byte longer than the size the enumerator is told.
    std::vector<char> buffer(size + 1, '\0');
    // The bound turns an enumeration that never ends into a failure instead of a hang; the
    // listings here are far shorter.
    for (int guard = 0; guard < 10000; ++guard) {
        const int code = ZFileArchiveEnumeratorNext(enumerator, buffer.data(), size);
        // Any other code ends the listing, kEnumTooLong included, so that code becomes the last
        // pair.
        if (code != kEnumFile && code != kEnumDirectory && code != kEnumDeletedName) {
            out.emplace_back("", code);
            return out;
        }
        out.emplace_back(buffer.data(), code);
    }
    ADD_FAILURE() << "the enumeration does not end";
    return out;
}

// Opens archives from built bytes and turns a whole enumeration into one value, so that a test can
// compare names, codes and end code at once.
class EnumeratorTest : public testing::TablesTest {
protected:
    // The archive of the names A\x, A\B\y and c, listed in that order.
    HZARCHIVE OpenSample() {
        ArchiveBuilder builder;
        builder.AddFile("A\\x", "x").AddFile("A\\B\\y", "y").AddFile("c", "c");
        // Name order opens only when every file is named here. The list file is an internal name
        // and therefore appears in none of the expected listings.
        builder.AddFile("(listfile)", ListFileText({"A\\x", "A\\B\\y", "c"}));
        return Open(builder.Build().bytes);
    }

    Listing List(HZARCHIVE archive, const char* prefix, int32_t flags, uint32_t size = 1024) {
        Enumerator* enumerator = nullptr;
        // A failed open becomes a pair no enumeration can produce, so tests can expect it like any
        // other listing.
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
    // "A\B\y" comes before "A\x" because b sorts before x once case is folded. The view turns its
    // empty prefix into A, which counts as reported from the start; that is why B appears there as
    // a directory and not in the first case. One level deep, B is still reported, but the file
    // inside it is not.
    const Case cases[] = {
        {"empty prefix, recursive: files only (no reported ancestor for directories)",
         archive,
         "",
         kEverything,
         {{"A\\B\\y", kEnumFile}, {"A\\x", kEnumFile}, {"c", kEnumFile}, {"", kEnumEnd}}},
        {"view on A, recursive",
         viewOnA,
         "",
         kEverything,
         {{"B", kEnumDirectory}, {"B\\y", kEnumFile}, {"x", kEnumFile}, {"", kEnumEnd}}},
        {"view on A, one level",
         viewOnA,
         "",
         kFilesAndDirectories,
         {{"B", kEnumDirectory}, {"x", kEnumFile}, {"", kEnumEnd}}},
        {"prefix A/ with a slash, files",
         archive,
         "a/",
         kFilesBelow,
         {{"B\\y", kEnumFile}, {"x", kEnumFile}, {"", kEnumEnd}}},
        {"prefix A\\, directories only",
         archive,
         "A",
         kDirectoriesBelow,
         {{"B", kEnumDirectory}, {"", kEnumEnd}}},
        {"prefix nothing is below", archive, "Z", kEverything, {{"", kEnumEnd}}},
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
    // The name that is too long sits in the middle, so "c" would show up if the enumeration went
    // on after it.
    builder.AddFile("a", "1").AddFile("bb", "2").AddFile("c", "3");
    builder.AddFile("(listfile)", ListFileText({"a", "bb", "c"}));
    const HZARCHIVE archive = Open(builder.Build().bytes);
    ASSERT_NE(archive, 0u);
    // A name fits when it is shorter than the size; one that does not ends the enumeration.
    EXPECT_EQ(List(archive, "", kEverything, 2), (Listing{{"a", kEnumFile}, {"", kEnumTooLong}}));
    // Drain stops at the first end code, so the calls after it are made by hand. "a" and its
    // terminator fill the two bytes, "bb" does not fit, and from then on the answer is the plain
    // end, not kEnumTooLong again.
    Enumerator* enumerator = nullptr;
    ASSERT_TRUE(ZFileOpenArchiveEnumerator(archive, "", kEnumFiles, &enumerator));
    char buffer[2];
    EXPECT_EQ(ZFileArchiveEnumeratorNext(enumerator, buffer, 2), kEnumFile);
    EXPECT_EQ(ZFileArchiveEnumeratorNext(enumerator, buffer, 2), kEnumTooLong);
    EXPECT_EQ(ZFileArchiveEnumeratorNext(enumerator, buffer, 2), kEnumEnd);
    EXPECT_EQ(ZFileArchiveEnumeratorNext(enumerator, buffer, 2), kEnumEnd);
    ZFileCloseArchiveEnumerator(enumerator);
    EXPECT_TRUE(ZFileCloseArchive(archive));
}

TEST_F(EnumeratorTest, BlockOrderAndIncompleteListFiles) {
    ArchiveBuilder builder;
    // Added out of alphabetical order, so block order and name order give different listings. The
    // name missing from the list file makes the list incomplete and cannot be reported itself.
    builder.AddFile("zeta", "1").AddFile("alpha", "2").AddFile("mid", "3").AddFile("unlisted", "4");
    builder.AddFile("(listfile)", ListFileText({"alpha", "mid", "zeta"}));
    ::testing::internal::CaptureStderr();
    // An incomplete list is reported on standard error; the capture keeps that out of the test's
    // output.
    const HZARCHIVE archive = Open(builder.Build().bytes);
    ASSERT_NE(archive, 0u);
    // Name order needs every file listed; block order opens and answers 1 at its end.
    EXPECT_EQ(List(archive, "", kEnumFiles), (Listing{{"<no enumerator>", -1}}));
    EXPECT_EQ(List(archive, "", kEnumFiles | kEnumBlockOrder), (Listing{{"zeta", kEnumFile},
                                                                        {"alpha", kEnumFile},
                                                                        {"mid", kEnumFile},
                                                                        {"", kEnumEndIncomplete}}));
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ZFileCloseArchive(archive));
}

TEST_F(EnumeratorTest, DeletedNames) {
    ArchiveFile gone;
    gone.name = "gone";
    // The block exists but carries the deletion marker, so looking the name up finds a deletion
    // instead of a file.
    gone.flags = kBlockExists | kBlockDeleteMarker;
    ArchiveBuilder builder;
    builder.AddFile("here", "1")
        .AddFile(gone)
        .AddFile("(listfile)", ListFileText({"here", "gone"}));
    const HZARCHIVE archive = Open(builder.Build().bytes);
    ASSERT_NE(archive, 0u);
    // The same archive gives both listings; the flag alone decides whether the deleted name is
    // passed over or comes back with its own code, in its place in name order.
    EXPECT_EQ(List(archive, "", kEnumFiles), (Listing{{"here", kEnumFile}, {"", kEnumEnd}}));
    EXPECT_EQ(List(archive, "", kEnumFiles | kEnumDeleted),
              (Listing{{"gone", kEnumDeletedName}, {"here", kEnumFile}, {"", kEnumEnd}}));
    EXPECT_TRUE(ZFileCloseArchive(archive));
}

TEST_F(EnumeratorTest, Patterns) {
    ArchiveBuilder builder;
    // The upper-case ending checks that patterns ignore case.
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
    // A pattern sees only the text after the prefix. Below docs, "?.*" takes "a.txt" but not
    // "deep\c.txt", whose second character is no dot, while "d*" takes both "deep" and
    // "deep\c.txt". In the last case deep is reported although its only file lies too far down.
    const Case cases[] = {
        {"every text file",
         "",
         "*.txt",
         kFilesBelow,
         {{"docs\\a.txt", kEnumFile},
          {"docs\\deep\\c.txt", kEnumFile},
          {"readme.TXT", kEnumFile},
          {"", kEnumEnd}}},
        {"below a prefix, one character",
         "docs",
         "?.*",
         kFilesBelow,
         {{"a.txt", kEnumFile}, {"b.bin", kEnumFile}, {"", kEnumEnd}}},
        {"directories and files that match ('*' takes separators too)",
         "docs",
         "d*",
         kEverything,
         {{"deep", kEnumDirectory}, {"deep\\c.txt", kEnumFile}, {"", kEnumEnd}}},
        {"no pattern",
         "docs",
         "",
         kFilesAndDirectories,
         {{"a.txt", kEnumFile}, {"b.bin", kEnumFile}, {"deep", kEnumDirectory}, {"", kEnumEnd}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Enumerator* enumerator = nullptr;
        ASSERT_TRUE(ZFileOpenArchiveEnumerator(archive, c.prefix, c.flags, &enumerator));
        // Set between opening and the first Next, so it applies to the whole enumeration.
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
    ASSERT_TRUE(ZFileOpenArchiveEnumerator(archive, "A", kFilesBelow, &enumerator));
    // Drained to the end first, so the listing after the reset shows that the position went back
    // as well.
    EXPECT_EQ(Drain(enumerator), (Listing{{"B\\y", kEnumFile}, {"x", kEnumFile}, {"", kEnumEnd}}));
    ASSERT_TRUE(ZFileResetArchiveEnumerator(enumerator, "A\\B"));
    // The reset prefix gets the same normal form as one given at opening, with its final '\'.
    EXPECT_EQ(enumerator->prefix(), "A\\B\\");
    EXPECT_EQ(Drain(enumerator), (Listing{{"y", kEnumFile}, {"", kEnumEnd}}));
    ZFileCloseArchiveEnumerator(enumerator);

    // Recursive alone asks for neither files nor directories, so there would be nothing to report.
    EXPECT_FALSE(ZFileOpenArchiveEnumerator(archive, "", kEnumRecursive, &enumerator));
    // The variable still held the closed enumerator; opening clears it before anything can fail.
    EXPECT_EQ(enumerator, nullptr);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(testing::NewestMessage(),
              "ZFileOpenArchiveEnumerator- ZFILE_ERROR_INVALID_PARAMETER");

    // An enumerator keeps its archive past ZFileCloseArchive.
    ASSERT_TRUE(ZFileOpenArchiveEnumerator(archive, "", kFilesBelow, &enumerator));
    // Closing succeeds while the enumerator still holds its use of the archive.
    EXPECT_TRUE(ZFileCloseArchive(archive));
    // Three names and the pair of the end code.
    EXPECT_EQ(Drain(enumerator).size(), 4u);
    ZFileCloseArchiveEnumerator(enumerator);
    // With the enumerator's use gone as well, the handle no longer resolves.
    EXPECT_FALSE(ZFileOpenArchiveEnumerator(archive, "", kEnumFiles, &enumerator));
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_HANDLE);
    EXPECT_TRUE(ZFileCloseArchiveEnumerator(nullptr));
}

TEST_F(EnumeratorTest, PrefixForms) {
    const HZARCHIVE archive = OpenSample();
    ASSERT_NE(archive, 0u);
    struct Case {
        // Strings rather than literals, because the long case is built at run time.
        std::string given;
        std::string kept;
    };
    // An empty prefix gains no '\', one that already ends in '\' gains no second, and the long one
    // is cut to leave room for it.
    const Case cases[] = {
        {"", ""},
        {"a/b", "a\\b\\"},
        {"a\\", "a\\"},
        {std::string(1500, 'p'), std::string(1022, 'p') + "\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given.substr(0, 10));
        // Built directly and never loaded: the prefix is final after the constructor, and this way
        // CombinePath does not handle the text first. The destructor then has no name list to
        // release.
        ZQVEnumerator enumerator(archive, c.given.c_str(), kEnumFiles);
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
    // Opening a folder gives an archive without a stream, which is what selects OnDiskEnumerator.
    ASSERT_TRUE(ZFileOpenArchive(root.c_str(), 0, 0, &archive));

    Listing listing = List(archive, "", kEverything);
    // Five files, three folders and the end pair.
    ASSERT_EQ(listing.size(), 9u);
    // The root's files first, in listing order.
    Listing first(listing.begin(), listing.begin() + 2);
    // The order in which a folder is listed is up to the file system, so the two names are sorted
    // before comparing.
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (Listing{{"r1", kEnumFile}, {"r2", kEnumFile}}));
    // Then each folder followed by its files; once folders were added they come in byte order.
    const Listing rest(listing.begin() + 2, listing.end());
    // The listing gave x first: x adds no folders, so nothing is sorted, and y then brings in y\z.
    const Listing xFirst = {
        {"x", kEnumDirectory}, {"x\\x1", kEnumFile},     {"y", kEnumDirectory},
        {"y\\y1", kEnumFile},  {"y\\z", kEnumDirectory}, {"y\\z\\z1", kEnumFile},
        {"", kEnumEnd}};
    // The listing gave y first: listing y adds y\z behind the waiting x, and the sort keeps x
    // ahead of it. That is why y\z comes last here, separated from y.
    const Listing yFirst = {
        {"y", kEnumDirectory}, {"y\\y1", kEnumFile},     {"x", kEnumDirectory},
        {"x\\x1", kEnumFile},  {"y\\z", kEnumDirectory}, {"y\\z\\z1", kEnumFile},
        {"", kEnumEnd}};
    EXPECT_TRUE(rest == xFirst || rest == yFirst) << ::testing::PrintToString(rest);

    // Not recursive, files only; through a view on y; and a reset, which it refuses.
    Listing top = List(archive, "", kEnumFiles);
    // The end pair has an empty name, so sorting moves it to the front.
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (Listing{{"", kEnumEnd}, {"r1", kEnumFile}, {"r2", kEnumFile}}));
    HZARCHIVE viewOnY = 0;
    ASSERT_TRUE(ZFileOpenArchiveView(archive, "y", 1, &viewOnY));
    // One file and one folder, with files first, leave a single possible order, so no sorting is
    // needed.
    EXPECT_EQ(
        List(viewOnY, "", kEverything),
        (Listing{{"y1", kEnumFile}, {"z", kEnumDirectory}, {"z\\z1", kEnumFile}, {"", kEnumEnd}}));
    EXPECT_TRUE(ZFileCloseArchive(viewOnY));
    Enumerator* enumerator = nullptr;
    ASSERT_TRUE(ZFileOpenArchiveEnumerator(archive, "x", kEnumFiles, &enumerator));
    // Kept as a copy to compare after the refused reset, which must not touch the prefix.
    const std::string prefix = enumerator->prefix();
    EXPECT_FALSE(ZFileResetArchiveEnumerator(enumerator, "y"));
    EXPECT_EQ(enumerator->prefix(), prefix);
    ZFileCloseArchiveEnumerator(enumerator);
    // On disk a prefix that is no folder fails the open, whereas an archive with a name list opens
    // and answers only the end.
    EXPECT_EQ(List(archive, "missing", kEverything), (Listing{{"<no enumerator>", -1}}));
    EXPECT_TRUE(ZFileCloseArchive(archive));
}

// The name list is sorted one byte at a time; its order must be the comparison's exactly:
// case folded only for ASCII letters, bytes above 0x7F unsigned, a name before its longer
// forms, equal names by block index and null names first.
TEST(SortNameListTest, MatchesTheComparisonOrder) {
    // '@', '[' and '`' are the neighbours of the ASCII letter ranges, where folding too many
    // characters would show. The two names with bytes above 0x7F differ by 0xA9 and 0x89 and must
    // stay different, because only ASCII letters fold.
    std::vector<std::string> names = {"",
                                      "a",
                                      "A",
                                      "ab",
                                      "aB",
                                      "Ab",
                                      "a\\b",
                                      "a[",
                                      "a_",
                                      "Z",
                                      "z",
                                      "\xC3\xA9t\xC3\xA9",
                                      "\xC3\x89T\xC3\x89",
                                      "\x7F",
                                      "@",
                                      "`"};
    // Long shared prefixes and buckets of every size, large enough for the byte passes.
    uint32_t state = 12345;
    // A linear congruential generator with a fixed seed, so each run sorts the same names. The
    // shift drops the low bits, which repeat soonest in such a generator.
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    // Case pairs, digits, separators and bytes above 0x7F. The terminator is left out when
    // picking, since it would cut a name short.
    const char alphabet[] = "aAbBzZ09_\\.\x80\xFF";
    for (int i = 0; i < 3000; ++i) {
        // Every third name starts with the same long text, so it can only be told from its
        // neighbours late.
        std::string name = i % 3 == 0 ? "Data\\Set\\Common\\Prefix\\" : "";
        // Lengths run from 0 to 5, short enough to produce repeated and empty names.
        const uint32_t length = next() % 6;
        for (uint32_t k = 0; k < length; ++k)
            name += alphabet[next() % (sizeof alphabet - 1)];
        names.push_back(name);
    }
    // The entries point into the strings of `names`, so that vector must not change from here on.
    std::vector<NameListEntry> entries;
    for (size_t i = 0; i < names.size(); ++i) {
        // Each name several times under block indexes out of order.
        const uint32_t copies = 1 + static_cast<uint32_t>(i % 3);
        for (uint32_t c = 0; c < copies; ++c)
            entries.push_back({names[i].c_str(), next() % 50});
    }
    // Null names must come first, and between these two the block index decides: 3 before 7.
    entries.push_back({nullptr, 7});
    entries.push_back({nullptr, 3});
    // The seed is fixed; the check itself holds for any starting order.
    std::shuffle(entries.begin(), entries.end(), std::mt19937(3));

    // From an empty list and the shortest ones up to the whole list, each taken from the front of
    // the shuffled entries.
    for (size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{31}, size_t{33}, entries.size()}) {
        SCOPED_TRACE("entries " + std::to_string(count));
        std::vector<NameListEntry> sorted(entries.begin(), entries.begin() + count);
        std::vector<NameListEntry> expected = sorted;
        // The comparison with a standard sort is the reference; SortNameList has to reach the same
        // order by its own way.
        std::stable_sort(expected.begin(), expected.end(), NameListBefore);
        SortNameList(&sorted);
        ASSERT_EQ(sorted.size(), expected.size());
        for (size_t i = 0; i < sorted.size(); ++i) {
            // Null is compared first, because strcasecmp must not be given a null pointer.
            ASSERT_EQ(sorted[i].name == nullptr, expected[i].name == nullptr) << "at " << i;
            if (sorted[i].name != nullptr) {
                // Spelling is compared without case: "ab" and "aB" under one block index are equal
                // to the comparison, so either may come first.
                ASSERT_EQ(strcasecmp(sorted[i].name, expected[i].name), 0)
                    << "at " << i << ": " << sorted[i].name << " against " << expected[i].name;
            }
            ASSERT_EQ(sorted[i].blockIndex, expected[i].blockIndex) << "at " << i;
        }
    }
}

}  // namespace
}  // namespace Corvalen::Kovex
