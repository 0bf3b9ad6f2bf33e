/*
 * Pins the JSON writer's output by building documents in memory and comparing the text with
 * expected strings byte for byte. One table-driven test covers layout, numbers and escaping
 * through the static Write. The others check that Write appends, that a Writer used directly gives
 * the same text, that non-finite numbers turn into null, and that the reader restores a written
 * document. Each case or test uses its own string, because the writer adds to whatever the string
 * already holds.
 */
#include "agent/json/writer.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/json/reader.h"

namespace json {
namespace {

// Nesting calls builds nested documents without naming each level: ObjectWith("p", ObjectWith("q",
// NewArray())) is {"p": {"q": []}}.
Object ObjectWith(const std::string& name, Value value) {
    Object object = NewObject();
    object[name] = std::move(value);
    return object;
}

struct WriteCase {
    const char* name;
    Object object;
    std::string expected;
};

TEST(WriterTest, WritesTheFixedLayout) {
    Object nested = NewObject();
    nested["inner"] = "x";
    nested["list"] = Array{1, "two", nullptr};
    Object ordered = NewObject();
    ordered["z"] = 1;
    ordered["a"] = 2;
    Object deep = NewObject();
    // Three levels, o over p over q, so the closing braces must step back through two, one and
    // zero tabs.
    deep["o"] = ObjectWith("p", ObjectWith("q", NewArray()));

    // In the control-byte row the explicit length 4 keeps the zero byte, which would otherwise end
    // the literal after two characters. In the UTF-8 row the letter e is spelled \x65, since a
    // plain e after \x9f would be read as another hex digit. The 1e31 row expects the exact value
    // of the nearest double, not a one followed by zeros.
    const std::vector<WriteCase> cases = {
        {"empty object", NewObject(), "{}"},
        {"one boolean", ObjectWith("a", true), "{\n\t\"a\" : true\n}"},
        {"false and null", ObjectWith("f", false), "{\n\t\"f\" : false\n}"},
        {"null", ObjectWith("n", nullptr), "{\n\t\"n\" : null\n}"},
        {"empty array on the member's line", ObjectWith("list", NewArray()),
         "{\n\t\"list\" : []\n}"},
        {"empty object member", ObjectWith("o", NewObject()), "{\n\t\"o\" : {}\n}"},
        {"members keep insertion order", ordered, "{\n\t\"z\" : 1.000000,\n\t\"a\" : 2.000000\n}"},
        {"nesting indents by depth", ObjectWith("n", nested),
         "{\n\t\"n\" : {\n\t\t\"inner\" : \"x\",\n\t\t\"list\" : "
         "[\n\t\t\t1.000000,\n\t\t\t\"two\",\n"
         "\t\t\tnull\n\t\t]\n\t}\n}"},
        {"deep nesting closes at each name's indentation", deep,
         "{\n\t\"o\" : {\n\t\t\"p\" : {\n\t\t\t\"q\" : []\n\t\t}\n\t}\n}"},
        {"array of objects", ObjectWith("a", Array{ObjectWith("k", "v"), NewObject()}),
         "{\n\t\"a\" : [\n\t\t{\n\t\t\t\"k\" : \"v\"\n\t\t},\n\t\t{}\n\t]\n}"},
        {"integer number", ObjectWith("n", 1), "{\n\t\"n\" : 1.000000\n}"},
        {"fraction", ObjectWith("n", 0.5), "{\n\t\"n\" : 0.500000\n}"},
        {"tiny fraction rounds to zero", ObjectWith("n", 0.0000001), "{\n\t\"n\" : 0.000000\n}"},
        {"negative", ObjectWith("n", -2.25), "{\n\t\"n\" : -2.250000\n}"},
        {"large number keeps its tail", ObjectWith("n", 1e31),
         "{\n\t\"n\" : 9999999999999999635896294965248.000000\n}"},
        {"quote and backslash", ObjectWith("s", "a\"b\\c"), "{\n\t\"s\" : \"a\\\"b\\\\c\"\n}"},
        {"named control escapes", ObjectWith("s", "\b\t\n\f\r"),
         "{\n\t\"s\" : \"\\b\\t\\n\\f\\r\"\n}"},
        {"other control bytes as \\u00XX", ObjectWith("s", std::string("\x01\x1f\x00z", 4)),
         "{\n\t\"s\" : \"\\u0001\\u001f\\u0000z\"\n}"},
        {"delete and slash unchanged", ObjectWith("s", "\x7f/"), "{\n\t\"s\" : \"\x7f/\"\n}"},
        {"UTF-8 passes through", ObjectWith("s", "Gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac"),
         "{\n\t\"s\" : \"Gr\xc3\xbc\xc3\x9f\x65 \xe2\x82\xac\"\n}"},
        {"member name escaped like a string", ObjectWith("a\"b", 1),
         "{\n\t\"a\\\"b\" : 1.000000\n}"},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        Writer::Write(c.object, text);
        EXPECT_EQ(text, c.expected);
    }
}

TEST(WriterTest, AppendsAndWriteObjectMatchesWrite) {
    std::string text = "prefix:";
    Writer::Write(ObjectWith("a", true), text);
    EXPECT_EQ(text, "prefix:{\n\t\"a\" : true\n}");

    std::string direct;
    Writer writer(&direct);
    writer.WriteObject(ObjectWith("a", true));
    EXPECT_EQ(direct, "{\n\t\"a\" : true\n}");
}

TEST(WriterTest, NonFiniteNumbersBecomeNull) {
    // Each value is written with no enclosing object, so the expected text is a bare null without
    // indentation.
    for (double value :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()}) {
        std::string text;
        Writer writer(&text);
        writer.WriteNumber(value);
        EXPECT_EQ(text, "null");
    }
}

TEST(WriterTest, OutputReadsBackToTheSameDocument) {
    // The strings cover quotes in a name, a line feed, a control byte, a tab and UTF-8. Numbers
    // are absent on purpose of equality: six decimals would turn 0.0000001 into 0.
    Object object = NewObject();
    object["name \"quoted\""] = "line\nbreak\x02 tab\t \xc3\xa9";
    object["list"] = Array{true, false, nullptr, "s", NewArray(), NewObject()};
    object["nested"] = ObjectWith("k", ObjectWith("deeper", "v"));
    std::string text;
    Writer::Write(object, text);
    Object back;
    Reader::Read(back, text);
    EXPECT_EQ(back, object);
}

}  // namespace
}  // namespace json
