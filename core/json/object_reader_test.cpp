#include "core/json/object_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/json_test_support.h"

namespace Corvalen::Json {
namespace {

using Ordered = nlohmann::ordered_json;
using Sorted = nlohmann::json;

using Testing::NestedObjects;

std::vector<std::string> Names(const Ordered& object) {
    std::vector<std::string> names;
    for (auto it = object.begin(); it != object.end(); ++it)
        names.push_back(it.key());
    return names;
}

TEST(ObjectReaderTest, FailuresSayWhatAndWhere) {
    struct Case {
        const char* name;
        std::string text;
        ReadFailure failure;
        size_t beginOffset;
        size_t endOffset;
    };
    const std::string deep = NestedObjects(5);
    const std::vector<Case> cases = {
        {"bad literal on the second line", "{\n  \"a\": tru\n}", ReadFailure::kToken, 12, 12},
        {"bad escape", "{\"a\": \"\\q\"}", ReadFailure::kToken, 8, 8},
        {"ill-formed UTF-8", "{\"a\": \"\xC3\x28\"}", ReadFailure::kToken, 8, 8},
        {"number too large for a double", "{\"a\": 1e400}", ReadFailure::kToken, 0, 0},
        {"token error inside a root array", "[tru]", ReadFailure::kToken, 4, 4},
        {"empty text", "", ReadFailure::kStructure, 0, 0},
        {"cut short", "{\"a\": 1", ReadFailure::kStructure, 7, 7},
        {"trailing comma", "{\"a\": 1,}", ReadFailure::kStructure, 8, 8},
        {"second value", "{} {}", ReadFailure::kStructure, 3, 3},
        {"array at the root", "[1, 2]", ReadFailure::kNotAnObject, 0, 0},
        {"string at the root", "\"x\"", ReadFailure::kNotAnObject, 0, 0},
        // The tokeniser does not say where the depth ran out: the whole text is the place.
        {"one level too deep", deep, ReadFailure::kTooDeep, 0, deep.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ordered root = {{"untouched", true}};
        ReadError error;
        ReadOptions options;
        options.maxDepth = 4;
        EXPECT_FALSE(ReadObject(c.text, root, options, &error));
        EXPECT_EQ(root, Ordered({{"untouched", true}}));
        EXPECT_EQ(error.failure, c.failure);
        EXPECT_FALSE(error.message.empty());
        EXPECT_EQ(error.begin.offset, c.beginOffset);
        EXPECT_EQ(error.end.offset, c.endOffset);
    }
    ReadError error;
    Ordered root;
    ASSERT_FALSE(ReadObject("{\n  \"a\": tru\n}", root, {}, &error));
    EXPECT_EQ(error.begin.line, 1u);
    EXPECT_EQ(error.begin.column, 10u);   // the line break that ends "tru"
    EXPECT_FALSE(ReadObject("{", root));  // the error is optional
}

TEST(ObjectReaderTest, DuplicateNamesKeepTheirFirstPlaceAndTheChosenValue) {
    // Objects below and above the size from which names are found through a table (and one
    // large enough for the table to grow), each naming its first, a middle and its last member
    // again, with values of every kind; nested objects hold duplicates of their own.
    struct Case {
        const char* name;
        int members;
    };
    const Case cases[] = {{"small object", 5}, {"at the table", 16}, {"large object", 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int last = c.members - 1;
        std::string text = "{";
        for (int i = 0; i < c.members; ++i)
            text += "\"m" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
        text += "\"m0\": {\"k\": 1, \"k\": [2]}, ";
        text += "\"m" + std::to_string(c.members / 2) + "\": [[{}]], ";
        text += "\"m" + std::to_string(last) + "\": \"again\", \"end\": null}";

        Ordered first;
        ASSERT_TRUE(ReadObject(text, first));
        Ordered taken;
        ReadOptions options;
        options.duplicates = DuplicateNames::kTakeLast;
        ASSERT_TRUE(ReadObject(text, taken, options));

        std::vector<std::string> names;
        for (int i = 0; i < c.members; ++i)
            names.push_back("m" + std::to_string(i));
        names.push_back("end");
        EXPECT_EQ(Names(first), names);
        EXPECT_EQ(Names(taken), names);
        for (int i = 0; i < c.members; ++i)
            EXPECT_EQ(first["m" + std::to_string(i)], i);
        EXPECT_EQ(taken["m0"], Ordered::parse("{\"k\": [2]}"));
        EXPECT_EQ(taken["m" + std::to_string(c.members / 2)], Ordered::parse("[[{}]]"));
        EXPECT_EQ(taken["m" + std::to_string(last)], "again");
        EXPECT_EQ(taken["m1"], 1);
    }

    // The same name in sibling objects is no duplicate.
    Ordered siblings;
    ASSERT_TRUE(ReadObject("{\"a\": {\"k\": 1}, \"b\": [{\"k\": 2}, {\"k\": 3}]}", siblings));
    EXPECT_EQ(siblings["a"]["k"], 1);
    EXPECT_EQ(siblings["b"][1]["k"], 3);
}

TEST(ObjectReaderTest, NestingIsBoundedOverEveryValue) {
    ReadOptions options;
    options.maxDepth = 8;
    Ordered root;
    EXPECT_TRUE(ReadObject(NestedObjects(8), root, options));
    ReadError error;
    EXPECT_FALSE(ReadObject(NestedObjects(9), root, options, &error));
    EXPECT_EQ(error.failure, ReadFailure::kTooDeep);
    // A value that is skipped, not built, still counts: the second "a" and a root array.
    const std::string duplicate = "{\"a\": 1, \"a\": " + NestedObjects(8) + "}";
    EXPECT_FALSE(ReadObject(duplicate, root, options, &error));
    EXPECT_EQ(error.failure, ReadFailure::kTooDeep);
    EXPECT_FALSE(ReadObject(std::string(9, '[') + std::string(9, ']'), root, options, &error));
    EXPECT_EQ(error.failure, ReadFailure::kTooDeep);
    // Far too deep fails at the bound, before the rest is looked at.
    EXPECT_FALSE(ReadObject("{\"a\":" + std::string(1000000, '['), root, {}, &error));
    EXPECT_EQ(error.failure, ReadFailure::kTooDeep);
}

TEST(ObjectReaderTest, ReadsIntoASortedDocumentToo) {
    Sorted root;
    ReadOptions options;
    options.duplicates = DuplicateNames::kTakeLast;
    ASSERT_TRUE(
        ReadObject("{\"z\": 1, \"a\": [true, null, 2.5, -3, \"s\"], \"z\": 2}", root, options));
    EXPECT_EQ(root, Sorted::parse("{\"a\": [true, null, 2.5, -3, \"s\"], \"z\": 2}"));
    ASSERT_TRUE(ReadObject(" {\"z\": 1, \"z\": 2}\n", root));
    EXPECT_EQ(root, Sorted::parse("{\"z\": 1}"));
}

}  // namespace
}  // namespace Corvalen::Json
