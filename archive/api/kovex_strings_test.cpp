/*
 * Checks the bounded searches and the caseless comparison on short literals, chiefly at the edges:
 * where the window ends, where the text ends, and what null arguments do to the count.
 */
#include "archive/api/kovex_strings.h"

#include <gtest/gtest.h>

namespace Corvalen::String {
namespace {

TEST(KovexStringsTest, FirstAndLastOccurrenceWithTheirCounts) {
    // 'b' is the second and the fourth byte; n = 3 sees only the first of them.
    const char* text = "abab";
    int32_t n = 3;
    // The two searches count differently. The first 'b' is at index 1, so bytes 1 and 2 of the
    // 3-byte window remain and n is 2; the last-occurrence search reads the whole window and
    // leaves 0.
    EXPECT_EQ(FindCharN(text, 'b', &n), text + 1);
    EXPECT_EQ(n, 2);
    n = 3;
    EXPECT_EQ(FindLastCharN(text, 'b', &n), text + 1);
    EXPECT_EQ(n, 0);

    struct Case {
        const char* name;
        const char* text;
        char character;
        int32_t n;
        int lastAt;  // -1: none
        int32_t countAfter;
    };
    const Case cases[] = {
        {"whole text", "abab", 'b', 4, 3, 0},
        {"window past the end stops at the terminator", "abab", 'a', 10, 2, 6},
        {"no match", "abab", 'z', 4, -1, 0},
        {"empty window", "abab", 'a', 0, -1, 0},
        {"negative window counts as empty", "abab", 'a', -3, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t count = c.n;
        const char* found = FindLastCharN(c.text, c.character, &count);
        EXPECT_EQ(found, c.lastAt < 0 ? nullptr : c.text + c.lastAt);
        EXPECT_EQ(count, c.countAfter);
    }
}

TEST(KovexStringsTest, NullTextOrNulCharacterLeaveTheCount) {
    int32_t n = 5;
    EXPECT_EQ(FindLastCharN(nullptr, 'a', &n), nullptr);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(FindLastCharN("abc", '\0', &n), nullptr);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(FindLastCharN("abc", 'a', nullptr), nullptr);
    EXPECT_EQ(FindCharN(nullptr, 'a', &n), nullptr);
    EXPECT_EQ(n, 5);
}

TEST(KovexStringsTest, EqualNoCaseN) {
    EXPECT_TRUE(EqualNoCaseN("Setup.EXE", "setup.exe", 9));
    // Six bytes cover "Setup." and match without case; the seventh compares 'E' with 'd'.
    EXPECT_TRUE(EqualNoCaseN("Setup.EXE", "SETUP.dll", 6));
    EXPECT_FALSE(EqualNoCaseN("Setup.EXE", "SETUP.dll", 7));
    // The fourth byte compares the terminator of "abc" with 'd', so a shorter text is not equal to
    // a longer one.
    EXPECT_FALSE(EqualNoCaseN("abc", "abcd", 4));
    EXPECT_TRUE(EqualNoCaseN("abc", "xyz", 0));
    EXPECT_FALSE(EqualNoCaseN(nullptr, "a", 1));
    EXPECT_FALSE(EqualNoCaseN("a", nullptr, 1));
    EXPECT_FALSE(EqualNoCaseN(nullptr, nullptr, 1));
}

}  // namespace
}  // namespace Corvalen::String
