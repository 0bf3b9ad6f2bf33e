// Small lookup tables: hexadecimal digit values and characters, and the bit count of each byte;
// hexadecimal text to bytes and back.
//
// Threads: compile-time constants, safe everywhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace Corvalen::Hash {
namespace internal {

constexpr std::array<uint8_t, 256> MakeBitCountTable() {
    std::array<uint8_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        int count = 0;
        for (int v = b; v != 0; v >>= 1) {
            count += v & 1;
        }
        table[b] = static_cast<uint8_t>(count);
    }
    return table;
}

constexpr std::array<uint8_t, 256> MakeHexDigitValueTable() {
    std::array<uint8_t, 256> table{};
    for (int c = '0'; c <= '9'; ++c) {
        table[c] = static_cast<uint8_t>(c - '0');
    }
    for (int c = 'A'; c <= 'F'; ++c) {
        table[c] = static_cast<uint8_t>(c - 'A' + 10);
        table[c + ('a' - 'A')] = static_cast<uint8_t>(c - 'A' + 10);
    }
    return table;
}

}  // namespace internal

// Entry b is the number of set bits in b (0 to 8).
inline constexpr std::array<uint8_t, 256> BitCountTable = internal::MakeBitCountTable();

// Entry b is the value of b as a hexadecimal digit of either case (0 to 15), 0 for every other
// byte.
inline constexpr std::array<uint8_t, 256> HexDigitValueTable = internal::MakeHexDigitValueTable();
// "0123456789ABCDEF" and its terminator.
inline constexpr char HexDigitChars[17] = "0123456789ABCDEF";

// 0 to 15 for a hexadecimal digit of either case, 0 for any other byte. '0' and a non-digit give
// the same answer: callers that must reject bad input check the character first.
constexpr uint8_t HexDigitValue(char character) {
    return HexDigitValueTable[static_cast<unsigned char>(character)];
}
// The upper-case digit of the low four bits of `value`.
constexpr char HexDigitChar(uint32_t value) {
    return HexDigitChars[value & 15];
}
// The bytes as upper-case hexadecimal digits, two a byte in their order, into `out`, which must
// hold 2 * length + 1 characters; the text ends with NUL.
inline void HexDigits(const uint8_t* bytes, size_t length, char* out) {
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = HexDigitChar(bytes[i] >> 4);
        out[2 * i + 1] = HexDigitChar(bytes[i]);
    }
    out[2 * length] = '\0';
}

// The bytes two hexadecimal digits of either case each give, in their order, into *out; false
// (and *out emptied) for an empty or odd-length text or any other character.
inline bool ParseHexBytes(std::string_view text, std::vector<uint8_t>* out) {
    out->clear();
    if (text.empty() || text.size() % 2 != 0)
        return false;
    const auto isDigit = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    out->reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        if (!isDigit(text[i]) || !isDigit(text[i + 1])) {
            out->clear();
            return false;
        }
        out->push_back(
            static_cast<uint8_t>(HexDigitValue(text[i]) << 4 | HexDigitValue(text[i + 1])));
    }
    return true;
}

}  // namespace Corvalen::Hash
