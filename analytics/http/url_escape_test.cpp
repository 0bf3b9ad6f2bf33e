/*
 * Checks UrlEscape against a table of plain and escaped texts.
 */
#include "analytics/http/url_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace qva::analytics {
namespace {

TEST(UrlEscape, KeepsOnlyTheUnreservedCharacters) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    // The explicit length 3 keeps the leading zero byte, where a plain C string would end; the
    // last case is one two-byte UTF-8 character, escaped byte by byte.
    const Case cases[] = {
        {"", ""},
        {"/APP/bootstrapper", "%2FAPP%2Fbootstrapper"},
        {"a b", "a%20b"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"&=?#+%", "%26%3D%3F%23%2B%25"},
        {std::string("\0\xff\x7f", 3), "%00%FF%7F"},
        {"\xc3\xa9", "%C3%A9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(UrlEscape(c.text), c.escaped);
    }
}

}  // namespace
}  // namespace qva::analytics
