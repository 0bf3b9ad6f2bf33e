/*
 * Runs the copy, comparison, search and replacement functions through tables of named cases, with
 * single checks beside the tables for null arguments and overlapping buffers. SCOPED_TRACE puts
 * the case name into a failure message, and the EXPECT macros let the remaining rows run. A write
 * past the capacity shows up as a changed filler byte or, where the buffer is a heap block of
 * exact size, as an AddressSanitizer report, so the second kind of check needs a sanitizer build.
 * Search results are compared as offsets through At.
 */
#include "core/string/string_util.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Corvalen::String {
namespace {

// A typed null for table columns and call arguments: a bare nullptr as the text would fit both the
// const char* and the char* form of a search and be ambiguous.
const char* const kNull = nullptr;

// A heap copy of exactly strlen + 1 bytes: ASan reports any read past its terminator.
class Exact {
public:
    // text must not be null, as strlen reads it; null texts are therefore tested outside the loops
    // that use Exact.
    explicit Exact(const char* text) : size_(std::strlen(text) + 1), data_(new char[size_]) {
        std::memcpy(data_.get(), text, size_);
    }
    const char* get() const { return data_.get(); }
    char* get() { return data_.get(); }

private:
    // Must stay declared before data_: members are initialised in declaration order, and the
    // initialiser of data_ uses size_ as its array length.
    size_t size_;
    std::unique_ptr<char[]> data_;
};

// Offset of a search result in its text, or -1 for null.
long At(const char* text, const char* result) {
    // -1 cannot be mistaken for a match, whose offset is 0 or more. The subtraction is defined
    // only if result points into text, so the text searched has to be the one passed here.
    return result == nullptr ? -1 : static_cast<long>(result - text);
}

TEST(StringCopyTest, CopyCutsAtCapacityMinusOneAndAlwaysTerminates) {
    struct Case {
        const char* name;
        const char* source;
        uint32_t capacity;
        const char* expected;
        uint32_t result;
    };
    // Capacity 6 is the boundary for "hello", five characters plus the terminator. At 3 only two
    // characters fit, and at 1 only the terminator.
    const Case cases[] = {
        {"fits", "hello", 16, "hello", 5}, {"exact fit", "hello", 6, "hello", 5},
        {"cut", "hello", 3, "he", 2},      {"capacity one", "hello", 1, "", 0},
        {"null source", kNull, 8, "", 0},  {"empty source", "", 8, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[32];
        // The filler makes a write to the byte just behind the capacity visible; a row's capacity
        // must stay below 32 for that byte to exist.
        std::memset(buffer, 'x', sizeof(buffer));
        EXPECT_EQ(Copy(buffer, c.source, c.capacity), c.result);
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(buffer[c.capacity], 'x') << "wrote past the capacity";
        char bounded[32];
        std::memset(bounded, 'x', sizeof(bounded));
        CopyBounded(bounded, c.capacity, c.source);
        EXPECT_STREQ(bounded, c.expected);
    }
    char untouched[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(Copy(untouched, "zz", 0), 0u);
    EXPECT_EQ(untouched[0], 'a');
    EXPECT_EQ(Copy(nullptr, "zz", 10), 0u);
    // Overlapping source and destination.
    char overlap[16] = "abcdef";
    // Four characters move two places down within one array; memcpy would be undefined for this,
    // so the case ties Copy to an overlap-tolerant move.
    EXPECT_EQ(Copy(overlap, overlap + 2, sizeof(overlap)), 4u);
    EXPECT_STREQ(overlap, "cdef");
}

TEST(StringCopyTest, AppendBoundsTheWholeAndRefusesAnUnterminatedBuffer) {
    struct Case {
        const char* name;
        const char* initial;
        const char* source;
        uint32_t capacity;
        const char* expected;
        uint32_t result;
    };
    // "cut" has room for 5 - 1 - 2 = 2 characters, so only "cd" goes in. "already full" has room
    // for 0 and returns its length 4; that is below the capacity of 5, which tells it apart from
    // an unterminated buffer.
    const Case cases[] = {
        {"fits", "ab", "cd", 8, "abcd", 4},          {"cut", "ab", "cdefgh", 5, "abcd", 4},
        {"already full", "abcd", "e", 5, "abcd", 4}, {"null source", "ab", kNull, 8, "ab", 2},
        {"onto empty", "", "xyz", 8, "xyz", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[32];
        std::memset(buffer, 'x', sizeof(buffer));
        std::strcpy(buffer, c.initial);
        EXPECT_EQ(Append(buffer, c.source, c.capacity), c.result);
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(buffer[c.capacity], 'x');
    }
    // Eight characters and no terminator within the capacity: nothing written, result 8. The
    // buffer is exactly eight bytes on the heap, so a scan past it is an ASan report.
    std::unique_ptr<char[]> full(new char[8]);
    std::memcpy(full.get(), "abcdefgh", 8);
    EXPECT_EQ(Append(full.get(), "z", 8), 8u);
    EXPECT_EQ(std::memcmp(full.get(), "abcdefgh", 8), 0);
    EXPECT_EQ(Append(nullptr, "z", 8), 0u);
    char zero[2] = "q";
    EXPECT_EQ(Append(zero, "z", 0), 0u);
    EXPECT_STREQ(zero, "q");
}

TEST(StringCopyTest, DuplicateAndFillPattern) {
    char* copy = Duplicate("dup");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "dup");
    // Duplicate allocates with malloc, so the copy has to go back through free, not delete[].
    std::free(copy);
    EXPECT_EQ(Duplicate(nullptr), nullptr);

    struct Case {
        const char* name;
        const char* pattern;
        int32_t patternLength;
        int32_t size;
        const char* expected;  // of 8 bytes, '.' is untouched
    };
    // In the first row index 6 gives 6 % 3 = 0, so the seventh byte is 'a' again, and the eighth
    // keeps its filler because no terminator is written. Length 0 must take the single-byte path,
    // which does no modulo.
    const Case cases[] = {
        {"repeat three", "abc", 3, 7, "abcabca."},
        {"length one", "xyz", 1, 4, "xxxx...."},
        {"length zero repeats the first byte", "xyz", 0, 3, "xxx....."},
        {"size zero", "abc", 3, 0, "........"},
        {"negative size", "abc", 3, -1, "........"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[8];
        std::memset(buffer, '.', sizeof(buffer));
        FillPattern(buffer, c.size, c.pattern, c.patternLength);
        // The explicit length is needed because buffer has no terminator.
        EXPECT_EQ(std::string(buffer, 8), c.expected);
    }
    FillPattern(nullptr, 4, "a", 1);
}

TEST(StringCompareTest, LimitedComparisonsAndCollation) {
    const char* same = "same";
    struct Case {
        const char* name;
        const char* a;
        const char* b;
        int32_t n;
        bool equalN;
        bool equalNoCaseN;
        int compareN;        // sign
        int compareNoCaseN;  // sign
        int collate;         // exact
    };
    // In "case only", strncmp sees 'a' (97) above 'A' (65) and is positive, while collation puts
    // the greater code first and gives -1. Two nulls compare as 0 but are not equal for EqualN, so
    // the first row has false beside 0. With n of 0 or below nothing is compared, and "a" equals
    // "b".
    const Case cases[] = {
        {"both null", kNull, kNull, 10, false, false, 0, 0, 0},
        {"a null", kNull, "a", 10, false, false, -1, -1, -1},
        {"b null", "a", kNull, 10, false, false, 1, 1, 1},
        {"same pointer", same, same, 10, true, true, 0, 0, 0},
        {"equal within n", "abcX", "abcY", 3, true, true, 0, 0, 0},
        {"differ within n", "abcX", "abcY", 4, false, false, -1, -1, -1},
        {"case only", "abc", "ABC", 10, false, true, 1, 0, -1},
        {"case only reversed", "ABC", "abc", 10, false, true, -1, 0, 1},
        {"lower a before upper A", "a", "A", 10, false, true, 1, 0, -1},
        {"upper A after lower a", "A", "a", 10, false, true, -1, 0, 1},
        {"caseless order wins over case", "ABC", "abd", 10, false, false, -1, -1, -1},
        {"prefix shorter first", "ab", "abc", 10, false, false, -1, -1, -1},
        {"n zero", "a", "b", 0, true, true, 0, 0, 0},
        {"negative n counts as zero", "a", "b", -5, true, true, 0, 0, 0},
    };
    // The C library promises only the sign of a strncmp result, so the two plain comparisons are
    // reduced to -1, 0 or 1. CollateNoCaseN returns exactly these values and is compared directly.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EqualN(c.a, c.b, c.n), c.equalN);
        EXPECT_EQ(EqualNoCaseN(c.a, c.b, c.n), c.equalNoCaseN);
        EXPECT_EQ(sign(CompareN(c.a, c.b, c.n)), c.compareN);
        EXPECT_EQ(sign(CompareNoCaseN(c.a, c.b, c.n)), c.compareNoCaseN);
        EXPECT_EQ(CollateNoCaseN(c.a, c.b, c.n), c.collate);
    }
    EXPECT_EQ(CompareN(kNull, "a", 1), -1);
    EXPECT_EQ(CompareNoCaseN("a", kNull, 1), 1);
    // Collation of texts of different lengths stops at the shorter one's terminator.
    Exact shortText("ab");
    Exact longText("abcdef");
    // At index 2 the terminator (0) meets 'C' (67), so the order is decided there; walking on
    // would read outside the 3-byte block of shortText.
    EXPECT_EQ(CollateNoCaseN(shortText.get(), longText.get(), kWholeString), -1);
    EXPECT_EQ(CollateNoCaseN(longText.get(), shortText.get(), kWholeString), 1);

    char upper[] = "MiXed 123 ok";
    ToUpper(upper);
    EXPECT_STREQ(upper, "MIXED 123 OK");
    ToUpper(nullptr);
}

TEST(StringSearchTest, SubstringSearchesStayInTheirWindow) {
    struct Case {
        const char* name;
        const char* text;
        const char* needle;
        int32_t n;
        long find;  // offsets, -1 = null
        long findNoCase;
        long findLast;
        long findLastNoCase;
    };
    // With n = 7 the match at 6 in "abXabxab" would end at 8, so the last-occurrence searches fall
    // back to 3. With n = 3 the match in "xxab" ends at 4 and is not reported. An empty needle
    // separates the two directions: the first occurrence is at 0, the last at the window's end, 3
    // for "abc" or 2 when n is 2.
    const Case cases[] = {
        {"first and last", "abXabxab", "ab", kWholeString, 0, 0, 6, 6},
        {"caseless", "xxABxxab", "ab", kWholeString, 6, 2, 6, 6},
        {"window cuts the last", "abXabxab", "ab", 7, 0, 0, 3, 3},
        {"occurrence must lie wholly within n", "xxab", "ab", 3, -1, -1, -1, -1},
        {"exactly at the window end", "xxab", "ab", 4, 2, 2, 2, 2},
        {"window beyond the text", "xxab", "ab", 100, 2, 2, 2, 2},
        {"missing", "abc", "zz", kWholeString, -1, -1, -1, -1},
        {"needle longer than text", "ab", "abc", kWholeString, -1, -1, -1, -1},
        {"empty needle", "abc", "", kWholeString, 0, 0, 3, 3},
        {"empty needle small window", "abc", "", 2, 0, 0, 2, 2},
        {"n zero", "abc", "a", 0, -1, -1, -1, -1},
        {"negative n", "abc", "a", -1, -1, -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exact text(c.text);
        const char* t = text.get();
        EXPECT_EQ(At(t, FindN(t, c.needle, c.n)), c.find);
        EXPECT_EQ(At(t, FindNoCaseN(t, c.needle, c.n)), c.findNoCase);
        EXPECT_EQ(At(t, FindLastN(t, c.needle, c.n)), c.findLast);
        EXPECT_EQ(At(t, FindLastNoCaseN(t, c.needle, c.n)), c.findLastNoCase);
    }
    using Search = const char* (*)(const char*, const char*, int32_t);
    // The element type selects the const char* overloads, since these names also have char* forms.
    const Search searches[] = {FindN, FindNoCaseN, FindLastN, FindLastNoCaseN};
    for (Search search : searches) {
        EXPECT_EQ(search(kNull, "a", 10), nullptr);
        EXPECT_EQ(search("a", kNull, 10), nullptr);
    }
}

TEST(StringSearchTest, WholeWordSearch) {
    struct Case {
        const char* name;
        const char* text;
        const char* word;
        int32_t n;
        long sensitive;
        long caseless;
    };
    // "digit after" rejects offset 0 because '1' follows, then accepts 5. "barbar" fails twice, at
    // 0 for the 'b' behind the hit and at 3 for the 'r' before it. For the empty word in "a b",
    // each position from 0 to 3 has a letter on one side, and the search gives up at the
    // terminator.
    const Case cases[] = {
        {"underscore joins words", "foo_bar bar", "bar", 100, 8, 8},
        {"at start and end", "bar", "bar", kWholeString, 0, 0},
        {"digit after", "bar1 bar", "bar", kWholeString, 5, 5},
        {"letter before", "xbar bar.", "bar", kWholeString, 5, 5},
        {"punctuation around", "(bar)", "bar", kWholeString, 1, 1},
        {"caseless only", "BAR", "bar", kWholeString, -1, 0},
        {"window too small", "xx bar", "bar", 5, -1, -1},
        {"n below the word length", "bar", "bar", 2, -1, -1},
        {"no whole word", "barbar", "bar", kWholeString, -1, -1},
        {"empty word between non-word characters", "a b", "", kWholeString, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exact text(c.text);
        const char* t = text.get();
        EXPECT_EQ(At(t, FindWordN(t, c.word, c.n)), c.sensitive);
        EXPECT_EQ(At(t, FindWordNoCaseN(t, c.word, c.n)), c.caseless);
    }
    EXPECT_EQ(FindWordN(kNull, "a", 10), nullptr);
    EXPECT_EQ(FindWordNoCaseN("a", kNull, 10), nullptr);
}

TEST(StringSearchTest, CharacterAndSetSearches) {
    struct Case {
        const char* name;
        const char* text;
        char character;
        int32_t n;
        long last;
        long firstNoCase;
        long lastNoCase;
    };
    // With n = 4 only "a.b." of "a.b.C.c" is seen, so the last dot is at 3 instead of 5. In
    // "caseless", 'c' matches 'C' at 4 for the first position and 'c' at 6 for the last. Character
    // 0 gives null although the string ends in one.
    const Case cases[] = {
        {"several", "a.b.C.c", '.', kWholeString, 5, 1, 5},
        {"caseless", "a.b.C.c", 'c', kWholeString, 6, 4, 6},
        {"window", "a.b.C.c", '.', 4, 3, 1, 3},
        {"absent", "abc", 'z', kWholeString, -1, -1, -1},
        {"character zero", "abc", '\0', kWholeString, -1, -1, -1},
        {"n zero", "abc", 'a', 0, -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exact text(c.text);
        const char* t = text.get();
        EXPECT_EQ(At(t, FindLastCharN(t, c.character, c.n)), c.last);
        EXPECT_EQ(At(t, FindCharNoCaseN(t, c.character, c.n)), c.firstNoCase);
        EXPECT_EQ(At(t, FindLastCharNoCaseN(t, c.character, c.n)), c.lastNoCase);
    }
    EXPECT_EQ(FindLastCharN(kNull, 'a', 5), nullptr);

    struct SetCase {
        const char* name;
        const char* text;
        const char* set;
        int32_t n;
        long firstOf;
        long skip;
    };
    // The two functions report "nothing found" differently: FindFirstOfN gives null (-1 here),
    // SkipCharsN the text itself (0). "leading blanks" passes two spaces and a tab to reach 3, but
    // "window stops the skip" sees only two of the four spaces and so returns to 0.
    const SetCase setCases[] = {
        {"three spaces", "   ", " ", kWholeString, 0, 0},
        {"leading blanks", "  \tx y", " \t", kWholeString, 0, 3},
        {"no blank", "xy", " ", kWholeString, -1, 0},
        {"window stops before the mark", "abc,d", ",", 3, -1, 0},
        {"window stops the skip", "    x", " ", 2, 0, 0},
        {"empty set", "abc", "", kWholeString, -1, 0},
        {"n zero", "abc", "a", 0, -1, 0},
        {"negative n", "abc", "a", -3, -1, 0},
        {"empty text", "", "a", kWholeString, -1, 0},
    };
    for (const SetCase& c : setCases) {
        SCOPED_TRACE(c.name);
        Exact text(c.text);
        const char* t = text.get();
        EXPECT_EQ(At(t, FindFirstOfN(t, c.set, c.n)), c.firstOf);
        EXPECT_EQ(At(t, SkipCharsN(t, c.set, c.n)), c.skip);
    }
    EXPECT_EQ(FindFirstOfN(kNull, "a", 3), nullptr);
    EXPECT_EQ(FindFirstOfN("a", kNull, 3), nullptr);
    EXPECT_EQ(SkipCharsN(kNull, " ", 3), nullptr);
    const char* text = "abc";
    EXPECT_EQ(SkipCharsN(text, kNull, 3), text);

    // A writable array selects the char* overload, whose result can be written through; a string
    // literal would select the const form.
    char mutableText[] = "name.ext";
    *FindLastCharN(mutableText, '.', kWholeString) = '\0';
    EXPECT_STREQ(mutableText, "name");
}

TEST(StringReplaceTest, ReplaceAllTable) {
    struct Case {
        const char* name;
        const char* source;
        uint32_t capacity;
        const char* token;
        const char* replacement;
        bool caseSensitive;
        bool wholeWord;
        const char* expected;
        bool returnsDestination;
    };
    // In "token at end" the 3 characters before "AB" leave one of 4 bytes for the terminator,
    // whereas "wxyzAB" has 4 before it and loses the 'z'. "no token, cut copy" returns the source
    // although the destination holds only "abc"; "capacity one" returns the destination although
    // it is empty, because "b" was found.
    const Case cases[] = {
        {"format rewrite", "%I64d of %I64u", 2048, "%I64", "%ll", true, false, "%lld of %llu",
         true},
        {"no token returns the source", "%d of %u", 2048, "%I64", "%ll", true, false, "%d of %u",
         false},
        {"no token, cut copy", "abcdef", 4, "zz", "y", true, false, "abc", false},
        {"token at end, empty replacement", "xyzAB", 4, "AB", "", true, false, "xyz", true},
        {"text before the token is cut", "wxyzAB", 4, "AB", "", true, false, "wxy", true},
        {"replacement cut", "aXb", 4, "X", "1234", true, false, "a12", true},
        {"caseless", "aXbxc", 16, "x", "-", false, false, "a-b-c", true},
        {"case-sensitive skips other case", "aXbxc", 16, "x", "-", true, false, "aXb-c", true},
        {"whole word", "cat concat cat.", 32, "cat", "dog", true, true, "dog concat dog.", true},
        {"whole word caseless", "Cat cats", 32, "cat", "dog", false, true, "dog cats", true},
        {"null replacement counts as empty", "a-b-c", 16, "-", kNull, true, false, "abc", true},
        {"null token occurs nowhere", "abc", 16, kNull, "x", true, false, "abc", false},
        {"empty token occurs nowhere", "abc", 16, "", "x", true, false, "abc", false},
        {"growth", "aaa", 16, "a", "bb", true, false, "bbbbbb", true},
        {"growth cut", "aaa", 6, "a", "bb", true, false, "bbbbb", true},
        {"capacity one", "abc", 1, "b", "x", true, false, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exact source(c.source);
        // Capacity 0 has no row, as an empty vector would give EXPECT_STREQ no terminated string
        // to read; it is checked after the loop on a plain array.
        std::vector<char> destination(c.capacity, '#');  // exact size: ASan sees overruns
        const char* result = ReplaceAll(source.get(), destination.data(), c.capacity, c.token,
                                        c.replacement, c.caseSensitive, c.wholeWord);
        EXPECT_STREQ(destination.data(), c.expected);
        EXPECT_EQ(result, c.returnsDestination ? destination.data() : source.get());
        // Without a match the result is the source itself, so it must show the full text even
        // where the copy was cut.
        EXPECT_STREQ(result, c.returnsDestination ? c.expected : c.source);
    }
    char untouched[4] = "abc";
    // Capacity 0: nothing written, but the occurrence still makes the destination the result.
    EXPECT_EQ(ReplaceAll("xyz", untouched, 0, "y", "z", true, false), untouched);
    EXPECT_STREQ(untouched, "abc");
    // Kept in a variable so the check compares against the very address passed in; two equal
    // literals need not share one.
    const char* source = "text";
    EXPECT_EQ(ReplaceAll(source, nullptr, 10, "t", "x", true, false), source);
    EXPECT_EQ(ReplaceAll(nullptr, untouched, 4, "t", "x", true, false), nullptr);
    EXPECT_STREQ(untouched, "abc");
}

}  // namespace
}  // namespace Corvalen::String
