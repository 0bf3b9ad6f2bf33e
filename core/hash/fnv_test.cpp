/*
 * Holds the FNV functions to published values, then checks the string forms against the buffer
 * forms, which are separate implementations of one definition. Further tests cover chaining
 * through the start value, ASCII upper-casing and empty, null or negative-length input. The
 * static_asserts fail the build rather than a test run, and also prove that the string forms work
 * in constant expressions.
 */
#include "core/hash/fnv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace Corvalen::Hash {
namespace {

// Name switches hash at compile time.
static_assert(FNV1a32String("a", kFNV32OffsetBasis) == 0xE40C292Cu);
static_assert(FNV1a64String("foobar") == 0x85944171F73967E8ull);

// The buffer forms take a 32-bit length without the terminator, so both forms hash the same bytes.
uint32_t Len(const char* s) {
    return static_cast<uint32_t>(std::strlen(s));
}

// Values from the FNV authors' test suite.
TEST(FNVTest, PublishedVectors) {
    struct Case {
        const char* input;
        uint32_t fnv1_32;
        uint32_t fnv1a_32;
        uint64_t fnv1a_64;
    };
    // In the string forms "a" is handled by the head loop alone, while "foobar" takes a head of 2
    // bytes and one round of four.
    const Case cases[] = {
        {"", 0x811C9DC5u, 0x811C9DC5u, 0xCBF29CE484222325ull},
        {"a", 0x050C5D7Eu, 0xE40C292Cu, 0xAF63DC4C8601EC8Cull},
        {"foobar", 0x31F0B262u, 0xBF9CF968u, 0x85944171F73967E8ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(FNV1_32(c.input, Len(c.input), kFNV32OffsetBasis), c.fnv1_32);
        EXPECT_EQ(FNV1_32String(c.input, kFNV32OffsetBasis), c.fnv1_32);

        EXPECT_EQ(FNV1a32(c.input, Len(c.input), kFNV32OffsetBasis), c.fnv1a_32);
        EXPECT_EQ(FNV1a32String(c.input, kFNV32OffsetBasis), c.fnv1a_32);
        EXPECT_EQ(FNV1a32Buffer(c.input, Len(c.input)), c.fnv1a_32);

        EXPECT_EQ(FNV1a64(c.input, Len(c.input), kFNV64OffsetBasis), c.fnv1a_64);
        EXPECT_EQ(FNV1a64StringFrom(c.input, kFNV64OffsetBasis), c.fnv1a_64);
        EXPECT_EQ(FNV1a64Buffer(c.input, Len(c.input)), c.fnv1a_64);
        EXPECT_EQ(FNV1a64String(c.input), c.fnv1a_64);
    }
}

// The string forms walk a head of length mod 4 bytes and then four at a time; every head length
// and bytes above 0x7F (taken unsigned) must still give the byte-by-byte result.
TEST(FNVTest, StringFormsMatchBufferFormsAtEveryLength) {
    // The literal is split after \x7F because a hex escape takes as many hex digits as follow, and
    // "cdef" would be read as part of it. The text has 19 bytes and no NUL inside, so the string
    // forms see all n bytes of each prefix.
    const std::string text =
        "Ab\x80\xFFz09-_.\x7F"
        "cdefghij";
    // Lengths 0 to 19 meet each head length, 0 to 3, five times.
    for (size_t n = 0; n <= text.size(); ++n) {
        SCOPED_TRACE(n);
        const std::string s = text.substr(0, n);
        const uint32_t len = static_cast<uint32_t>(n);
        // An arbitrary start of 7 shows that the argument is used and not replaced by the offset
        // basis.
        EXPECT_EQ(FNV1_32String(s.c_str(), 7), FNV1_32(s.data(), len, 7));
        EXPECT_EQ(FNV1a32String(s.c_str(), 7), FNV1a32(s.data(), len, 7));
        EXPECT_EQ(FNV1a64StringFrom(s.c_str(), 7), FNV1a64(s.data(), len, 7));
        EXPECT_EQ(FNV1a64StringUpper(s.c_str()),
                  FNV1a64BufferUpper(s.data(), static_cast<int32_t>(n)));
    }
}

// Hashing "foo" and passing the result as the start for "bar" must give the published value for
// "foobar". The 64-bit line also mixes a string form with a buffer form, so their states are
// interchangeable.
TEST(FNVTest, StartValueChainsChunks) {
    EXPECT_EQ(FNV1a32("bar", 3, FNV1a32("foo", 3, kFNV32OffsetBasis)), 0xBF9CF968u);
    EXPECT_EQ(FNV1a64("bar", 3, FNV1a64String("foo")), 0x85944171F73967E8ull);
    EXPECT_EQ(FNV1_32String("bar", FNV1_32String("foo", kFNV32OffsetBasis)), 0x31F0B262u);
}

TEST(FNVTest, UpperFormsHashAsciiUpperCase) {
    EXPECT_EQ(FNV1a64StringUpper("a"), FNV1a64String("A"));
    // Digits, '-' and '_' lie outside a-z and pass through unchanged.
    EXPECT_EQ(FNV1a64StringUpper("MiXeD-case_09"), FNV1a64String("MIXED-CASE_09"));
    EXPECT_EQ(FNV1a32BufferUpper("foobar", 6), FNV1a32Buffer("FOOBAR", 6));
    EXPECT_EQ(FNV1a64BufferUpper("foobar", 6), FNV1a64Buffer("FOOBAR", 6));
    // Bytes outside a-z are left alone, whatever the locale.
    EXPECT_EQ(FNV1a64StringUpper("\xE9\xFF{"), FNV1a64String("\xE9\xFF{"));
}

TEST(FNVTest, EmptyInputsReturnStart) {
    EXPECT_EQ(FNV1a32String(nullptr, kFNV32OffsetBasis), kFNV32OffsetBasis);
    EXPECT_EQ(FNV1_32String(nullptr, 42), 42u);
    EXPECT_EQ(FNV1a64StringFrom(nullptr, 42), 42u);
    EXPECT_EQ(FNV1a64String(nullptr), kFNV64OffsetBasis);
    EXPECT_EQ(FNV1a64StringUpper(nullptr), kFNV64OffsetBasis);
    // Null is fine with length 0 because the loop never reads through the pointer.
    EXPECT_EQ(FNV1a32(nullptr, 0, 42), 42u);
    // The text is not empty, so this result can only come from treating -1 as length 0.
    EXPECT_EQ(FNV1a32BufferUpper("abc", -1), kFNV32OffsetBasis);
    EXPECT_EQ(FNV1a64BufferUpper("abc", -1), kFNV64OffsetBasis);
}

}  // namespace
}  // namespace Corvalen::Hash
