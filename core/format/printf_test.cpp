/*
 * Compares the text left in the destination and the returned length with expected values, for
 * output that fits, is cut, or is never written. Buffers that must not overrun are wrapped in a
 * struct with guard bytes behind the usable part, examined after the call. Table cases run in a
 * loop under SCOPED_TRACE, so a failure names its row. The last tests push past the two fixed
 * capacities, that of the Printf destination and that of the rewritten format.
 */
#include "core/format/printf.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Corvalen::String {
namespace {

// Non-zero, so a terminator written one byte too far changes a guard byte and is noticed.
constexpr char kCanary = '\x5a';

// A destination of `size` bytes followed by guard bytes that no call may touch.
struct Guarded {
    // The usable part starts as canaries too, so a missing terminator is not hidden by bytes that
    // were already zero.
    explicit Guarded(size_t size) : size(size), bytes(size + 16, kCanary) {}
    char* data() { return bytes.data(); }
    bool GuardIntact() const {
        for (size_t i = size; i < bytes.size(); ++i) {
            if (bytes[i] != kCanary) {
                return false;
            }
        }
        return true;
    }
    size_t size;
    std::vector<char> bytes;
};

TEST(SNPrintfTest, CutsAtCapacityMinusOneAndTerminates) {
    struct Case {
        const char* name;
        uint32_t size;
        const char* expected;
        int length;
    };
    // The length is 6 in each row because it counts the uncut text: size 4 stores "abc" plus the
    // terminator and still returns 6.
    const Case cases[] = {
        {"size 1 holds only the terminator", 1, "", 6},
        {"size 4", 4, "abc", 6},
        {"size 6 cuts the last", 6, "abcde", 6},
        {"size 7 fits exactly", 7, "abcdef", 6},
        {"roomy", 64, "abcdef", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Guarded dest(c.size);
        EXPECT_EQ(SNPrintf(dest.data(), c.size, "%s", "abcdef"), c.length);
        EXPECT_STREQ(dest.data(), c.expected);
        EXPECT_TRUE(dest.GuardIntact());
    }
}

TEST(SNPrintfTest, NullAndEmptyArgumentsGiveNeutralResults) {
    char buffer[8] = "keep";
    EXPECT_EQ(SNPrintf(nullptr, 8, "%d", 5), 0);
    EXPECT_EQ(SNPrintf(buffer, 0, "%d", 5), 0);
    EXPECT_STREQ(buffer, "keep");  // size 0: nothing written
    EXPECT_EQ(SNPrintf(buffer, sizeof buffer, nullptr), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(Printf(nullptr, "%d", 5), 0);
    // Printf takes no size and assumes kPrintfCapacity bytes, so even this null-format call gets a
    // full-size buffer.
    char big[kPrintfCapacity] = "keep";
    EXPECT_EQ(Printf(big, nullptr), 0);
    EXPECT_STREQ(big, "");
}

TEST(SNPrintfTest, I64PrefixPrints64BitValues) {
    struct Case {
        const char* name;
        const char* format;
        int64_t value;
        const char* expected;
    };
    // 2^40 is 1099511627776, so adding 5 ends in 781. The -1 row passes all 64 bits set, which
    // %I64u reads as 2^64 - 1.
    const Case cases[] = {
        {"signed above 2^32", "%I64d", (int64_t{1} << 40) + 5, "1099511627781"},
        {"negative", "v=%I64d!", INT64_MIN, "v=-9223372036854775808!"},
        {"unsigned max", "%I64u", -1, "18446744073709551615"},
        {"hex", "%I64x", int64_t{0x123456789a}, "123456789a"},
        {"standard spelling untouched", "%lld", int64_t{5} << 33, "42949672960"},
        {"lower-case i is not the prefix", "%i", 7, "7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char dest[64];
        const int length = SNPrintf(dest, sizeof dest, c.format, c.value);
        EXPECT_STREQ(dest, c.expected);
        EXPECT_EQ(length, static_cast<int>(std::strlen(c.expected)));
    }
    char dest[64];
    // Two prefixes in one format: the rewrite has to go on after its first match, or the second
    // value would print wrongly.
    EXPECT_EQ(SNPrintf(dest, sizeof dest, "%I64d of %I64u", int64_t{1} << 35, uint64_t{1} << 63),
              static_cast<int>(std::strlen("34359738368 of 9223372036854775808")));
    EXPECT_STREQ(dest, "34359738368 of 9223372036854775808");
}

TEST(PrintfTest, DestinationIs1024Bytes) {
    const std::string long_text(2000, 'q');
    Guarded dest(kPrintfCapacity);
    // 2000 letters and the '!' make 2001, while 1023 characters are kept, so the '!' is lost.
    EXPECT_EQ(Printf(dest.data(), "%s!", long_text.c_str()), 2001);
    EXPECT_EQ(std::strlen(dest.data()), 1023u);
    EXPECT_EQ(std::string(dest.data()), long_text.substr(0, 1023));
    EXPECT_TRUE(dest.GuardIntact());

    char small[kPrintfCapacity];
    // 2^50 has 16 digits; "-x" brings the length to 18.
    EXPECT_EQ(Printf(small, "%I64d-%s", int64_t{1} << 50, "x"), 18);
    EXPECT_STREQ(small, "1125899906842624-x");
}

TEST(SNPrintfTest, LongFormats) {
    // Without the prefix the format is used as given, whatever its length.
    const std::string plain = std::string(3000, 'a') + "%d";
    std::vector<char> dest(4000);
    EXPECT_EQ(SNPrintf(dest.data(), 4000, plain.c_str(), 12), 3002);
    EXPECT_EQ(std::string(dest.data()), std::string(3000, 'a') + "12");

    // With it, the rewritten copy is cut at 2047 bytes; the conversions past the cut are gone.
    const std::string rewritten = "%I64d" + std::string(3000, 'b') + "%s";
    // "%I64d" shrinks to the 4 bytes of "%lld", leaving room for 2043 of the 3000 letters. The
    // number prints as 13 digits, so the length is 13 + 2043 = 2056, and "tail" is not consumed.
    EXPECT_EQ(SNPrintf(dest.data(), 4000, rewritten.c_str(), int64_t{1} << 40, "tail"),
              13 + 2047 - 4);
    EXPECT_EQ(std::string(dest.data()), "1099511627776" + std::string(2047 - 4, 'b'));
}

}  // namespace
}  // namespace Corvalen::String
