#include "core/hash/jenkins.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/hash/test_util.h"

namespace Corvalen::Hash {
namespace {

using testing::PseudoRandomBytes;

const char kFourScore[] = "Four score and seven years ago";  // 30 bytes

// The values printed by the self-test of the published lookup3.
TEST(Lookup3Test, PublishedVectors) {
    EXPECT_EQ(HashLittle("", 0, 0), 0xDEADBEEFu);
    EXPECT_EQ(HashLittle(kFourScore, 30, 0), 0x17770551u);
    EXPECT_EQ(HashLittle(kFourScore, 30, 1), 0xCD628161u);

    struct Case {
        const char* key;
        uint32_t primary, secondary;          // seeds
        uint32_t wantPrimary, wantSecondary;  // c, b
    };
    const Case cases[] = {
        {"", 0, 0, 0xDEADBEEFu, 0xDEADBEEFu},
        {"", 0, 0xDEADBEEFu, 0xBD5B7DDEu, 0xDEADBEEFu},
        {"", 0xDEADBEEFu, 0xDEADBEEFu, 0x9C093CCDu, 0xBD5B7DDEu},
        {kFourScore, 0, 0, 0x17770551u, 0xCE7226E6u},
        {kFourScore, 0, 1, 0xE3607CAEu, 0xBD371DE4u},
        {kFourScore, 1, 0, 0xCD628161u, 0x6CBEA4B3u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << '"' << c.key << "\" " << c.primary << "," << c.secondary);
        uint32_t primary = c.primary;
        uint32_t secondary = c.secondary;
        HashLittle2(c.key, std::strlen(c.key), &primary, &secondary);
        EXPECT_EQ(primary, c.wantPrimary);
        EXPECT_EQ(secondary, c.wantSecondary);
    }
}

// On whole words read little-endian, the word and byte forms agree (the word count is scaled by
// 4 in the start value).
TEST(Lookup3Test, WordFormsEqualByteFormsOnWords) {
    const std::vector<uint8_t> bytes = PseudoRandomBytes(4 * 20, 41);
    std::vector<uint32_t> words(20);
    for (size_t i = 0; i < words.size(); ++i) {
        words[i] = bytes[4 * i] | (bytes[4 * i + 1] << 8) | (bytes[4 * i + 2] << 16) |
                   (static_cast<uint32_t>(bytes[4 * i + 3]) << 24);
    }
    for (size_t n = 0; n <= words.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(HashWord(words.data(), n, 0x1234u), HashLittle(bytes.data(), 4 * n, 0x1234u));
        uint32_t wp = 5, ws = 9, bp = 5, bs = 9;
        HashWord2(words.data(), n, &wp, &ws);
        HashLittle2(bytes.data(), 4 * n, &bp, &bs);
        EXPECT_EQ(wp, bp);
        EXPECT_EQ(ws, bs);
    }
}

// HashLittle's primary equals HashLittle2's with a zero secondary seed.
TEST(Lookup3Test, OneValueFormsEqualTwoValueForms) {
    const std::vector<uint8_t> bytes = PseudoRandomBytes(64, 43);
    for (size_t n = 0; n <= bytes.size(); ++n) {
        SCOPED_TRACE(n);
        uint32_t primary = 77, secondary = 0;
        HashLittle2(bytes.data(), n, &primary, &secondary);
        EXPECT_EQ(HashLittle(bytes.data(), n, 77), primary);
    }
}

// Every length and every alignment, with each key copied to the very end of its own heap block
// so that a read past the key shows up under the address sanitizer.
TEST(Lookup3Test, AnyAlignmentSameResultAndNoOverread) {
    const std::vector<uint8_t> bytes = PseudoRandomBytes(40, 47);
    for (size_t n = 0; n <= bytes.size(); ++n) {
        const uint32_t expected = HashLittle(bytes.data(), n, 3);
        for (size_t offset = 0; offset < 4; ++offset) {
            SCOPED_TRACE(::testing::Message() << n << " bytes at +" << offset);
            auto block = std::make_unique<uint8_t[]>(offset + n);
            std::memcpy(block.get() + offset, bytes.data(), n);
            EXPECT_EQ(HashLittle(block.get() + offset, n, 3), expected);
            uint32_t p = 3, s = 0;
            HashLittle2(block.get() + offset, n, &p, &s);
            EXPECT_EQ(p, expected);
            HashBig(block.get() + offset, n, 3);  // must not read past the end either
        }
    }
}

// HashBig reads big-endian words: on keys of whole words it equals HashLittle over the key with
// each word's bytes reversed; a partial last word fills from the high byte down.
TEST(Lookup3Test, HashBigReadsBigEndianWords) {
    const std::vector<uint8_t> bytes = PseudoRandomBytes(48, 53);
    for (size_t n = 0; n <= bytes.size(); n += 4) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> swapped(bytes.begin(), bytes.begin() + n);
        for (size_t i = 0; i < n; i += 4) {
            std::swap(swapped[i], swapped[i + 3]);
            std::swap(swapped[i + 1], swapped[i + 2]);
        }
        EXPECT_EQ(HashBig(bytes.data(), n, 9), HashLittle(swapped.data(), n, 9));
    }
    // A lone byte 0x5A is the word 0x5A000000 for HashBig, which HashLittle reads from the bytes
    // 00 00 00 5A; the seed -3 makes up for the longer key in the start value.
    const uint8_t one = 0x5A;
    const uint8_t asLittle[4] = {0, 0, 0, 0x5A};
    uint32_t big = HashBig(&one, 1, 0);
    uint32_t little = HashLittle(asLittle, 4, static_cast<uint32_t>(-3));  // same start value
    EXPECT_EQ(big, little);
}

// Published lookup2, written plainly, for comparison with this library's variant.
uint32_t PublishedLookup2(const uint8_t* k, uint32_t length, uint32_t initval) {
    auto mix = [](uint32_t& a, uint32_t& b, uint32_t& c) {
        a -= b;
        a -= c;
        a ^= (c >> 13);
        b -= c;
        b -= a;
        b ^= (a << 8);
        c -= a;
        c -= b;
        c ^= (b >> 13);
        a -= b;
        a -= c;
        a ^= (c >> 12);
        b -= c;
        b -= a;
        b ^= (a << 16);
        c -= a;
        c -= b;
        c ^= (b >> 5);
        a -= b;
        a -= c;
        a ^= (c >> 3);
        b -= c;
        b -= a;
        b ^= (a << 10);
        c -= a;
        c -= b;
        c ^= (b >> 15);
    };
    uint32_t a = 0x9e3779b9, b = 0x9e3779b9, c = initval;
    uint32_t len = length;
    while (len >= 12) {
        a += k[0] + (k[1] << 8) + (k[2] << 16) + (static_cast<uint32_t>(k[3]) << 24);
        b += k[4] + (k[5] << 8) + (k[6] << 16) + (static_cast<uint32_t>(k[7]) << 24);
        c += k[8] + (k[9] << 8) + (k[10] << 16) + (static_cast<uint32_t>(k[11]) << 24);
        mix(a, b, c);
        k += 12;
        len -= 12;
    }
    c += length;
    for (uint32_t i = len; i > 0; --i) {
        const uint32_t byte = k[i - 1];
        const uint32_t at = i - 1;
        if (at >= 8) {
            c += byte << (8 * (at - 7));
        } else if (at >= 4) {
            b += byte << (8 * (at - 4));
        } else {
            a += byte << (8 * at);
        }
    }
    mix(a, b, c);
    return c;
}

TEST(Lookup2Test, ShortKeysMatchPublishedLongKeysDoNot) {
    const std::vector<uint8_t> bytes = PseudoRandomBytes(40, 59);
    for (uint32_t n = 0; n <= bytes.size(); ++n) {
        SCOPED_TRACE(n);
        const uint32_t ours = Lookup2(bytes.data(), n, 0x31415926u);
        const uint32_t published = PublishedLookup2(bytes.data(), n, 0x31415926u);
        if (n < 12) {
            EXPECT_EQ(ours, published);
        } else {
            EXPECT_NE(ours, published);
        }
    }
}

TEST(Lookup2Test, LowerAndStringForms) {
    struct Case {
        const char* mixed;
        const char* lower;
    };
    const Case cases[] = {
        {"", ""},
        {"ABC", "abc"},
        {"Data\\Global\\File.MPQ", "data\\global\\file.mpq"},
        {"@[`{ \xC9", "@[`{ \xC9"},  // neighbours of the letters and high bytes stay
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mixed);
        EXPECT_EQ(Lookup2Lower(c.mixed, std::strlen(c.mixed), 5),
                  Lookup2(c.lower, std::strlen(c.lower), 5));
        EXPECT_EQ(Lookup2String(c.lower, 5), Lookup2(c.lower, std::strlen(c.lower), 5));
    }
    EXPECT_EQ(Lookup2String(nullptr, 5), Lookup2("", 0, 5));
}

}  // namespace
}  // namespace Corvalen::Hash
