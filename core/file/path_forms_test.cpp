/*
 * Runs wildcard matching, the small path helpers and the two containment checks against fixed
 * inputs and exact expected results. Table tests name their row through SCOPED_TRACE, so a failure
 * points at its input and the remaining rows still run. The last error is shared state that
 * outlives a call, so the containment test clears it before each check that reads it. Names
 * accepted by ResolveInside are also passed to IsPathInside, which ties the two checks together.
 */
#include "core/file/path_forms.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/error/error.h"
#include "core/file/file_test_support.h"

namespace Corvalen::File {
namespace {

using Testing::NewestMessage;

// The pattern must cover the whole name, so "ab" fails on "abc". In "banana" against "*an*a" the
// second star first stands for nothing and the last "a" lands on index 3 with "na" left over; a
// matcher has to widen that star to "an" to succeed.
TEST(WildcardMatchTest, Table) {
    struct Case {
        const char* name;
        const char* pattern;
        bool match;
    };
    // The strings are C++ literals, so "\\*" is a backslash and a star, and "data\\\\*" is "data",
    // an escaped backslash and a free star.
    const Case cases[] = {
        {"a.txt", "*.TXT", true},
        {"a.txt", "*Txt", true},
        {"ABC", "a?c", true},
        {"*", "\\*", true},
        {"x", "\\*", false},
        {"", "", true},
        {"a", "", false},
        {"", "*", true},
        {"", "**", true},
        {"", "?", false},
        {"", "*?", false},
        {"abc", "abc", true},
        {"abc", "ab", false},
        {"ab", "abc", false},
        {"aXbYc", "a*b*c", true},
        {"aXbYcZ", "a*b*c", false},
        {"ba", "*a", true},
        {"banana", "*an*a", true},
        {"mississippi", "m*iss*ppi", true},
        {"mississippi", "m*iss*ppx", false},
        {"a?", "a\\?", true},
        {"ab", "a\\?", false},
        {"a\\", "a\\", true},  // a final backslash is literal
        {"x*", "*\\*", true},
        {"xy", "*\\*", false},
        {"data.ZQV", "*.zqv", true},
        {"Data\\File.bin", "data\\\\*", true},
        {"abc", "a**c", true},
        {"ac", "a*?c", false},
        {"abc", "a*?c", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.name + "' ~ '" + c.pattern + "'");
        EXPECT_EQ(WildcardMatch(c.name, c.pattern), c.match);
    }
    // Null arguments stay out of the table because its trace line builds a std::string from them,
    // which is undefined for null.
    EXPECT_TRUE(WildcardMatch(nullptr, nullptr));
    EXPECT_TRUE(WildcardMatch(nullptr, "*"));
    EXPECT_FALSE(WildcardMatch("a", nullptr));
}

// The two names differ only by a final "b". Without it no placement of the stars can succeed,
// which is the costliest answer to reach. No time is measured: a matcher that tries every split
// would simply not finish, while name length times pattern length is only about 100,000 steps.
TEST(WildcardMatchTest, ManyStarsAgainstALongNameStayBounded) {
    // Trying every split would take exponential time here.
    const std::string name(5000, 'a');
    EXPECT_FALSE(WildcardMatch(name.c_str(), "a*a*a*a*a*a*a*a*a*a*b"));
    EXPECT_TRUE(WildcardMatch((name + "b").c_str(), "a*a*a*a*a*a*a*a*a*a*b"));
}

TEST(PathHelpersTest, RemoveTrailingSeparator) {
    struct Case {
        const char* in;
        const char* out;
    };
    // One separator goes per call, so "a//" keeps one. The root gets no special treatment and
    // becomes "".
    const Case cases[] = {{"a/", "a"}, {"a\\", "a"}, {"a//", "a/"}, {"/", ""},
                          {"a", "a"},  {"", ""},     {"a/b", "a/b"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // The function edits in place, so each literal is copied into writable memory first.
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%s", c.in);
        RemoveTrailingSeparator(buffer);
        EXPECT_STREQ(buffer, c.out);
    }
    RemoveTrailingSeparator(nullptr);  // nothing happens
}

TEST(PathHelpersTest, NormalizeSeparators) {
    char buffer[8] = "zzzzzzz";
    EXPECT_EQ(NormalizeSeparators("a\\b/c\\", buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, "a/b/c/");
    // Capacity 4 leaves room for three characters and the terminator, hence "012".
    EXPECT_EQ(NormalizeSeparators("0123456789", buffer, 4), buffer);
    EXPECT_STREQ(buffer, "012");
    EXPECT_EQ(NormalizeSeparators(nullptr, buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, "");
    // The call before left an empty string, so a marker is needed to show that the buffer stays
    // untouched.
    buffer[0] = 'q';
    EXPECT_EQ(NormalizeSeparators("abc", buffer, 0), buffer);
    EXPECT_EQ(buffer[0], 'q');  // capacity below 1 writes nothing
    EXPECT_EQ(NormalizeSeparators("abc", nullptr, 8), nullptr);
}

TEST(PathHelpersTest, GetFileNamePart) {
    struct Case {
        const char* path;
        const char* part;
    };
    const Case cases[] = {
        {"a/b/c.txt", "c.txt"}, {"a\\b\\c", "c"}, {"c", "c"}, {"a/", ""}, {"/x", "x"},
        {"a\\b/c", "c"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(GetFileNamePart(c.path), c.part);
    }
    const char* bare = "name";
    // Compares pointers, not text: the result points into the argument, so it lives only as long
    // as the path does.
    EXPECT_EQ(GetFileNamePart(bare), bare);
    EXPECT_STREQ(GetFileNamePart(nullptr), "");
}

TEST(PathHelpersTest, FindCharN) {
    const char* text = "abcabc";
    // The limit may exceed the text. "c" sits at index 2, so two characters are used up and 100 -
    // 2 = 98 remain.
    int32_t n = 100;
    EXPECT_EQ(String::FindCharN(text, 'c', &n), text + 2);
    EXPECT_EQ(n, 98);  // characters left, the found one included
    // Only "ab" may be looked at; the "c" right behind the limit must not be found.
    n = 2;
    EXPECT_EQ(String::FindCharN(text, 'c', &n), nullptr);
    EXPECT_EQ(n, 0);  // looked at both
    n = 100;
    EXPECT_EQ(String::FindCharN(text, 'z', &n), nullptr);
    EXPECT_EQ(n, 94);  // stopped at the terminator after six
    n = 5;
    EXPECT_EQ(String::FindCharN(nullptr, 'a', &n), nullptr);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(String::FindCharN(text, '\0', &n), nullptr);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(String::FindCharN(text, 'a', nullptr), nullptr);
}

// --- containment --------------------------------------------------------------------------

TEST(ResolveInsideTest, HostileNamesAreRefused) {
    const std::string longName(5000, 'a');
    // 300 components down and 301 up pass above the folder only at the very last "../". The name
    // has 1506 characters, more than `out` holds, and must still be refused for leaving the
    // folder, not for its length.
    std::string deepEscape;
    for (int i = 0; i < 300; ++i)
        deepEscape += "x/";
    for (int i = 0; i < 301; ++i)
        deepEscape += "../";
    deepEscape += "etc";
    struct Case {
        const char* label;
        std::string name;
        bool inside;
        const char* resolved;  // when inside
    };
    // Only components that are exactly "." or ".." are special; "..." and "..a" are plain names.
    // "a/../../x" goes to depth 1, 0, then -1 and is refused there. "../f/x" is at -1 after its
    // first component, so landing back inside does not help it.
    const Case cases[] = {
        {"parent", "../x", false, nullptr},
        {"climbs back out", "a/../../x", false, nullptr},
        {"backslash climb", "a\\..\\..\\x", false, nullptr},
        {"mixed climb", "a/..\\../x", false, nullptr},
        {"absolute", "/etc/passwd", false, nullptr},
        {"absolute backslash", "\\etc\\passwd", false, nullptr},
        {"empty", "", false, nullptr},
        {"dot", ".", false, nullptr},
        {"the folder itself", "a/..", false, nullptr},
        {"out and back in", "../f/x", false, nullptr},
        {"deep escape", deepEscape, false, nullptr},
        {"dot components", "a/./b", true, "/base/f/a/b"},
        {"inner parent", "a/../b", true, "/base/f/b"},
        {"backslashes", "a\\b\\c", true, "/base/f/a/b/c"},
        {"doubled separators", "a//b\\\\c/", true, "/base/f/a/b/c"},
        {"three dots is a name", "...", true, "/base/f/..."},
        {"dot prefix", "./a", true, "/base/f/a"},
        {"dotted name", "..a/b..", true, "/base/f/..a/b.."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Error::SetLastError(0);
        // Starts with text so that a refusal has to empty the buffer to pass.
        char out[1024] = "junk";
        const bool inside = ResolveInside("/base/f", c.name.c_str(), out, sizeof out);
        EXPECT_EQ(inside, c.inside);
        if (c.inside) {
            EXPECT_STREQ(out, c.resolved);
        } else {
            EXPECT_STREQ(out, "");
            EXPECT_EQ(Error::GetLastError(), Error::ERROR_INVALID);
            EXPECT_EQ(NewestMessage().rfind("ResolveInside - Name leaves its folder - ", 0), 0u);
        }
        // The lexical check agrees: every refused relative name is not inside either, except
        // the ones that only pass above the folder on the way.
        if (!c.name.empty() && c.name[0] != '/' && c.name[0] != '\\' && c.inside) {
            // Only accepted names are compared, since the reverse does not hold: "../f/x" is
            // refused above, yet IsPathInside judges just the final place.
            EXPECT_TRUE(IsPathInside("/base/f", c.name.c_str()));
        }
    }

    // A long but harmless name: refused only for not fitting, never cut.
    Error::SetLastError(0);
    char small[1024];
    EXPECT_FALSE(ResolveInside("/base/f", longName.c_str(), small, sizeof small));
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_OS_BASE + ENAMETOOLONG);
    EXPECT_STREQ(small, "");
    // 8 characters of folder, 5000 of name and the terminator need 5009 bytes.
    std::string large(6000, '\0');
    EXPECT_TRUE(ResolveInside("/base/f/", longName.c_str(), large.data(),
                              static_cast<int32_t>(large.size())));
    // Goes through c_str() because `large` keeps its 6000 characters, zeros included, and would
    // not compare equal itself.
    EXPECT_EQ(std::string(large.c_str()), "/base/f/" + longName);
}

TEST(ResolveInsideTest, FolderFormsAndBadArguments) {
    char out[64];
    EXPECT_TRUE(ResolveInside("base\\", "x", out, sizeof out));
    EXPECT_STREQ(out, "base\\x");  // the folder as given, its own final separator kept
    // An empty folder adds no "/", which would turn the relative result into an absolute one.
    EXPECT_TRUE(ResolveInside("", "a/b", out, sizeof out));
    EXPECT_STREQ(out, "a/b");
    EXPECT_FALSE(ResolveInside(nullptr, "x", out, sizeof out));
    EXPECT_FALSE(ResolveInside("/f", nullptr, out, sizeof out));
    EXPECT_FALSE(ResolveInside("/f", "x", nullptr, 64));
    EXPECT_FALSE(ResolveInside("/f", "x", out, 0));
    EXPECT_FALSE(ResolveInside("/f", "abc", out, 6));  // "/f/abc" needs 7 bytes
    EXPECT_TRUE(ResolveInside("/f", "abc", out, 7));
    EXPECT_STREQ(out, "/f/abc");
}

TEST(IsPathInsideTest, Table) {
    struct Case {
        const char* folder;
        const char* path;
        bool inside;
    };
    // "/a/b/c/../../b/d" climbs to "/a" and comes back down to "/a/b/d", so it counts as inside.
    // The root rows matter because "/" already ends in its separator: looking for the folder plus
    // another "/" would miss "/x".
    const Case cases[] = {
        {"/a/b", "/a/b/c", true},
        {"/a/b", "/a/b", false},  // the folder itself
        {"/a/b", "/a/b/", false},
        {"/a/b", "/a/bc", false},  // a sibling that shares the prefix
        {"/a/b", "/a/b/../c", false},
        {"/a/b", "/a/b/c/../../b/d", true},
        {"/a/b", "/a/b/./c", true},
        {"/a/b", "\\a\\b\\c", true},
        {"\\a\\b\\", "/a/b/c", true},
        {"/a//b/", "/a/b//c", true},
        {"/a/b", "c", true},  // relative to the folder
        {"/a/b", "../x", false},
        {"/a/b", "a/../../x", false},
        {"/a/b", "a\\..\\..\\x", false},
        {"/a/b", "../b/x", true},  // lands inside after all
        {"/a/b", "/etc/passwd", false},
        {"/a/b", "", false},
        {"", "/a", false},
        {"/", "/x", true},
        {"/", "/", false},
        {"/a/b", "/../../a/b/c", true},  // ".." at the root stays at the root
        {"/a/B", "/a/b/c", false},       // names compare with case
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " <- " + c.path);
        EXPECT_EQ(IsPathInside(c.folder, c.path), c.inside);
    }
    EXPECT_FALSE(IsPathInside(nullptr, "/a"));
    EXPECT_FALSE(IsPathInside("/a", nullptr));
}

TEST(IsPathInsideTest, RelativeFolderIsTakenFromTheWorkingDirectory) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Nothing named "sub" has to exist, as the check works on the text alone.
    const std::string inside = std::string(cwd) + "/sub/x";
    EXPECT_TRUE(IsPathInside("sub", inside.c_str()));
    EXPECT_TRUE(IsPathInside("./sub/", "x"));
    EXPECT_FALSE(IsPathInside("sub", cwd));
}

// The second name goes 2000 levels down and 2001 up, ending at "/x". Its climb begins after 4000
// characters, so a check that cut the name in a fixed buffer could miss the escape and call it
// inside.
TEST(IsPathInsideTest, LongNamesAreHandledWhole) {
    std::string name;
    for (int i = 0; i < 2000; ++i)
        name += "d/";
    std::string escaping = name;
    for (int i = 0; i < 2001; ++i)
        escaping += "../";
    escaping += "x";
    EXPECT_TRUE(IsPathInside("/f", (name + "x").c_str()));
    EXPECT_FALSE(IsPathInside("/f", escaping.c_str()));
}

}  // namespace
}  // namespace Corvalen::File
