/*
 * Compares EscapeXml output with expected text for markup characters, existing entities, quotes,
 * UTF-8 and embedded NULs.
 */
#include "core/string/xml_text.h"

#include <string>

#include <gtest/gtest.h>

namespace Corvalen::String {
namespace {

TEST(XmlTextTest, EscapeXmlReplacesMarkupCharactersOnly) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // Escaping is not idempotent: the ampersand of an existing entity is replaced again, so
    // callers must escape once. The NUL row passes length 3 because a plain literal would end at
    // the NUL.
    const Case cases[] = {
        {"empty", "", ""},
        {"plain", "Pvok 1.2", "Pvok 1.2"},
        {"each markup character", "&<>\"", "&amp;&lt;&gt;&quot;"},
        {"an entity is escaped again", "&amp;", "&amp;amp;"},
        {"attribute break-out", "x\" evil=\"1", "x&quot; evil=&quot;1"},
        {"single quote and UTF-8 stay", "l'\xC3\xA9t\xC3\xA9", "l'\xC3\xA9t\xC3\xA9"},
        {"a NUL byte is kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EscapeXml(c.text), c.expected);
    }
}

}  // namespace
}  // namespace Corvalen::String
