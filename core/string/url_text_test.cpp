/*
 * Checks percent-encoding in two ways: a table of texts with their exact output, run through both
 * the returning and the appending function, and a sweep of the 256 byte values against
 * IsUrlUnreserved.
 */
#include "core/string/url_text.h"

#include <string>

#include <gtest/gtest.h>

namespace Corvalen::String {
namespace {

TEST(UrlTextTest, PercentEncodingKeepsOnlyUnreservedBytes) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"unreserved stay", "AZaz09-._~", "AZaz09-._~"},
        {"separators and space", "/APP/boot strapper", "%2FAPP%2Fboot%20strapper"},
        {"query characters", "a=1&b=2?#", "a%3D1%26b%3D2%3F%23"},
        {"percent itself", "100%", "100%25"},
        {"UTF-8 byte by byte, upper-case digits", "\xC3\xA9", "%C3%A9"},
        {"NUL and DEL", std::string("\0\x7F", 2), "%00%7F"},
        {"the byte 0xFF", "\xFF", "%FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PercentEncoded(c.text), c.expected);
        // A non-empty start shows that the encoder adds to the string and keeps what it held.
        std::string appended = "x/";
        AppendPercentEncoded(appended, c.text);
        EXPECT_EQ(appended, "x/" + c.expected);
    }
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        const std::string one(1, static_cast<char>(c));
        const std::string encoded = PercentEncoded(one);
        // A kept byte gives one output byte and an escaped one three, so the size alone tells
        // which path was taken.
        EXPECT_EQ(encoded.size() == 1, IsUrlUnreserved(static_cast<unsigned char>(c)));
    }
}

}  // namespace
}  // namespace Corvalen::String
