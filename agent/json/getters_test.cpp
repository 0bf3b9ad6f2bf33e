/*
 * Checks what the typed getters answer and, just as closely, what they leave alone when a member
 * is missing or of another kind. Documents come from Parse, which runs a literal through
 * Reader::Read, or are built directly with NewObject and NewArray. Outputs are loaded with a
 * marker such as "keep" or -1 before the call, then both the result and the output are compared,
 * so a getter that answers false but still writes is caught. Many tests walk a table of rows, with
 * SCOPED_TRACE naming the row that failed.
 */
#include "agent/json/getters.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/json/reader.h"

namespace json {
namespace {

// Reader::Read throws on malformed text, so a mistake in a literal surfaces here instead of
// letting a test run on an empty document.
Object Parse(const std::string& text) {
    Object object;
    Reader::Read(object, text);
    return object;
}

// One member of each kind, plus edge values.
const Object& Sample() {
    // Built on the first call and shared by the tests that use it, so it stays const: a change
    // made by one test would alter the input of the next. The value of u64 is 2^64 - 1, above the
    // range of a signed 64-bit integer.
    static const Object object = Parse(R"({
        "s": "text", "b": true, "i": 7, "f": 2.9, "nf": -2.9, "big": 1e20, "nbig": -1e20,
        "u64": 18446744073709551615, "i64": 9007199254740993, "null": null,
        "arr": ["a", 1], "obj": {"link": "http://x", "k": "v"}
    })");
    return object;
}

TEST(GettersTest, ScalarsReadOnlyTheirOwnType) {
    const Object& o = Sample();
    const char* names[] = {"s", "b", "i", "f", "null", "arr", "obj", "missing"};
    // Each getter is asked for every name, so a conversion between kinds, such as the number 7
    // read as text, would fail here.
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string n = name;
        std::string text = "keep";
        EXPECT_EQ(GetJsonString(o, n, text), n == "s");
        EXPECT_EQ(text, n == "s" ? "text" : "keep");
        bool flag = false;
        EXPECT_EQ(GetJsonBool(o, n, flag), n == "b");
        // The flag starts false and "b" holds true, so this one comparison shows both that "b" was
        // stored and that no other name set it.
        EXPECT_EQ(flag, n == "b");
        int value = -5;
        // Integers and fractions are one kind to the getters: 7 and 2.9 both satisfy GetJsonInt
        // and GetJsonNumber.
        const bool isNumber = n == "i" || n == "f";
        EXPECT_EQ(GetJsonInt(o, n, value), isNumber);
        if (!isNumber) {
            EXPECT_EQ(value, -5);
        }
        double number = -5;
        EXPECT_EQ(GetJsonNumber(o, n, number), isNumber);
        if (!isNumber) {
            EXPECT_EQ(number, -5);
        }
    }
}

TEST(GettersTest, IntegersTruncateTowardZeroAndSaturate) {
    const Object& o = Sample();
    struct Case {
        const char* name;
        int asInt;
    };
    // Truncation shows on the negative side: -2.9 gives -2, where rounding down would give -3.
    // 1e20 and 18446744073709551615 lie above the int range and stop at its maximum, -1e20 stops
    // at its minimum. A plain cast of such a double to int would be undefined behaviour.
    const Case cases[] = {
        {"i", 7},
        {"f", 2},
        {"nf", -2},
        {"big", std::numeric_limits<int>::max()},
        {"nbig", std::numeric_limits<int>::min()},
        {"u64", std::numeric_limits<int>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int value = 0;
        // A value out of range still counts as read: the result is true and the nearest limit is
        // stored.
        ASSERT_TRUE(GetJsonInt(o, c.name, value));
        EXPECT_EQ(value, c.asInt);
    }
    double number = 0;
    // The member that gave 2 as an int keeps its fraction when read as a double.
    ASSERT_TRUE(GetJsonNumber(o, "f", number));
    EXPECT_DOUBLE_EQ(number, 2.9);
}

TEST(GettersTest, FindsTheFirstMemberOfAName) {
    Object o = NewObject();
    o["a"] = 1;
    o["b"] = "x";
    const Value* member = FindJsonMember(o, "b");
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(*member, "x");
    // Names are compared exactly, letter case included, so "B" does not find "b".
    EXPECT_EQ(FindJsonMember(o, "B"), nullptr);
    // A value that is not an object may be passed as one; it is searched as if it had no members.
    EXPECT_EQ(FindJsonMember(Value(3), "a"), nullptr);
}

TEST(GettersTest, NonObjectCountsAsHavingNoMembers) {
    std::string text = "keep";
    EXPECT_FALSE(GetJsonString(Value("s"), "s", text));
    // An array has no member names, so a name that looks like an index finds nothing.
    EXPECT_FALSE(GetJsonString(NewArray(), "0", text));
    EXPECT_EQ(text, "keep");
}

TEST(GettersTest, Link) {
    const Object o = Parse(R"({"l": {"link": "http://x"}, "nolink": {"a": 1},
                               "badlink": {"link": 5}, "s": "http://y"})");
    struct Case {
        const char* name;
        bool ok;
        const char* text;
    };
    // Only "l" meets both conditions: the member is an object and its "link" is a string. "nolink"
    // lacks the inner name, "badlink" holds the number 5 there, and "s" is itself a string, which
    // is not taken as the link.
    const Case cases[] = {
        {"l", true, "http://x"}, {"nolink", false, "keep"},  {"badlink", false, "keep"},
        {"s", false, "keep"},    {"missing", false, "keep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "keep";
        EXPECT_EQ(GetJsonLink(o, c.name, text), c.ok);
        EXPECT_EQ(text, c.text);
    }
}

TEST(GettersTest, ArraysTakeTheirTypeAndSkipOthers) {
    const Object o = Parse(R"({"mixed": ["a", 1, "b", 2.7, -3.9, null, true],
                               "numbers": [1, 2], "strings": ["x"], "empty": [],
                               "s": "string", "big": [1e30, -1e30, 9007199254740993]})");
    struct Case {
        const char* name;
        bool stringsOk;
        std::vector<std::string> strings;
        bool numbersOk;
        std::vector<double> numbers;
        std::vector<int64_t> int64s;
    };
    // These markers must differ from every list a row expects to be read. A row expecting the
    // single number -1 could not be told from a list that was left alone.
    const std::vector<std::string> untouchedStrings = {"old"};
    const std::vector<double> untouchedNumbers = {-1};
    const std::vector<int64_t> untouchedInts = {-1};
    // In "mixed" each getter picks its own kind: the strings are "a" and "b", the numbers 1, 2.7
    // and -3.9, which become 1, 2 and -3 as int64; null and true go to neither. Asking "numbers"
    // for strings gives false with an empty list, not the old one, because the member is an array
    // and the list is emptied before its elements are looked at. In "big", 9007199254740993 is
    // 2^53 + 1: a double rounds it to 9007199254740992, while the int64 list keeps it exact.
    const std::vector<Case> cases = {
        {"mixed", true, {"a", "b"}, true, {1, 2.7, -3.9}, {1, 2, -3}},
        {"numbers", false, {}, true, {1, 2}, {1, 2}},
        {"strings", true, {"x"}, false, {}, {}},
        {"empty", true, {}, true, {}, {}},
        {"s", false, untouchedStrings, false, untouchedNumbers, untouchedInts},
        {"missing", false, untouchedStrings, false, untouchedNumbers, untouchedInts},
        {"big",
         false,
         {},
         true,
         {1e30, -1e30, 9007199254740992.0},
         {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
          9007199254740993}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> strings = untouchedStrings;
        EXPECT_EQ(GetJsonStringArray(o, c.name, strings), c.stringsOk);
        EXPECT_EQ(strings, c.strings);
        std::vector<double> numbers = untouchedNumbers;
        EXPECT_EQ(GetJsonNumberArray(o, c.name, numbers), c.numbersOk);
        EXPECT_EQ(numbers, c.numbers);
        std::vector<int64_t> ints = untouchedInts;
        EXPECT_EQ(GetJsonInt64Array(o, c.name, ints), c.numbersOk);
        EXPECT_EQ(ints, c.int64s);
        std::vector<float> floats = {-1};
        EXPECT_EQ(ReadJsonFloatArray(o, c.name, floats), c.numbersOk);
        // Floats are compared by count alone: a list left alone still holds its one marker,
        // otherwise it holds one float for each number taken.
        const bool untouched = c.numbers == untouchedNumbers;
        EXPECT_EQ(floats.size(), untouched ? 1u : c.numbers.size());
    }
}

TEST(GettersTest, FloatsNarrowToInfinityBeyondRange) {
    // 1e300 is a finite double but lies beyond the largest float, about 3.4e38, so it narrows to
    // infinity and the read still succeeds. 0.5 is exact in binary, so plain equality holds.
    const Object o = Parse(R"({"big": [1e300, -1e300, 0.5]})");
    std::vector<float> floats;
    ASSERT_TRUE(ReadJsonFloatArray(o, "big", floats));
    ASSERT_EQ(floats.size(), 3u);
    EXPECT_EQ(floats[0], std::numeric_limits<float>::infinity());
    EXPECT_EQ(floats[1], -std::numeric_limits<float>::infinity());
    EXPECT_EQ(floats[2], 0.5f);
}

TEST(GettersTest, StringMaps) {
    const Object o = Parse(R"({"all": {"b": "2", "a": "1"}, "second": {"a": "1", "n": 5, "c": "3"},
                               "first": {"n": 5, "a": "1"}, "empty": {}, "s": "x"})");
    struct Case {
        const char* name;
        bool ok;
        StringMap map;
    };
    const StringMap untouched = {{"old", "entry"}};
    // "second" stops at the number "n": "a" is already in the map and "c" is not reached. This
    // rests on document order, since in name order "c" would come before "n" and be added too.
    // "first" fails on its first member and leaves an empty map, because the old entry is removed
    // before the walk; only the rows without an object keep it.
    const std::vector<Case> cases = {
        {"all", true, {{"a", "1"}, {"b", "2"}}},
        {"second", false, {{"a", "1"}}},
        {"first", false, {}},
        {"empty", true, {}},
        {"s", false, untouched},
        {"missing", false, untouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StringMap map = untouched;
        EXPECT_EQ(GetJsonStringMap(o, c.name, map), c.ok);
        EXPECT_EQ(map, c.map);
    }
    StringMap map = untouched;
    EXPECT_FALSE(ReadJsonStringMap(Value(1), map));
    EXPECT_EQ(map, untouched);
}

TEST(GettersTest, FirstMemberAndOperations) {
    StringPair pair{"old", "pair"};
    EXPECT_FALSE(GetJsonFirstMember(NewObject(), pair));
    // Only the first member is looked at, so the string "s" behind the number "n" does not count.
    EXPECT_FALSE(GetJsonFirstMember(Parse(R"({"n": 1, "s": "x"})"), pair));
    EXPECT_EQ(pair, (StringPair{"old", "pair"}));
    EXPECT_TRUE(GetJsonFirstMember(Parse(R"({"op": "install", "n": 1})"), pair));
    EXPECT_EQ(pair, (StringPair{"op", "install"}));

    // Of the five elements in "ops", "skip" is no object, {"n": 2} starts with a number and {} has
    // no first member. That leaves the pairs a/1 and b/2; "c" is ignored as a second member.
    const Object o = Parse(R"({"ops": [{"a": "1"}, "skip", {"n": 2}, {}, {"b": "2", "c": 3}],
                               "none": [1, {"n": 1}], "empty": [], "obj": {"a": "1"}})");
    std::vector<StringPair> pairs = {{"old", "pair"}};
    EXPECT_TRUE(GetJsonOperations(o, "ops", pairs));
    EXPECT_EQ(pairs, (std::vector<StringPair>{{"a", "1"}, {"b", "2"}}));
    // Elements were present but gave no pair, so the result is false, yet the list has been
    // emptied. "obj" below is not an array and leaves the old pair in place.
    EXPECT_FALSE(GetJsonOperations(o, "none", pairs));
    EXPECT_TRUE(pairs.empty());
    pairs = {{"old", "pair"}};
    EXPECT_TRUE(GetJsonOperations(o, "empty", pairs));
    EXPECT_TRUE(pairs.empty());
    pairs = {{"old", "pair"}};
    EXPECT_FALSE(GetJsonOperations(o, "obj", pairs));
    EXPECT_EQ(pairs.size(), 1u);
}

TEST(GettersTest, FloatsByName) {
    const Object o = Parse(R"({"x": 1.5, "y": "2", "w": 4})");
    const char* names[] = {"x", "y", "z", nullptr, "w"};
    float values[] = {-1, -1, -1, -1, -1};
    // With a count of 0 even the valid first name is not read.
    GetJsonFloats(values, names, o, 0);
    EXPECT_EQ(values[0], -1);
    GetJsonFloats(values, names, o, 4);
    EXPECT_EQ(values[0], 1.5f);
    EXPECT_EQ(values[1], -1);  // a string is no number
    EXPECT_EQ(values[2], -1);
    EXPECT_EQ(values[4], -1);  // beyond count
    // The null name at index 3 is passed over and does not end the list: the count alone does, so
    // "w" at index 4 is still read.
    GetJsonFloats(values, names, o, 5);
    EXPECT_EQ(values[4], 4.0f);
}

TEST(GettersTest, FloatArrayIntoDestinations) {
    const Object o = Parse(R"({"three": [1, "x", 2, 3], "s": "x", "empty": []})");
    float a = -1, b = -1, c = -1, d = -1;

    float* two[] = {&a, &b, nullptr};
    // The string "x" is dropped while the array is read, before numbers meet destinations. The
    // numbers are therefore 1, 2, 3, and b receives 2 instead of being passed over.
    GetJsonFloatArray(two, "three", o);  // the destinations run out first
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);

    a = b = -1;
    float* four[] = {&a, &b, &c, &d, nullptr};
    GetJsonFloatArray(four, "three", o);  // the numbers run out first
    EXPECT_EQ(c, 3);
    EXPECT_EQ(d, -1);

    a = -1;
    GetJsonFloatArray(four, "s", o);
    EXPECT_EQ(a, -1);
    // The leading null ends the list at once, so the pointer behind it is not used.
    float* none[] = {nullptr, &a};
    GetJsonFloatArray(none, "three", o);
    EXPECT_EQ(a, -1);
}

TEST(GettersTest, FloatQuadsNeverPastTheNumbersRead) {
    // "full" has five numbers, of which four are stored. "short" yields 7 and 8, packed to the
    // front since the string between them is skipped, so the last two places keep -1.
    const Object o = Parse(R"({"full": [1, 2, 3, 4, 5], "short": [7, "x", 8], "s": "x"})");
    float full[4] = {-1, -1, -1, -1};
    float shortQuad[4] = {-1, -1, -1, -1};
    float bad[4] = {-1, -1, -1, -1};
    float missing[4] = {-1, -1, -1, -1};
    const char* names[] = {"full", "short", "s", "missing", nullptr};
    // Runs parallel to the names and needs no null at its end, because the null name stops the
    // walk.
    float* destinations[] = {full, shortQuad, bad, missing};
    GetJsonFloatQuads(destinations, names, o);
    EXPECT_EQ(std::vector<float>(full, full + 4), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(std::vector<float>(shortQuad, shortQuad + 4), (std::vector<float>{7, 8, -1, -1}));
    EXPECT_EQ(std::vector<float>(bad, bad + 4), (std::vector<float>{-1, -1, -1, -1}));
    EXPECT_EQ(std::vector<float>(missing, missing + 4), (std::vector<float>{-1, -1, -1, -1}));
}

}  // namespace
}  // namespace json
