/*
 * Compares the formatted text with literals for ordinary, negative and extreme numbers, through
 * both the string and the stream functions. The buffer function is then tested at the sizes where
 * the text just fits or just fails to, including that a refused call leaves the buffer untouched.
 */
#include "bootstrapper/errors/error_code.h"

#include <climits>
#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

namespace Bootstrapper {
namespace {

TEST(ErrorCodeTest, FormatsEngineAndAgentCodes) {
    struct Case {
        const char* name;
        bool agent;
        int32_t number;
        const char* expected;
    };
    // The last eight characters are the number in hexadecimal: 2300 is 8 * 256 + 15 * 16 + 12,
    // hence 000008FC.
    const Case cases[] = {
        {"engine 12", false, 12, "QXROSVBTS0000000C"},
        {"agent 2300", true, 2300, "QXROSVAGT000008FC"},
        {"engine 0", false, 0, "QXROSVBTS00000000"},
        {"engine 1000", false, 1000, "QXROSVBTS000003E8"},
        {"engine -1 is two's complement", false, -1, "QXROSVBTSFFFFFFFF"},
        {"agent -1", true, -1, "QXROSVAGTFFFFFFFF"},
        {"lowest", false, INT32_MIN, "QXROSVBTS80000000"},
        {"highest", true, INT32_MAX, "QXROSVAGT7FFFFFFF"},
        {"upper-case digits", true, 0xABCDEF, "QXROSVAGT00ABCDEF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.agent ? FormatAgentErrorCode(c.number) : FormatBootstrapperErrorCode(c.number),
                  c.expected);
        // A new stream for each row, so its content is exactly one code text.
        std::ostringstream stream;
        if (c.agent) {
            WriteAgentErrorCode(stream, c.number);
        } else {
            WriteBootstrapperErrorCode(stream, c.number);
        }
        EXPECT_EQ(stream.str(), c.expected);
    }
}

TEST(ErrorCodeTest, MakeErrorCodeTextNeedsRoomForTheWholeText) {
    struct Case {
        const char* name;
        const char* product;
        const char* category;
        std::size_t size;
        bool ok;
        const char* expected;  // when ok
    };
    // The size is what the call is told, not the real array size, so no row may go above 64. All
    // rows format 42, which is 2A. "OSVX" makes the text 18 characters long, so it needs 19 bytes.
    const Case cases[] = {
        {"exactly 18 bytes", "OSV", "BTS", 18, true, "QXROSVBTS0000002A"},
        {"larger buffer", "OSV", "AGT", 64, true, "QXROSVAGT0000002A"},
        {"17 bytes", "OSV", "BTS", 17, false, nullptr},
        {"empty buffer", "OSV", "BTS", 0, false, nullptr},
        {"short codes are right-aligned", "OS", "B", 18, true, "QXR OS  B0000002A"},
        {"null codes count as empty", nullptr, nullptr, 18, true, "QXR      0000002A"},
        {"a longer code widens the text", "OSVX", "BTS", 19, true, "QXROSVXBTS0000002A"},
        {"a longer code does not fit 18 bytes", "OSVX", "BTS", 18, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[64];
        // The filler makes any stray write visible.
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(MakeErrorCodeText(c.product, c.category, 42, buffer, c.size), c.ok);
        if (c.ok) {
            EXPECT_STREQ(buffer, c.expected);
        } else {
            // Looks at the whole array, so writes beyond the stated size would show as well.
            for (char b : buffer)
                ASSERT_EQ(b, '#') << "a failed call must write nothing";
        }
    }
    EXPECT_FALSE(MakeErrorCodeText("OSV", "BTS", 1, nullptr, 18));
}

}  // namespace
}  // namespace Bootstrapper
