/*
 * Checks the lookup tables and the hexadecimal conversions built on them. The table tests go
 * through all 256 byte values against a separately computed answer, while the text conversions use
 * small examples, including input that must be rejected.
 */
#include "core/hash/tables.h"

#include <gtest/gtest.h>

#include <bit>

namespace Corvalen::Hash {
namespace {

TEST(TablesTest, BitCountTableCountsBits) {
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        // std::popcount accepts unsigned types only, hence the cast.
        EXPECT_EQ(BitCountTable[b], std::popcount(static_cast<unsigned>(b)));
    }
}

TEST(TablesTest, HexDigitsOfBytes) {
    const uint8_t bytes[] = {0x00, 0x9F, 0xA5, 0xFF};
    // Four bytes need 2 * 4 characters and the terminator.
    char text[9];
    HexDigits(bytes, sizeof bytes, text);
    EXPECT_STREQ(text, "009FA5FF");
    HexDigits(bytes, 0, text);
    EXPECT_STREQ(text, "");
}

TEST(TablesTest, HexDigitValues) {
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        int expected = 0;
        if (b >= '0' && b <= '9') {
            expected = b - '0';
        } else if (b >= 'a' && b <= 'f') {
            expected = b - 'a' + 10;
        } else if (b >= 'A' && b <= 'F') {
            expected = b - 'A' + 10;
        }
        // Where char is signed, values from 128 up arrive negative, so this also covers the
        // conversion to unsigned char before the table is indexed.
        EXPECT_EQ(HexDigitValue(static_cast<char>(b)), expected);
    }
    EXPECT_EQ(HexDigitValue('f'), 15);
    EXPECT_EQ(HexDigitValue('F'), 15);
    EXPECT_EQ(HexDigitValue('g'), 0);
}

TEST(TablesTest, HexTextToBytes) {
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(ParseHexBytes("00ffA01b", &bytes));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x00, 0xFF, 0xA0, 0x1B}));
    for (const char* bad : {"", "abc", "0g", "  ", "0x12", "12 "}) {
        SCOPED_TRACE(bad);
        // Starts non-empty so that the check below proves the failed call cleared it.
        bytes = {1};
        EXPECT_FALSE(ParseHexBytes(bad, &bytes));
        EXPECT_TRUE(bytes.empty());
    }
}

TEST(TablesTest, HexDigitCharUsesLowFourBits) {
    EXPECT_EQ(HexDigitChar(0x2B), 'B');
    EXPECT_EQ(HexDigitChar(0), '0');
    EXPECT_EQ(HexDigitChar(9), '9');
    EXPECT_EQ(HexDigitChar(0xFFFFFFFFu), 'F');
    for (uint32_t v = 0; v < 16; ++v) {
        EXPECT_EQ(HexDigitValue(HexDigitChar(v)), v);
    }
}

}  // namespace
}  // namespace Corvalen::Hash
