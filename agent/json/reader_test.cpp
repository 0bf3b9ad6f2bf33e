/*
 * Checks Reader::Read through its results: which exception each kind of bad text raises, what
 * becomes of the object, member order and repeated names, the nesting limit and the stream
 * overload. ReadFailure turns a throw into a plain value, so the failure cases fit in one table. A
 * last test covers the casts AsObject and AsArray of the document model.
 */
#include "agent/json/reader.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json_test_support.h"

namespace json {
namespace {

enum class Failure { kNone, kScan, kParse };

// Which exception Read throws for `text`; the object must be untouched on failure.
Failure ReadFailure(const std::string& text) {
    Object object = NewObject();
    // Gives the handlers something to count: an object emptied by a failed read would have size 0.
    object["untouched"] = true;
    try {
        Reader::Read(object, text);
    } catch (const Reader::ScanException&) {
        EXPECT_EQ(object.size(), 1u);
        return Failure::kScan;
    } catch (const Reader::ParseException&) {
        EXPECT_EQ(object.size(), 1u);
        return Failure::kParse;
    }
    return Failure::kNone;
}

TEST(ReaderTest, FailuresHaveTheirExceptionKind) {
    struct Case {
        const char* name;
        std::string text;
        Failure expected;
    };
    // A bad token wins over a wrong structure: "[tru]" has both a wrong root and a bad literal and
    // is a scan failure, while "[1, 2]" has sound tokens and is a parse failure. In the same way a
    // string cut short is a broken token, but an object cut short is good tokens that end too
    // early. 1e400 exceeds the largest double, about 1.8e308, and the byte 0xC3 needs a
    // continuation byte after it, which 0x28 is not.
    const std::vector<Case> cases = {
        {"object", "{\"a\": 1}", Failure::kNone},
        {"white space around", " \n\t{}\r\n ", Failure::kNone},
        {"empty text", "", Failure::kParse},
        {"only white space", "  \n", Failure::kParse},
        {"array at the root", "[1, 2]", Failure::kParse},
        {"bad literal in an array at the root", "[tru]", Failure::kScan},
        {"string at the root", "\"x\"", Failure::kParse},
        {"object cut short", "{\"a\": 1", Failure::kParse},
        {"missing value", "{\"a\": }", Failure::kParse},
        {"missing colon", "{\"a\" 1}", Failure::kParse},
        {"trailing comma", "{\"a\": 1,}", Failure::kParse},
        {"second value after the object", "{} {}", Failure::kParse},
        {"name not a string", "{a: 1}", Failure::kScan},
        {"bad literal", "{\"a\": tru}", Failure::kScan},
        {"bad escape", "{\"a\": \"\\q\"}", Failure::kScan},
        {"raw control character in a string", "{\"a\": \"x\x01y\"}", Failure::kScan},
        {"string cut short", "{\"a\": \"abc", Failure::kScan},
        {"ill-formed UTF-8", "{\"a\": \"\xc3\x28\"}", Failure::kScan},
        {"number too large", "{\"a\": 1e400}", Failure::kScan},
        {"comment", "{/* c */}", Failure::kScan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadFailure(c.text), c.expected);
    }
}

TEST(ReaderTest, ReaderExceptionsAreJsonExceptions) {
    Object object;
    // The first text ends early and the second has a bad token, so both derived types are caught
    // through their base.
    EXPECT_THROW(Reader::Read(object, "{"), Exception);
    EXPECT_THROW(Reader::Read(object, "{\"a\": x}"), Exception);
}

TEST(ReaderTest, ReportsWhereTheScanFailed) {
    Object object;
    try {
        Reader::Read(object, "{\n  \"a\": tru\n}");
        FAIL() << "no exception";
    } catch (const Reader::ScanException& error) {
        EXPECT_EQ(error.location().line, 1u);
        EXPECT_GT(error.location().column, 0u);
    }
}

TEST(ReaderTest, KeepsDocumentOrderAndTheFirstOfDuplicateNames) {
    Object object;
    Reader::Read(object,
                 "{\"z\": 1, \"a\": {\"k\": 1, \"k\": {\"x\": 1}}, \"z\": [2], \"m\": \"s\"}");
    std::vector<std::string> names;
    for (auto it = object.begin(); it != object.end(); ++it)
        names.push_back(it.key());
    // A repeated name neither moves nor adds a member: "z" stays first. The order is that of the
    // text, not alphabetical.
    EXPECT_EQ(names, (std::vector<std::string>{"z", "a", "m"}));
    EXPECT_EQ(object["z"], 1);
    // The second "k" holds an object, so an overwritten or merged value would show in this
    // comparison.
    EXPECT_EQ(object["a"], Value::parse("{\"k\": 1}"));
}

TEST(ReaderTest, FindsDuplicateNamesInLargeObjects) {
    // Enough members for names to be looked up through the reader's table, with duplicates of
    // the first, a middle and the last name before them, holding values of every kind.
    std::string text = "{";
    for (int i = 0; i < 200; ++i)
        text += "\"m" + std::to_string(i) + "\": " + std::to_string(i) + ",";
    text += "\"m0\": {\"deep\": [[{}]]}, \"m100\": [1, 2], \"m199\": \"x\", \"last\": true,";
    text += "\"m0\": null}";
    Object object;
    Reader::Read(object, text);
    // 200 numbered names and "last" make 201; the four repeats ("m0" twice, "m100" and "m199") add
    // nothing.
    ASSERT_EQ(object.size(), 201u);
    int i = 0;
    for (auto it = object.begin(); it != object.end() && i < 200; ++it, ++i) {
        EXPECT_EQ(it.key(), "m" + std::to_string(i));
        EXPECT_EQ(it.value(), i);
    }
    EXPECT_EQ(object["last"], true);
}

TEST(ReaderTest, SameNameInSiblingObjectsIsNoDuplicate) {
    Object object;
    // Names are tracked for each object separately, whether the objects are member values or
    // elements of one array.
    Reader::Read(object, "{\"a\": {\"k\": 1}, \"b\": {\"k\": 2}, \"c\": [{\"k\": 3}, {\"k\": 4}]}");
    EXPECT_EQ(object["a"]["k"], 1);
    EXPECT_EQ(object["b"]["k"], 2);
    EXPECT_EQ(object["c"][1]["k"], 4);
}

TEST(ReaderTest, BoundsNesting) {
    using Corvalen::Json::Testing::NestedObjects;
    Object object;
    // Tests both sides of the limit: 512 levels are read, 513 are refused.
    EXPECT_NO_THROW(Reader::Read(object, NestedObjects(Reader::kMaxDepth)));
    EXPECT_THROW(Reader::Read(object, NestedObjects(Reader::kMaxDepth + 1)),
                 Reader::ParseException);
    // Far past the limit and never closed, so the reader must give up with an exception however
    // long the run of brackets is.
    std::string arrays = "{\"a\":" + std::string(100000, '[');
    EXPECT_THROW(Reader::Read(object, arrays), Reader::ParseException);
    // The value of a duplicate name is skipped, not built, and still counts.
    const std::string duplicate = "{\"a\": 1, \"a\":" + NestedObjects(Reader::kMaxDepth) + "}";
    // The outer object is level 1, so the 512 levels of the skipped value reach 513.
    EXPECT_THROW(Reader::Read(object, duplicate), Reader::ParseException);
    const std::string rootArray = std::string(Reader::kMaxDepth + 1, '[');
    EXPECT_THROW(Reader::Read(object, rootArray + std::string(Reader::kMaxDepth + 1, ']')),
                 Reader::ParseException);
}

TEST(ReaderTest, ReadsAWholeStream) {
    std::istringstream stream("{\"a\": \"b\"}");
    Object object;
    Reader::Read(object, stream);
    EXPECT_EQ(object["a"], "b");
    // Text that ends early fails through the stream overload just as it does from a string.
    std::istringstream bad("{\"a\": ");
    EXPECT_THROW(Reader::Read(object, bad), Reader::ParseException);
}

TEST(DocumentTest, CastsThrowTheModelsException) {
    const Value number = 1;
    // A cast to the wrong kind throws the module's own exception type, so one handler for
    // Exception covers reading and casting.
    EXPECT_THROW(AsObject(number), Exception);
    EXPECT_THROW(AsArray(NewObject()), Exception);
    EXPECT_NO_THROW(AsObject(NewObject()));
    EXPECT_NO_THROW(AsArray(NewArray()));
}

}  // namespace
}  // namespace json
