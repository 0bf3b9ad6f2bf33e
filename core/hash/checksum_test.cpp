/*
 * Checks the zlib wrappers in three ways: against known values, by continuing a checksum from an
 * earlier result, and by combining two separately computed ones. The last two compare with a
 * single pass over the whole text, so they need no stored constants. Splits at both ends of the
 * text cover an empty first or second part.
 */
#include "core/hash/checksum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace Corvalen::Hash {
namespace {

TEST(ChecksumTest, KnownValues) {
    struct Case {
        const char* name;
        uint32_t (*checksum)(const void*, uint32_t, uint32_t);
        uint32_t start;
        const char* input;
        uint32_t expected;
    };
    // Both functions share one signature, so a pointer in the row selects the checksum. The empty
    // rows show that a length of 0 returns the start value unchanged.
    const Case cases[] = {
        {"crc32 check value", Crc32, 0, "123456789", 0xCBF43926u},
        {"crc32 empty keeps start", Crc32, 0x12345678u, "", 0x12345678u},
        {"adler32 check value", Adler32, 1, "123456789", 0x091E01DEu},
        {"adler32 Wikipedia", Adler32, 1, "Wikipedia", 0x11E60398u},
        {"adler32 empty keeps start", Adler32, 1, "", 1u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.checksum(c.input, static_cast<uint32_t>(std::strlen(c.input)), c.start),
                  c.expected);
    }
}

// The start value continues a checksum over further data, as callers do block by block.
TEST(ChecksumTest, StartValueContinuesOverChunks) {
    const std::string text = "The quick brown fox jumps over the lazy dog";
    // The bound is inclusive: split 0 gives an empty head and split 43 an empty tail.
    for (size_t split = 0; split <= text.size(); ++split) {
        SCOPED_TRACE(split);
        const uint32_t crcHead = Crc32(text.data(), static_cast<uint32_t>(split), 0);
        EXPECT_EQ(Crc32(text.data() + split, static_cast<uint32_t>(text.size() - split), crcHead),
                  Crc32(text.data(), static_cast<uint32_t>(text.size()), 0));
        const uint32_t adlerHead = Adler32(text.data(), static_cast<uint32_t>(split), 1);
        EXPECT_EQ(
            Adler32(text.data() + split, static_cast<uint32_t>(text.size() - split), adlerHead),
            Adler32(text.data(), static_cast<uint32_t>(text.size()), 1));
    }
}

TEST(ChecksumTest, Adler32CombineEqualsChecksumOfConcatenation) {
    const std::string text(3000, 'x');
    std::string varied = text;
    for (size_t i = 0; i < varied.size(); ++i) {
        // The factor is odd, so the bytes run through 256 different values before repeating: 7,
        // 38, 69 and so on. Swapped or misplaced parts would then show, which equal letters could
        // hide.
        varied[i] = static_cast<char>(i * 31 + 7);
    }
    for (size_t split : {0u, 1u, 100u, 2999u, 3000u}) {
        SCOPED_TRACE(split);
        const uint32_t first = Adler32(varied.data(), static_cast<uint32_t>(split), 1);
        // Starts from 1 again, not from `first`: combining needs two independent checksums, unlike
        // the continuation above.
        const uint32_t second =
            Adler32(varied.data() + split, static_cast<uint32_t>(varied.size() - split), 1);
        EXPECT_EQ(Adler32Combine(first, second, static_cast<int64_t>(varied.size() - split)),
                  Adler32(varied.data(), static_cast<uint32_t>(varied.size()), 1));
    }
}

}  // namespace
}  // namespace Corvalen::Hash
