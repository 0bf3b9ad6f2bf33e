/*
 * Checks that a name is cut to the system's byte limit without splitting a character, and that
 * naming one thread leaves the calling test thread's own name alone.
 */
#include "platform/thread_name/thread_name.h"

#include <thread>

#include <gtest/gtest.h>

namespace Platform::ThreadName {
namespace {

TEST(ThreadNameTest, CutsToFifteenBytesOnCharacterBoundaries) {
    struct Case {
        const char* label;
        const char* name;
        const char* expected;
    };
    // In "two-byte char across 15", 14 ASCII bytes and a two-byte character make 16. The byte at
    // index 15 is a continuation byte, so the cut steps back to 14 and drops the whole character.
    const Case cases[] = {
        {"null", nullptr, ""},
        {"empty", "", ""},
        {"short", "Analytics", "Analytics"},
        {"exactly 15", "123456789012345", "123456789012345"},
        {"16 ascii", "1234567890123456", "123456789012345"},
        {"two-byte char ends at 15", "1234567890123\xC3\xA9X", "1234567890123\xC3\xA9"},
        {"two-byte char across 15", "12345678901234\xC3\xA9", "12345678901234"},
        {"three-byte char across 15", "1234567890123\xE2\x82\xAC", "1234567890123"},
        {"four-byte char across 15", "123456789012\xF0\x9F\x98\x80", "123456789012"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(CutForSystem(c.name), c.expected);
    }
}

TEST(ThreadNameTest, NamesTheCallingThreadOnly) {
    std::string seen;
    std::thread other([&] {
        EXPECT_TRUE(SetCurrentThreadName("Corvalen Log Thread"));
        seen = GetCurrentThreadName();
    });
    other.join();
    // 19 bytes went in and the first 15 come back.
    EXPECT_EQ(seen, "Corvalen Log Th");
    EXPECT_NE(GetCurrentThreadName(), "Corvalen Log Th");
}

}  // namespace
}  // namespace Platform::ThreadName
