// The fixed code tables of PKWARE DCL ("implode") data, shared by the decoder and the tests'
// encoder.
//
// Every code is a canonical prefix code given by the bit length of each symbol: codes are
// handed out in order of length, then symbol, counting upwards. In the data a code appears
// with its most significant bit first and every bit inverted; the bits of a byte are taken
// from the least significant one up. Extra bits and uncoded literals are plain numbers, least
// significant bit first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace System_ZComp::Dcl {

inline constexpr uint8_t kBinaryLiterals = 0;     // literals stored as 8 plain bits
inline constexpr uint8_t kAsciiLiterals = 1;      // literals coded with kLiteralBits
inline constexpr uint8_t kMinDictionaryBits = 4;  // 1 KiB window
inline constexpr uint8_t kMaxDictionaryBits = 6;  // 4 KiB window

// Match length n is coded as the length symbol s with kLengthBase[s] <= n, followed by
// kLengthExtra[s] bits of n - kLengthBase[s]. A length of kEndLength ends the data.
inline constexpr uint16_t kLengthBase[16] = {3,  2,  4,  5,  6,  7,  8,   9,
                                             10, 12, 16, 24, 40, 72, 136, 264};
inline constexpr uint8_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
inline constexpr uint32_t kEndLength = 519;
inline constexpr uint32_t kMaxMatchLength = kEndLength - 1;
// A match of length 2 carries 2 low distance bits; longer ones carry the dictionary bits.
inline constexpr uint8_t kShortMatchDistanceBits = 2;

// Code length of each length symbol.
inline constexpr uint8_t kLengthBits[16] = {2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 7, 7};

// Code length of each distance symbol (the distance's high bits).
inline constexpr uint8_t kDistanceBits[64] = {
    2, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6,  //
    6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,  //
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,  //
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,  //
};

// Code length of each byte value in ASCII literal mode.
inline constexpr uint8_t kLiteralBits[256] = {
    11, 12, 12, 12, 12, 12, 12, 12, 12, 8,  7,  12, 12, 7,  12, 12,  // 0x00
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 13, 12, 12, 12, 12, 12,  // 0x10
    4,  10, 8,  12, 10, 12, 10, 8,  7,  7,  8,  9,  7,  6,  7,  8,   // 0x20
    7,  6,  7,  7,  7,  7,  8,  7,  7,  8,  8,  12, 11, 7,  9,  11,  // 0x30
    12, 6,  7,  6,  6,  5,  7,  8,  8,  6,  11, 9,  6,  7,  6,  6,   // 0x40
    7,  11, 6,  6,  6,  7,  9,  8,  9,  9,  11, 8,  11, 9,  12, 8,   // 0x50
    12, 5,  6,  6,  6,  5,  6,  6,  6,  5,  11, 7,  5,  6,  5,  5,   // 0x60
    6,  10, 5,  5,  5,  5,  8,  7,  8,  8,  10, 11, 11, 12, 12, 12,  // 0x70
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0x80
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0x90
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0xA0
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 0xB0
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 0xC0
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 0xD0
    13, 12, 13, 13, 13, 12, 13, 13, 13, 12, 13, 13, 13, 13, 12, 13,  // 0xE0
    13, 13, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0xF0
};

// A symbol's code as it appears in the data: `bits` holds the bits in reading order, the first
// one read in bit 0.
struct StreamCode {
    uint16_t bits;
    uint8_t length;
};

template <size_t N>
constexpr std::array<StreamCode, N> MakeStreamCodes(const uint8_t (&lengths)[N]) {
    std::array<StreamCode, N> codes{};
    uint32_t next = 0;
    for (uint8_t length = 1; length <= 16; ++length) {
        for (size_t symbol = 0; symbol < N; ++symbol) {
            if (lengths[symbol] != length)
                continue;
            const uint32_t code = next++;
            uint16_t bits = 0;
            for (uint8_t i = 0; i < length; ++i) {
                const uint32_t codeBit = (code >> (length - 1 - i)) & 1u;
                bits = static_cast<uint16_t>(bits | ((codeBit ^ 1u) << i));
            }
            codes[symbol] = {bits, length};
        }
        next <<= 1;
    }
    return codes;
}

inline constexpr auto kLiteralCodes = MakeStreamCodes(kLiteralBits);
inline constexpr auto kLengthCodes = MakeStreamCodes(kLengthBits);
inline constexpr auto kDistanceCodes = MakeStreamCodes(kDistanceBits);

}  // namespace System_ZComp::Dcl
