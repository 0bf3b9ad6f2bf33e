/*
 * Checks the caseless text functions with tables of named cases, each run in a loop under
 * SCOPED_TRACE so that a failure reports its case. The tables concentrate on the borders of
 * folding: bytes next to the letter ranges, bytes above 0x7F, embedded NULs and empty texts. The
 * searches are also compared with the standard library's own find and rfind.
 */
#include "core/string/ascii.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace Corvalen::String::Ascii {
namespace {

using namespace std::string_view_literals;

// Expected position for a search without a match, shortened to keep the tables readable.
constexpr size_t kNone = std::string_view::npos;

TEST(AsciiCaseTest, OnlyAsciiLettersFold) {
    struct Case {
        const char* name;
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    // The sv suffix matters where a text holds a NUL: a plain literal converted to a view would
    // end at the first one, and "a\0b" would shrink to "a".
    const Case cases[] = {
        {"header name", "Content-Length", "content-LENGTH", true},
        {"both empty", "", "", true},
        {"one empty", "", "a", false},
        {"longer", "log", "logs", false},
        {"digits and marks stay", "koKR-1.0_x", "KOkr-1.0_X", true},
        // Pairs 0x20 apart that are no letters: folding them would make '@' match '`'.
        {"at sign and grave accent", "@", "`", false},
        {"brackets and braces", "[\\]^", "{|}~", false},
        {"Latin-1 capital and small A umlaut", "\xC4", "\xE4", false},
        {"UTF-8 capital and small E acute", "\xC3\x89", "\xC3\xA9", false},
        {"the same high bytes", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9", true},
        {"embedded NUL matched", "a\0b"sv, "A\0B"sv, true},
        {"differs after a NUL", "a\0b"sv, "a\0c"sv, false},
        {"NUL at the end counts", "a"sv, "a\0"sv, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EqualNoCase(c.a, c.b), c.equal);
        // The swapped call shows that the result does not depend on argument order, which also
        // tries each unequal length from both sides.
        EXPECT_EQ(EqualNoCase(c.b, c.a), c.equal);
    }
}

TEST(AsciiCaseTest, PrefixAndSuffix) {
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view part;
        bool starts;
        bool ends;
    };
    // An empty part matches at both ends, even though no byte is compared; a part longer than the
    // text must fail before any pointer is moved back from the text's end.
    const Case cases[] = {
        {"extension", "Setup.LOG", ".log", false, true},
        {"versioned folder", "Agent.BETA.1234", "agent.beta.", true, false},
        {"whole text", "Agent.app", "AGENT.APP", true, true},
        {"empty part", "x", "", true, true},
        {"part longer than the text", ".app", "a.app", false, false},
        {"empty text", "", ".app", false, false},
        {"NUL inside the part", "a\0.log"sv, "A\0"sv, true, false},
        {"NUL is no terminator", "name.log\0x"sv, ".log", false, false},
        {"high bytes compare as themselves", "\xC4.app", "\xE4", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StartsWithNoCase(c.text, c.part), c.starts);
        EXPECT_EQ(EndsWithNoCase(c.text, c.part), c.ends);
    }
}

TEST(AsciiCaseTest, FindFirstAndLast) {
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view needle;
        size_t from;
        size_t first;
        size_t last;
    };
    // In the first case the slash at 22 ends the match at 8 and begins the match at 22, so a
    // search that skipped whole matches would miss the last one. "aAaA" checks the same with 0 and
    // 2.
    const Case cases[] = {
        {"path part", "/Volumes/apps/OSTRAVEL/Apps/Ostravel/x", "/apps/ostravel/", 0, 8, 22},
        {"from skips an earlier one", "abcABCabc", "ABC", 1, 3, 6},
        {"from at a match", "abcABC", "abc", 3, 3, 3},
        {"none", "abc", "abd", 0, kNone, kNone},
        {"needle longer", "ab", "abc", 0, kNone, kNone},
        {"empty needle", "abc", "", 1, 1, 3},
        {"empty needle at the end", "abc", "", 3, 3, 3},
        {"from past the end", "abc", "", 4, kNone, 3},
        {"overlapping matches", "aAaA", "aa", 0, 0, 2},
        {"NUL inside", "x\0Yy\0y"sv, "\0y"sv, 0, 1, 4},
        {"high bytes", "\xC4\xE4", "\xE4", 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FindNoCase(c.text, c.needle, c.from), c.first);
        // The backward search takes no `from`, so the case with `from` 4 still expects 3, the end
        // of "abc", for its empty needle.
        EXPECT_EQ(FindLastNoCase(c.text, c.needle), c.last);
        // Caseless finds agree with the plain ones once both sides are folded.
        const std::string text = ToLower(c.text);
        const std::string needle = ToLower(c.needle);
        EXPECT_EQ(std::string_view(text).find(needle, c.from), c.first);
        EXPECT_EQ(std::string_view(text).rfind(needle), c.last);
    }
}

TEST(AsciiCaseTest, CaseMapping) {
    EXPECT_EQ(ToLower("Ostravel-SETUP_1.0"), "ostravel-setup_1.0");
    EXPECT_EQ(ToUpper("quarnvale_enUS"), "QUARNVALE_ENUS");
    // '@' and '[' are the neighbours of 'A' and 'Z', which catches a range check that is off by
    // one; the letter after the NUL must still be mapped.
    EXPECT_EQ(ToLower("\xC3\x89@[Z\0A"sv), "\xC3\x89@[z\0a"sv);
    EXPECT_EQ(ToUpper("\xC3\xA9`{z\0a"sv), "\xC3\xA9`{Z\0A"sv);
    // Evaluated at compile time, so these also prove that the single-character forms are usable in
    // constant expressions.
    static_assert(ToLower('Q') == 'q' && ToLower('q') == 'q' && ToLower('@') == '@');
    static_assert(ToUpper('q') == 'Q' && ToUpper('`') == '`' && ToUpper('\xE4') == '\xE4');
}

}  // namespace
}  // namespace Corvalen::String::Ascii
