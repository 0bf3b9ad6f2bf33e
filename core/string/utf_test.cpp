/*
 * Checks the UTF-8 and UTF-16 conversions, their length pre-computations, the single-character
 * helpers, the strict validator, the middle shortener and the stack string holders, mostly through
 * tables of input and expected outcome. Sources are usually copied by ExactBytes or ExactUnits
 * into heap blocks without slack, and several destinations are pre-filled with a marker value, so
 * that reads and writes outside the allowed span show up. The encoder supplies input for the
 * round-trip and validity sweeps, which ties it to the converters and the validator. The tests
 * share only constant tables and markers, so their order does not matter.
 */
#include "core/string/utf.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/string/stack_string.h"

namespace Corvalen::String {
namespace {

// Bytes of a literal, embedded NULs included (the literal's own terminator excluded).
template <size_t N>
std::string B(const char (&literal)[N]) {
    // The explicit length is what keeps embedded NULs, since the pointer-only constructor would
    // stop at the first one. B("\xE2\0\x41") has N = 4 and yields three bytes.
    return std::string(literal, N - 1);
}

// A heap copy of exactly the source's bytes, plus a terminator for an unbounded source: ASan
// reports every read past the range or past that terminator.
std::unique_ptr<char[]> ExactBytes(const std::string& bytes, bool addTerminator) {
    // The terminator is counted only for unbounded sources. A bounded source therefore ends at its
    // last byte, and code that looks for a NUL beyond the given length leaves the block.
    const size_t size = bytes.size() + (addTerminator ? 1 : 0);
    std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    if (addTerminator) {
        copy[bytes.size()] = '\0';
    }
    return copy;
}

// The UTF-16 counterpart of ExactBytes. Sizes here are in units, so memcpy needs the factor
// sizeof(char16_t); without it only half of the text would be copied.
std::unique_ptr<char16_t[]> ExactUnits(const std::u16string& units, bool addTerminator) {
    const size_t size = units.size() + (addTerminator ? 1 : 0);
    std::unique_ptr<char16_t[]> copy(new char16_t[size == 0 ? 1 : size]);
    std::memcpy(copy.get(), units.data(), units.size() * sizeof(char16_t));
    if (addTerminator) {
        copy[units.size()] = 0;
    }
    return copy;
}

// Marker values for destination space that must stay unwritten. Neither occurs in the expected
// outputs of the tables that use it, so a changed marker means a stray write. A new row whose
// output contains the marker would weaken that check.
constexpr char16_t kUntouched16 = 0xAAAA;
constexpr char kUntouched8 = '#';

// One row describes a ConvertUtf8ToUtf16 call and the matching Utf8ToUtf16Length call. The length
// expectation ignores the capacity, so it can be positive while the conversion itself stops early.
struct Utf8Case {
    const char* name;
    std::string bytes;     // the source; a negative length reads it with a terminator added
    int32_t sourceLength;  // -1: unbounded
    uint32_t capacity;     // units
    // 0 means the terminator was written and 1 means the destination ran out. -1 means the range
    // ended between characters without a terminator. When the range ends inside a sequence, the
    // value is the negated length its lead byte announces: E2 82 gives -3 and FC 84 80 gives -6.
    int32_t result;
    std::u16string written;  // units written, terminator included when written
    // The terminator is not counted, and neither is a sequence that was cut off or did not fit.
    // For "a" followed by E2 82 in a range of three bytes this is 1, the offset of the incomplete
    // sequence.
    uint32_t bytesRead;
    // Units including the terminator, or the same negative code as the conversion. A, U+00E9 and
    // U+1F600 need 1 + 1 + 2 units plus the terminator, which makes 5.
    int32_t length;  // Utf8ToUtf16Length of the same source
};

// The lenient rows pin down exact arithmetic. C3 41 gives 0x81, which is (0xC3 << 6) + 0x41 -
// 0x3080; the same sum for C0 01 drops below zero, wraps to a huge unsigned value and becomes
// 0xFFFD like other values above 0x10FFFF. A surrogate pair is written whole or not at all, so
// U+1F600 with capacity 1 writes nothing. A NUL inside a sequence takes precedence over the end of
// the range: E2 00 with length 2 gives 0, not -3.
const Utf8Case kUtf8Cases[] = {
    // Well-formed text.
    {"A, e-acute, U+1F600 unbounded", B("A\xC3\xA9\xF0\x9F\x98\x80"), -1, 16, 0,
     std::u16string{0x41, 0xE9, 0xD83D, 0xDE00, 0}, 7, 5},
    {"same text bounded with its terminator", B("A\xC3\xA9\xF0\x9F\x98\x80\0"), 8, 16, 0,
     std::u16string{0x41, 0xE9, 0xD83D, 0xDE00, 0}, 7, 5},
    {"largest code point", B("\xF4\x8F\xBF\xBF"), -1, 8, 0, std::u16string{0xDBFF, 0xDFFF, 0}, 4,
     3},
    {"empty text", B(""), -1, 4, 0, std::u16string{0}, 0, 1},

    // Source ranges that end.
    {"range without a terminator", B("A\xC3\xA9\xF0\x9F\x98\x80"), 7, 16, -1,
     std::u16string{0x41, 0xE9, 0xD83D, 0xDE00}, 7, -1},
    {"range ends inside a three-byte sequence", B("a\xE2\x82"), 3, 16, -3, std::u16string{0x61}, 1,
     -3},
    {"range ends inside a four-byte sequence", B("\xF0\x9F"), 2, 16, -4, std::u16string{}, 0, -4},
    {"range ends on a lone lead byte", B("ab\xC3"), 3, 16, -2, std::u16string{0x61, 0x62}, 2, -2},
    {"range ends inside a six-byte sequence", B("\xFC\x84\x80"), 3, 16, -6, std::u16string{}, 0,
     -6},
    {"zero length", B(""), 0, 16, -1, std::u16string{}, 0, -1},

    // Destination capacity.
    {"U+1F600 with one unit left", B("\xF0\x9F\x98\x80"), -1, 1, 1, std::u16string{}, 0, 3},
    {"U+1F600 after a character with two units left", B("a\xF0\x9F\x98\x80"), -1, 2, 1,
     std::u16string{0x61}, 1, 4},
    {"capacity zero", B("a"), -1, 0, 1, std::u16string{}, 0, 2},
    {"terminator does not fit", B("ab"), -1, 2, 1, std::u16string{0x61, 0x62}, 2, 3},
    {"exact fit", B("ab"), -1, 3, 0, std::u16string{0x61, 0x62, 0}, 2, 3},

    // Lenient decoding.
    {"continuation byte as a lead", B("\x80"), -1, 4, 0, std::u16string{0x80, 0}, 1, 2},
    {"lone 0xBF", B("x\xBFy"), -1, 8, 0, std::u16string{0x78, 0xBF, 0x79, 0}, 3, 4},
    {"bad continuation is not checked", B("\xC3\x41"), -1, 4, 0, std::u16string{0x81, 0}, 2, 2},
    {"overlong slash accepted", B("\xC0\xAF"), -1, 4, 0, std::u16string{0x2F, 0}, 2, 2},
    {"overlong three-byte slash accepted", B("\xE0\x80\xAF"), -1, 4, 0, std::u16string{0x2F, 0}, 3,
     2},
    {"overlong NUL ends the text", B("a\xC0\x80z"), -1, 8, 0, std::u16string{0x61, 0}, 1, 2},
    {"encoded high surrogate passes", B("\xED\xA0\x80"), -1, 4, 0, std::u16string{0xD800, 0}, 3, 2},
    {"encoded surrogate pair passes as two units", B("\xED\xA0\xBD\xED\xB8\x80"), -1, 4, 0,
     std::u16string{0xD83D, 0xDE00, 0}, 6, 3},
    {"above U+10FFFF", B("\xF4\x90\x80\x80"), -1, 4, 0, std::u16string{0xFFFD, 0}, 4, 2},
    {"five-byte form", B("\xF8\x88\x80\x80\x80"), -1, 4, 0, std::u16string{0xFFFD, 0}, 5, 2},
    {"six-byte form", B("\xFC\x84\x80\x80\x80\x80"), -1, 4, 0, std::u16string{0xFFFD, 0}, 6, 2},
    {"value below the offset wraps", B("\xC0\x01"), -1, 4, 0, std::u16string{0xFFFD, 0}, 2, 2},

    // A NUL inside a sequence ends the text: nothing past it is read.
    {"text ending in a three-byte lead", B("a\xE0"), -1, 8, 0, std::u16string{0x61, 0}, 1, 2},
    {"text ending in a six-byte lead", B("x\xFC"), -1, 8, 0, std::u16string{0x78, 0}, 1, 2},
    {"text ending in a four-byte lead and one continuation", B("\xF0\x9F"), -1, 8, 0,
     std::u16string{0}, 0, 1},
    {"text ending two bytes into a five-byte form", B("ok\xF8\x88"), -1, 8, 0,
     std::u16string{0x6F, 0x6B, 0}, 2, 3},
    {"NUL inside a sequence of a bounded range", B("\xE2\0\x41"), 3, 8, 0, std::u16string{0}, 0, 1},
    {"NUL inside a sequence cut by the range", B("\xE2\0"), 2, 8, 0, std::u16string{0}, 0, 1},
    {"NUL inside a sequence, no room for the terminator", B("\xE0"), -1, 0, 1, std::u16string{}, 0,
     1},
};

TEST(Utf8ToUtf16Test, ConversionTable) {
    for (const Utf8Case& c : kUtf8Cases) {
        SCOPED_TRACE(c.name);
        auto source = ExactBytes(c.bytes, c.sourceLength < 0);
        // The extra unit lies just past the capacity passed to the converter and catches a write
        // one too far. It also gives the rows with capacity 0 an element to inspect.
        std::vector<char16_t> destination(c.capacity + 1, kUntouched16);
        // The odd starting values prove that both counts are stored even when nothing is
        // converted. With 0 here, a converter that forgot to set them would still pass the rows
        // that expect 0.
        uint32_t written = 12345;
        uint32_t read = 12345;
        const int32_t result = ConvertUtf8ToUtf16(destination.data(), c.capacity, source.get(),
                                                  c.sourceLength, &written, &read);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(written, c.written.size());
        EXPECT_EQ(read, c.bytesRead);
        EXPECT_EQ(std::u16string(destination.data(), c.written.size()), c.written);
        // This index is inside the vector because no row expects more units than its capacity. It
        // detects a unit written but not counted, for example half of a surrogate pair left behind
        // when the second half did not fit.
        EXPECT_EQ(destination[c.written.size()], kUntouched16) << "wrote more than it reported";
        EXPECT_EQ(destination[c.capacity], kUntouched16) << "wrote past the capacity";

        // The length pre-computation agrees and reads no further.
        EXPECT_EQ(Utf8ToUtf16Length(source.get(), c.sourceLength, nullptr), c.length);
        // Null counts are allowed.
        std::vector<char16_t> again(c.capacity + 1, kUntouched16);
        EXPECT_EQ(ConvertUtf8ToUtf16(again.data(), c.capacity, source.get(), c.sourceLength,
                                     nullptr, nullptr),
                  c.result);
    }
}

TEST(Utf8ToUtf16Test, NullArgumentsAndLengthCounts) {
    uint32_t written = 99;
    uint32_t read = 99;
    char16_t destination[4];
    // A null source reports -1, the code of a range that ends without a terminator, although the
    // length asks for an unbounded read. Both counts are reset from 99 to 0.
    EXPECT_EQ(ConvertUtf8ToUtf16(destination, 4, nullptr, -1, &written, &read), -1);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(read, 0u);
    // A null destination behaves like one without room, whatever capacity is passed. The result is
    // 1 and nothing counts as written.
    EXPECT_EQ(ConvertUtf8ToUtf16(nullptr, 4, "a", -1, &written, &read), 1);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(Utf8ToUtf16Length(nullptr, -1, &read), -1);

    EXPECT_EQ(Utf8ToUtf16Length("A\xC3\xA9\xF0\x9F\x98\x80", -1, &read), 5);
    EXPECT_EQ(read, 7u);
    // The length function reports its position on failure too: 1 is the offset of the E2 lead, the
    // place where the conversion of the same range stops.
    EXPECT_EQ(Utf8ToUtf16Length("a\xE2\x82", 3, &read), -3);
    EXPECT_EQ(read, 1u);
}

// The 15 source bytes become 10 units and a terminator, delivered in four calls of 3, 3, 3 and 2
// units that read 5, 3, 6 and 1 bytes. Resuming works because the reported position falls between
// characters, never inside a sequence.
TEST(Utf8ToUtf16Test, ConvertingChunksResumesAtTheReportedPosition) {
    // A caller converting a long text through a small buffer continues at bytesRead.
    const std::string text = B("\xF0\x9F\x98\x80 caf\xC3\xA9 \xE2\x82\xAC!");
    auto source = ExactBytes(text, true);
    std::u16string all;
    size_t offset = 0;
    int32_t result = 1;
    // The guard ends the loop if a call makes no progress. That would happen with a chunk of one
    // unit, because the leading U+1F600 needs two and would be refused each time.
    for (int guard = 0; result == 1 && guard < 100; ++guard) {
        char16_t chunk[3];
        uint32_t written = 0;
        uint32_t read = 0;
        result = ConvertUtf8ToUtf16(chunk, 3, source.get() + offset, -1, &written, &read);
        // The final call counts its terminator in written, so the terminator is appended too. The
        // expected string therefore carries an extra char16_t(0).
        all.append(chunk, written);
        offset += read;
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(all, std::u16string(u"\U0001F600 caf\u00E9 \u20AC!") + char16_t(0));
}

// The UTF-16 mirror of Utf8Case: the source is measured in units, while capacity, output and
// length are in bytes. A negative sourceLength again means reading up to a terminator.
struct Utf16Case {
    const char* name;
    std::u16string units;  // a negative length reads them with a terminator added
    int32_t sourceLength;
    uint32_t capacity;  // bytes
    // Positive values differ from the other direction: they give the byte size of the item that
    // did not fit. U+20AC with two bytes left gives 3, a surrogate pair with three bytes left
    // gives 4, and a missing byte for the terminator gives 1. 0 is completion and -1 a range that
    // ended first.
    int32_t result;
    std::string written;
    // The terminator is excluded, as is a high surrogate that ends a bounded range. For 0x61,
    // 0xD83D with length 2 this is 1, so a caller can retry from the surrogate once the next unit
    // is available.
    uint32_t unitsRead;
    int32_t length;  // Utf16ToUtf8Length
};

// Unpaired surrogates are encoded on their own as three bytes, so 0xD800 followed by A becomes ED
// A0 80 41. A high surrogate before a terminator is treated the same way, but at the end of a
// bounded range it yields -1, since its partner may still follow. The literal of the A row is
// split because the compiler would otherwise take the letter as another digit of the \x80 escape.
const Utf16Case kUtf16Cases[] = {
    {"A, e-acute, U+1F600", std::u16string{0x41, 0xE9, 0xD83D, 0xDE00}, -1, 16, 0,
     B("A\xC3\xA9\xF0\x9F\x98\x80\0"), 4, 8},
    {"boundaries of the byte lengths", std::u16string{0x7F, 0x80, 0x7FF, 0x800, 0xFFFF}, -1, 16, 0,
     B("\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\0"), 5, 12},
    {"largest pair", std::u16string{0xDBFF, 0xDFFF}, -1, 8, 0, B("\xF4\x8F\xBF\xBF\0"), 2, 5},
    {"lone high surrogate then A", std::u16string{0xD800, 0x41}, -1, 8, 0,
     B("\xED\xA0\x80"
       "A\0"),
     2, 5},
    {"lone low surrogate", std::u16string{0xDC00}, -1, 8, 0, B("\xED\xB0\x80\0"), 1, 4},
    {"reversed pair", std::u16string{0xDE00, 0xD83D}, -1, 8, 0, B("\xED\xB8\x80\xED\xA0\xBD\0"), 2,
     7},
    {"high surrogate before the terminator", std::u16string{0xD83D}, -1, 8, 0, B("\xED\xA0\xBD\0"),
     1, 4},
    {"range ends on a high surrogate", std::u16string{0x61, 0xD83D}, 2, 8, -1, B("a"), 1, -1},
    {"range ends without a terminator", std::u16string{0x61, 0x62}, 2, 8, -1, B("ab"), 2, -1},
    {"bounded range with its terminator", std::u16string{0x61, 0}, 2, 8, 0, B("a\0"), 1, 2},
    {"zero length", std::u16string{}, 0, 8, -1, B(""), 0, -1},
    {"two-byte character does not fit", std::u16string{0xE9}, -1, 1, 2, B(""), 0, 3},
    {"three-byte character does not fit", std::u16string{0x61, 0x20AC}, -1, 3, 3, B("a"), 1, 5},
    {"pair does not fit", std::u16string{0xD83D, 0xDE00}, -1, 3, 4, B(""), 0, 5},
    {"terminator does not fit", std::u16string{0x61, 0x62}, -1, 2, 1, B("ab"), 2, 3},
    {"capacity zero", std::u16string{}, -1, 0, 1, B(""), 0, 1},
};

TEST(Utf16ToUtf8Test, ConversionTable) {
    for (const Utf16Case& c : kUtf16Cases) {
        SCOPED_TRACE(c.name);
        auto source = ExactUnits(c.units, c.sourceLength < 0);
        // As in the UTF-8 table, one element beyond the capacity holds a marker that must survive.
        std::vector<char> destination(c.capacity + 1, kUntouched8);
        uint32_t written = 12345;
        uint32_t read = 12345;
        const int32_t result = ConvertUtf16ToUtf8(destination.data(), c.capacity, source.get(),
                                                  c.sourceLength, &written, &read);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(written, c.written.size());
        EXPECT_EQ(read, c.unitsRead);
        EXPECT_EQ(std::string(destination.data(), c.written.size()), c.written);
        EXPECT_EQ(destination[c.written.size()], kUntouched8);
        EXPECT_EQ(destination[c.capacity], kUntouched8);
        EXPECT_EQ(Utf16ToUtf8Length(source.get(), c.sourceLength, nullptr), c.length);
    }
}

TEST(Utf16ToUtf8Test, ShortFormAndNullArguments) {
    char destination[16];
    // The form with three arguments reads up to the terminator and returns only the result code.
    // Here it writes five bytes of text and the terminator into the 16 available.
    EXPECT_EQ(ConvertUtf16ToUtf8(destination, sizeof(destination), u"caf\u00E9"), 0);
    EXPECT_STREQ(destination, "caf\xC3\xA9");
    EXPECT_EQ(ConvertUtf16ToUtf8(destination, sizeof(destination), nullptr), -1);
    EXPECT_EQ(ConvertUtf16ToUtf8(nullptr, 16, u"a"), 1);
    uint32_t read = 7;
    EXPECT_EQ(Utf16ToUtf8Length(nullptr, -1, &read), -1);
    EXPECT_EQ(read, 0u);

    // The game-locale reader: a byte-order mark and four letters into ten bytes.
    char locale[10];
    // The mark U+FEFF takes three bytes, the letters four and the terminator one, so eight of the
    // ten bytes are used. The mark is kept in the output, which is why the comparison starts at
    // offset 3.
    EXPECT_EQ(ConvertUtf16ToUtf8(locale, sizeof(locale), u"\uFEFFdeDE"), 0);
    EXPECT_STREQ(locale + 3, "deDE");
}

TEST(Utf8RoundTripTest, EveryScalarValueSurvivesBothWays) {
    // Steps by one up to 0x3000, which covers the one-byte and two-byte forms and the start of the
    // three-byte form, then samples in steps of 97 to keep the run short. It starts at 1 because
    // U+0000 would read as the end of the text.
    for (uint32_t cp = 1; cp <= 0x10FFFF; cp += (cp < 0x3000 ? 1 : 97)) {
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            continue;
        }
        char utf8[8];
        const int length = EncodeUtf8(utf8, cp);
        char16_t utf16[4];
        // The length -1 relies on EncodeUtf8 adding a terminator after the sequence. At most two
        // units and a terminator come back, so four units are enough.
        ASSERT_EQ(ConvertUtf8ToUtf16(utf16, 4, utf8, -1, nullptr, nullptr), 0) << cp;
        char back[8];
        uint32_t written = 0;
        ASSERT_EQ(ConvertUtf16ToUtf8(back, sizeof(back), utf16, -1, &written, nullptr), 0) << cp;
        // The converter counts its terminator and the encoder does not, hence the + 1.
        ASSERT_EQ(written, static_cast<uint32_t>(length) + 1) << cp;
        ASSERT_STREQ(back, utf8) << cp;
    }
}

// DecodeUtf8 checks continuation bytes where the table conversion does not: C3 41 gives 0xFFFD
// here but 0x81 there. Overlong forms and encoded surrogates are still accepted. E0 80 80 decodes
// to 0 and advances by 3, so a returned 0 does not prove that the text has ended; callers must
// test the byte under the cursor.
TEST(Utf8CharacterTest, DecodeTable) {
    struct Case {
        const char* name;
        std::string bytes;  // read with a terminator added
        uint32_t value;
        // Bytes the cursor moves. It is 0 on the terminator, and a sequence broken by a NUL leaves
        // the cursor on that NUL: E0 41 followed by the terminator advances by 2, not 3.
        long advance;
    };
    const Case cases[] = {
        {"ascii", B("A"), 0x41, 1},
        {"two bytes", B("\xC3\xA9"), 0xE9, 2},
        {"four bytes", B("\xF0\x9F\x98\x80"), 0x1F600, 4},
        {"terminator", B(""), 0, 0},
        {"bad continuation", B("\xC3\x41"), 0xFFFD, 2},
        {"bad first continuation of three", B("\xE2\x41\x82"), 0xFFFD, 3},
        {"continuation byte as a lead", B("\x80"), 0x80, 1},
        {"overlong slash", B("\xC0\xAF"), 0x2F, 2},
        {"overlong NUL", B("\xE0\x80\x80"), 0, 3},
        {"encoded surrogate", B("\xED\xA0\x80"), 0xD800, 3},
        {"six-byte form", B("\xFC\x84\x80\x80\x80\x80"), 0x4000000, 6},
        // The cursor stops on a NUL inside the sequence instead of passing the terminator.
        {"lead before the terminator", B("\xE0"), 0xFFFD, 1},
        {"bad byte then the terminator", B("\xE0\x41"), 0xFFFD, 2},
        {"six-byte lead, two continuations, terminator", B("\xFC\x84\x80"), 0xFFFD, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = ExactBytes(c.bytes, true);
        const char* cursor = source.get();
        EXPECT_EQ(DecodeUtf8(&cursor), c.value);
        EXPECT_EQ(cursor - source.get(), c.advance);
    }
    // Both a null argument and a pointer to a null cursor return 0, the same value as at the
    // terminator.
    EXPECT_EQ(DecodeUtf8(nullptr), 0u);
    const char* nullCursor = nullptr;
    EXPECT_EQ(DecodeUtf8(&nullCursor), 0u);
}

TEST(Utf8CharacterTest, DecodingLoopOverHostileTextStopsAtTheTerminator) {
    const std::string hostile[] = {B("ok\xF0\x9F"), B("\xFC"), B("a\xC3\x41\xE2"),
                                   B("\xF8\x80\x80\x80"), B("\xFF\xFF\xFF")};
    for (const std::string& text : hostile) {
        auto source = ExactBytes(text, true);
        const char* cursor = source.get();
        int steps = 0;
        // The step limit ends the loop if the decoder fails to advance. The longest text has four
        // bytes and each step should consume at least one, so 64 is never reached in a correct
        // run.
        while (*cursor != '\0' && steps < 64) {
            DecodeUtf8(&cursor);
            ++steps;
            // This has to be an ASSERT: leaving the test at once keeps the loop condition from
            // reading through a cursor that has already passed the terminator.
            ASSERT_LE(cursor, source.get() + text.size());
        }
        EXPECT_EQ(cursor, source.get() + text.size());
    }
}

// The rows sit on both sides of each change in length, from 0x7F and 0x80 up to the six-byte form
// that ends at 0x7FFFFFFF. Values with the top bit set encode as EF BF BD, which is U+FFFD. Code
// point 0 still produces one byte, so the returned length is 1.
TEST(Utf8CharacterTest, EncodeTable) {
    struct Case {
        uint32_t codePoint;
        std::string bytes;
    };
    const Case cases[] = {
        {0x00, B("\0")},
        {0x41, B("A")},
        {0x7F, B("\x7F")},
        {0x80, B("\xC2\x80")},
        {0x7FF, B("\xDF\xBF")},
        {0x800, B("\xE0\xA0\x80")},
        {0xFFFF, B("\xEF\xBF\xBF")},
        {0x10000, B("\xF0\x90\x80\x80")},
        {0x10FFFF, B("\xF4\x8F\xBF\xBF")},
        {0x1FFFFF, B("\xF7\xBF\xBF\xBF")},
        {0x200000, B("\xF8\x88\x80\x80\x80")},
        {0x3FFFFFF, B("\xFB\xBF\xBF\xBF\xBF")},
        {0x4000000, B("\xFC\x84\x80\x80\x80\x80")},
        {0x7FFFFFFF, B("\xFD\xBF\xBF\xBF\xBF\xBF")},
        {0x80000000, B("\xEF\xBF\xBD")},
        {0xFFFFFFFF, B("\xEF\xBF\xBD")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codePoint);
        char buffer[8];
        std::memset(buffer, kUntouched8, sizeof(buffer));
        EXPECT_EQ(EncodeUtf8(buffer, c.codePoint), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(std::string(buffer, c.bytes.size()), c.bytes);
        // The terminator follows the sequence but is not part of the returned length. The longest
        // form uses indexes 0 to 5 and puts its terminator at 6, so index 7 must keep its marker
        // and callers need seven bytes.
        EXPECT_EQ(buffer[c.bytes.size()], '\0');
        EXPECT_EQ(buffer[7], kUntouched8);
        // Larger values were replaced by U+FFFD and cannot decode back to themselves.
        if (c.codePoint < 0x80000000u) {
            const char* cursor = buffer;
            EXPECT_EQ(DecodeUtf8(&cursor), c.codePoint);
        }
    }
    EXPECT_EQ(EncodeUtf8(nullptr, 0x41), 0);
}

// Utf8SequenceLength is narrower than the decoder: it returns 0 for a terminator, for continuation
// bytes and for leads from F8 upward, although DecodeUtf8 accepts the longer forms. A caller that
// advances by its result must handle 0 or it will stand still.
TEST(Utf8CharacterTest, SequenceLengthAndValidatingCount) {
    struct LengthCase {
        std::string lead;
        int length;
    };
    const LengthCase lengths[] = {
        {B(""), 0},     {B("A"), 1},    {B("\x7F"), 1}, {B("\x80"), 0},
        {B("\xBF"), 0}, {B("\xC3"), 2}, {B("\xE2"), 3}, {B("\xF0"), 4},
        {B("\xF7"), 4}, {B("\xF8"), 0}, {B("\xFC"), 0}, {B("\xFF"), 0},
    };
    for (const LengthCase& c : lengths) {
        SCOPED_TRACE(testing::PrintToString(c.lead));
        // The block holds just the lead and a terminator, so the length has to come from the lead
        // without looking at bytes further along.
        auto lead = ExactBytes(c.lead, true);
        EXPECT_EQ(Utf8SequenceLength(lead.get()), c.length);
    }
    EXPECT_EQ(Utf8SequenceLength(nullptr), 0);

    // The limit is in bytes and the count in characters. The count is valid on failure as well and
    // covers the characters before the bad one. For "a" and C3 A9, limit 1 succeeds with one
    // character, while limit 2 cuts the second sequence and fails, also with one. Only the shape
    // is checked, so the overlong C0 AF passes.
    struct CountCase {
        const char* name;
        std::string bytes;  // read with a terminator added
        uint32_t limit;
        bool ok;
        uint32_t count;
    };
    const CountCase counts[] = {
        {"a then a lone E9", B("a\xE9"), 100, false, 1},
        {"well formed", B("h\xC3\xA9llo \xF0\x9F\x98\x80"), 100, true, 7},
        {"limit inside a sequence", B("a\xC3\xA9"), 2, false, 1},
        {"limit on a boundary", B("a\xC3\xA9"), 1, true, 1},
        {"limit zero", B("abc"), 0, true, 0},
        {"lead before the terminator", B("\xC3"), 100, false, 0},
        {"continuation as a lead", B("\x80"), 100, false, 0},
        {"five-byte lead", B("\xF8\x88\x80\x80\x80"), 100, false, 0},
        {"bad continuation", B("ab\xE2\x82\x41"), 100, false, 2},
        {"overlong shapes are well shaped", B("\xC0\xAF"), 100, true, 1},
        {"empty", B(""), 100, true, 0},
    };
    for (const CountCase& c : counts) {
        SCOPED_TRACE(c.name);
        auto text = ExactBytes(c.bytes, true);
        uint32_t count = 999;
        EXPECT_EQ(CountUtf8Chars(text.get(), c.limit, &count), c.ok);
        EXPECT_EQ(count, c.count);
    }
    uint32_t count = 5;
    // A null text counts as empty and succeeds, clearing the count. A null count pointer is
    // accepted too and does not change the verdict.
    EXPECT_TRUE(CountUtf8Chars(nullptr, 10, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(CountUtf8Chars("\xFF", 10, nullptr));

    EXPECT_EQ(WideLength(u"abc"), 3u);
    EXPECT_EQ(WideLength(u""), 0u);
    EXPECT_EQ(WideLength(nullptr), 0u);
}

TEST(Utf8ValidityTest, StrictFormsOnly) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    // Many rejected rows lie right next to an accepted boundary. E0 9F BF would be U+07FF, which
    // fits in two bytes, and F0 8F BF BF would be U+FFFF, which fits in three. ED 9F BF and EE 80
    // 80 are U+D7FF and U+E000, the neighbours of the surrogate range. A NUL is refused wherever
    // it stands, even as the last byte of the view.
    const Case cases[] = {
        {"empty", B(""), true},
        {"plain text", B("plain text"), true},
        {"one of each length", B("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), true},
        {"lowest and highest of each length",
         B("\x01\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"),
         true},
        {"either side of the surrogates", B("\xED\x9F\xBF\xEE\x80\x80"), true},
        {"NUL", B("a\0b"), false},
        {"NUL at the end", B("ab\0"), false},
        {"overlong NUL", B("\xC0\x80"), false},
        {"overlong slash", B("\xC0\xAF"), false},
        {"overlong two-byte lead C1", B("\xC1\xBF"), false},
        {"overlong three-byte form", B("\xE0\x9F\xBF"), false},
        {"overlong four-byte form", B("\xF0\x8F\xBF\xBF"), false},
        {"first surrogate", B("\xED\xA0\x80"), false},
        {"last surrogate", B("\xED\xBF\xBF"), false},
        {"surrogate pair as two sequences", B("\xED\xA0\xBD\xED\xB8\x80"), false},
        {"just above U+10FFFF", B("\xF4\x90\x80\x80"), false},
        {"lead F5", B("\xF5\x80\x80\x80"), false},
        {"five-byte form", B("\xF8\x88\x80\x80\x80"), false},
        {"lone continuation", B("a\x80"), false},
        {"byte FF", B("\xFF"), false},
        {"cut at the end", B("ab\xE2\x82"), false},
        {"cut before the next character", B("\xE2\x82z"), false},
        {"bad last byte", B("\xF0\x9F\x98\x41"), false},
        {"NUL inside a sequence", B("\xC3\0"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An exact copy: ASan reports any read past the view.
        auto bytes = ExactBytes(c.bytes, false);
        EXPECT_EQ(IsValidUtf8(std::string_view(bytes.get(), c.bytes.size())), c.valid);
    }
}

TEST(Utf8ValidityTest, AgreesWithTheEncoderOnEveryCodePoint) {
    // Six bytes and a terminator are the most EncodeUtf8 writes, which leaves one byte spare.
    char buffer[8];
    for (uint32_t point = 1; point <= 0x10FFFF; ++point) {
        const int length = EncodeUtf8(buffer, point);
        const bool surrogate = point >= 0xD800 && point <= 0xDFFF;
        // The encoder happily writes surrogates as three bytes, so the validator has to be the one
        // to refuse them. The sweep starts at 1 because a NUL byte is not accepted.
        ASSERT_EQ(IsValidUtf8(std::string_view(buffer, static_cast<size_t>(length))), !surrogate)
            << std::hex << point;
        // Cut short, no sequence stands.
        if (length > 1) {
            // Sequences of one byte are left out because cutting them gives an empty view, which
            // is valid.
            ASSERT_FALSE(IsValidUtf8(std::string_view(buffer, static_cast<size_t>(length - 1))))
                << std::hex << point;
        }
    }
    // The encoder's longer forms reach beyond Unicode; none of them is UTF-8.
    for (const uint32_t point : {0x110000u, 0x1FFFFFu, 0x200000u, 0x3FFFFFFu, 0x7FFFFFFFu}) {
        const int length = EncodeUtf8(buffer, point);
        EXPECT_FALSE(IsValidUtf8(std::string_view(buffer, static_cast<size_t>(length))))
            << std::hex << point;
    }
}

// The maximum counts characters and includes the three dots: 8 leaves five, split into two at the
// head and three at the tail. The capacity counts bytes and includes the terminator, so two U+00E9
// around the dots need 2 + 3 + 2 + 1 = 8. Characters that do not fit are dropped whole. The result
// is null if the maximum is below 3 or above the capacity, even when the source itself would fit.
TEST(Utf8ShortenTest, MiddleEllipsisTable) {
    struct Case {
        const char* name;
        std::string source;
        uint32_t capacity;
        uint32_t maxChars;
        const char* expected;  // null: null result
    };
    const Case cases[] = {
        {"odd maximum", B("abcdefghij"), 32, 7, "ab...ij"},
        {"even maximum gives the tail the extra one", B("abcdefghij"), 32, 8, "ab...hij"},
        {"short enough: copied whole", B("abcdefg"), 32, 7, "abcdefg"},
        {"only the dots", B("abcdefghij"), 32, 3, "..."},
        {"multi-byte characters count once",
         B("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), 32, 7,
         "\xC3\xA9\xC3\xA9...\xC3\xA9\xC3\xA9"},
        {"multi-byte text kept within the capacity",
         B("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), 8, 7,
         "\xC3\xA9...\xC3\xA9"},
        {"four-byte characters within the capacity",
         B("\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"), 8,
         4, "...\xF0\x9F\x98\x80"},
        {"four-byte tail dropped when it does not fit",
         B("\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"), 7,
         4, "..."},
        {"ascii with the maximum at the capacity", B("abcdefghij"), 7, 7, "ab...j"},
        {"dots cut at capacity three", B("abcdefghij"), 3, 3, ".."},
        {"counting stops at a bad sequence", B("abcdefghij\xFFxyz"), 32, 7, "ab...ij"},
        {"copy whole is bounded by the capacity", B("abcdefg"), 7, 7, "abcdef"},
        {"maximum above the capacity", B("abc"), 4, 5, nullptr},
        {"maximum below three", B("abcdef"), 32, 2, nullptr},
        {"capacity zero", B("abc"), 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = ExactBytes(c.source, true);
        // Capacity 0 still gets one byte so that the pointer is not null and the null result is
        // due to the capacity. Otherwise the block matches the capacity, which lets ASan report a
        // write past it.
        std::vector<char> destination(c.capacity == 0 ? 1 : c.capacity, kUntouched8);
        char* result = ShortenMiddleUtf8(source.get(), destination.data(), c.capacity, c.maxChars);
        if (c.expected == nullptr) {
            EXPECT_EQ(result, nullptr);
            continue;
        }
        ASSERT_EQ(result, destination.data());
        EXPECT_STREQ(result, c.expected);
        // The count returns false if a character was split at a cut. The limit of 1000 is far
        // above the longest result, so it cannot cause a failure itself.
        EXPECT_TRUE(CountUtf8Chars(result, 1000, nullptr)) << "a sequence was cut";
    }
    char destination[8];
    EXPECT_EQ(ShortenMiddleUtf8(nullptr, destination, 8, 5), nullptr);
    EXPECT_EQ(ShortenMiddleUtf8("abc", nullptr, 8, 5), nullptr);
}

TEST(StackStringTest, InlineUpTo299CharactersAndHeapAbove) {
    // The boundary corresponds to 300 elements including the terminator, and Size() counts that
    // terminator as well. For the wide holder the size is in units, which for this ASCII text
    // equals the number of bytes.
    struct Case {
        const char* name;
        size_t length;
        bool isInline;
    };
    const Case cases[] = {
        {"short", 5, true},
        {"299 characters", 299, true},
        {"300 characters", 300, false},
        {"long", 5000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text(c.length, 'x');
        StackString narrow(text.c_str());
        EXPECT_EQ(narrow.IsInline(), c.isInline);
        EXPECT_EQ(narrow.Size(), c.length + 1);
        EXPECT_EQ(std::string(narrow.Get()), text);

        StackWideString wide(text.c_str());
        EXPECT_EQ(wide.IsInline(), c.isInline);
        EXPECT_EQ(wide.Size(), c.length + 1);
        EXPECT_EQ(std::u16string(wide.Get()), std::u16string(c.length, u'x'));
    }
    // A null source gives an empty, terminated string rather than a null pointer, so Get() can be
    // read without a check.
    StackString empty(nullptr);
    EXPECT_STREQ(empty.Get(), "");
    EXPECT_EQ(empty.Size(), 1u);
    StackWideString emptyWide(nullptr);
    EXPECT_EQ(emptyWide.Get()[0], 0);
    EXPECT_EQ(emptyWide.Size(), 1u);
}

TEST(StackStringTest, WideHolderConvertsMultiByteText) {
    StackWideString wide("caf\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(std::u16string(wide.Get()), std::u16string(u"caf\u00E9 \U0001F600"));
    // A text of four-byte characters needs fewer units than bytes: 100 of them are 400 bytes.
    std::string emoji;
    for (int i = 0; i < 100; ++i) {
        emoji += "\xF0\x9F\x98\x80";
    }
    StackWideString many(emoji.c_str());
    // The 200 units and their terminator would stay below the 300 mark, yet the text is not
    // inline. The wide holder's choice therefore follows the 400 source bytes, not the converted
    // length.
    EXPECT_FALSE(many.IsInline());
    EXPECT_EQ(WideLength(many.Get()), 200u);
    // Hostile text ending in a lead byte converts without reading past its terminator.
    auto hostile = ExactBytes(B("abc\xF0"), true);
    // The lead F0 is followed directly by the terminator. The conversion drops the unfinished
    // sequence and ends the text after "abc".
    StackWideString cut(hostile.get());
    EXPECT_EQ(std::u16string(cut.Get()), u"abc");
}

}  // namespace
}  // namespace Corvalen::String
