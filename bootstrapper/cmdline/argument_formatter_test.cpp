/*
 * Pins down which value texts the three formatter types accept, what they store and what they
 * write back. The table tests give each case a fresh field with a known starting value, so a
 * refused text shows as that value left in place. The later tests change the bound variables
 * between calls and expect Format to follow.
 */
#include "bootstrapper/cmdline/argument_formatter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace Bootstrapper {
namespace {

TEST(ArgumentFormatterTest, StringValues) {
    struct Case {
        const char* name;
        std::string value;
        bool ok;
        std::string field;  // afterwards
    };
    // Trimming stops at the first character that is not a double quote, so an inner quote stays.
    // Spaces stay as well, because this trim set, unlike kArgumentTrimSet, holds no white space.
    const Case cases[] = {
        {"plain", "enUS", true, "enUS"},
        {"quoted", "\"enUS\"", true, "enUS"},
        {"only quotes trimmed, not spaces", " enUS ", true, " enUS "},
        {"inner quote kept", "a\"b", true, "a\"b"},
        {"spaces inside kept", "/Volumes/My Disk", true, "/Volumes/My Disk"},
        {"empty fails", "", false, "before"},
        {"quotes only fail", "\"\"", false, "before"},
        {"dashes kept", "/tmp/a--b", true, "/tmp/a--b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string field = "before";
        auto formatter = MakeFormatter("lang", &field);
        EXPECT_EQ(formatter->Parse(c.value), c.ok);
        EXPECT_EQ(field, c.field);
    }
}

TEST(ArgumentFormatterTest, IntegerValues) {
    struct Case {
        const char* value;
        bool ok;
        int32_t field;  // afterwards; 42 = unchanged
    };
    // Both ends of the 32-bit range are tested together with the first value beyond each. The
    // 23-digit row would overflow even 64 bits if reading did not stop early. Only one sign is
    // consumed, so "--1" and "+-1" fail at their second character.
    const Case cases[] = {
        {"0", true, 0},
        {"7", true, 7},
        {"+7", true, 7},
        {"-7", true, -7},
        {"\"3\"", true, 3},
        {"007", true, 7},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 42},
        {"-2147483649", false, 42},
        {"99999999999999999999999", false, 42},
        {"", false, 42},
        {"+", false, 42},
        {"-", false, 42},
        {"12abc", false, 42},
        {"abc", false, 42},
        {"1.5", false, 42},
        {" 1", false, 42},
        {"1 ", false, 42},
        {"0x10", false, 42},
        {"--1", false, 42},
        {"+-1", false, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // No accepted row yields 42, so finding it afterwards means nothing was stored.
        int32_t field = 42;
        auto formatter = MakeFormatter("transport", &field);
        EXPECT_EQ(formatter->Parse(c.value), c.ok);
        EXPECT_EQ(field, c.field);
    }
}

TEST(ArgumentFormatterTest, BoolValues) {
    struct Case {
        const char* value;
        bool ok;
    };
    // Two quotes trim to nothing and count as the option named alone; even "true" is refused,
    // because a bool option takes no text.
    const Case cases[] = {{"", true}, {"\"\"", true}, {"1", false}, {"true", false}, {"0", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        bool field = false;
        auto formatter = MakeFormatter("selectlang", &field);
        EXPECT_EQ(formatter->Parse(c.value), c.ok);
        // The field starts as false, so it must end up equal to the result of Parse.
        EXPECT_EQ(field, c.ok);
    }
}

TEST(ArgumentFormatterTest, FormatWritesOneArgumentPerType) {
    std::string text = "x --y";
    int32_t number = -12;
    bool flag = true;
    // Would remain visible in the first result if Format appended instead of replacing.
    std::string output = "stale";

    MakeFormatter("metadata", &text)->Format(output);
    EXPECT_EQ(output, "--metadata=x --y");
    // Format does not check the value: an empty string still gives the name and "=", although
    // Parse refuses empty text.
    text.clear();
    MakeFormatter("metadata", &text)->Format(output);
    EXPECT_EQ(output, "--metadata=");

    MakeFormatter("cmdver", &number)->Format(output);
    EXPECT_EQ(output, "--cmdver=-12");
    number = INT32_MIN;
    MakeFormatter("cmdver", &number)->Format(output);
    EXPECT_EQ(output, "--cmdver=-2147483648");

    MakeFormatter("elevated", &flag)->Format(output);
    EXPECT_EQ(output, "--elevated");
    flag = false;
    MakeFormatter("elevated", &flag)->Format(output);
    EXPECT_EQ(output, "");
}

TEST(ArgumentFormatterTest, FormatterReadsTheFieldWhenFormatting) {
    std::string field;
    auto formatter = MakeFormatter("game", &field);
    // Assigned after the formatter was made, so the result shows that the formatter holds a
    // pointer and not a copy.
    field = "ostv";
    std::string output;
    formatter->Format(output);
    EXPECT_EQ(output, "--game=ostv");
    EXPECT_EQ(formatter->GetName(), "game");
    EXPECT_EQ(formatter->TrimValue("\"\"a\"\""), "a");
}

}  // namespace
}  // namespace Bootstrapper
