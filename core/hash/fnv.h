// The FNV-1 and FNV-1a hashes used for names and hash tables.
//
// Bytes are taken unsigned. FNV-1a: hash = (hash ^ byte) * prime; FNV-1: hash = hash * prime,
// then hash ^= byte; arithmetic wraps at the hash width. An empty input (length 0, a null or an
// empty string) returns the start value. The "Upper" forms hash each byte as upper-cased ASCII
// (a-z to A-Z, every other byte unchanged), which is what `toupper` does in the C locale; the
// result does not depend on the process locale.
//
// The string forms are constexpr, so names can be hashed at compile time for switch labels:
//     case Corvalen::Hash::FNV1a32String("screen.interstitial", Corvalen::Hash::kFNV32OffsetBasis):
//
// Threads: all reentrant. Nothing here allocates or fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Corvalen::Hash {

inline constexpr uint32_t kFNV32OffsetBasis = 0x811C9DC5u;
inline constexpr uint32_t kFNV32Prime = 0x01000193u;
inline constexpr uint64_t kFNV64OffsetBasis = 0xCBF29CE484222325ull;
inline constexpr uint64_t kFNV64Prime = 0x00000100000001B3ull;

namespace internal {

constexpr unsigned char AsciiUpper(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

// Walks the length modulo 4 leading bytes one at a time, then four bytes a round; the result is
// the plain byte-by-byte definition.
template <typename T, T kPrime, bool kXorFirst, bool kUpper>
constexpr T FNVString(const char* string, T hash) {
    if (string == nullptr) {
        return hash;
    }
    const size_t length = std::char_traits<char>::length(string);
    auto step = [](T h, char ch) constexpr {
        unsigned char b = static_cast<unsigned char>(ch);
        if constexpr (kUpper) {
            b = AsciiUpper(b);
        }
        if constexpr (kXorFirst) {
            return static_cast<T>((h ^ b) * kPrime);
        } else {
            return static_cast<T>((h * kPrime) ^ b);
        }
    };
    size_t i = 0;
    for (const size_t head = length % 4; i < head; ++i) {
        hash = step(hash, string[i]);
    }
    for (; i < length; i += 4) {
        hash = step(hash, string[i]);
        hash = step(hash, string[i + 1]);
        hash = step(hash, string[i + 2]);
        hash = step(hash, string[i + 3]);
    }
    return hash;
}

}  // namespace internal

uint32_t FNV1_32(const void* data, uint32_t length, uint32_t start);
constexpr uint32_t FNV1_32String(const char* string, uint32_t start) {
    return internal::FNVString<uint32_t, kFNV32Prime, false, false>(string, start);
}

uint32_t FNV1a32(const void* data, uint32_t length, uint32_t start);
// Callers hashing names pass kFNV32OffsetBasis as the start.
constexpr uint32_t FNV1a32String(const char* string, uint32_t start) {
    return internal::FNVString<uint32_t, kFNV32Prime, true, false>(string, start);
}
// From kFNV32OffsetBasis.
uint32_t FNV1a32Buffer(const void* data, uint32_t length);
// From kFNV32OffsetBasis, upper-cased; a negative length counts as 0.
uint32_t FNV1a32BufferUpper(const void* data, int32_t length);

uint64_t FNV1a64(const void* data, uint32_t length, uint64_t start);
constexpr uint64_t FNV1a64StringFrom(const char* string, uint64_t start) {
    return internal::FNVString<uint64_t, kFNV64Prime, true, false>(string, start);
}
// From kFNV64OffsetBasis.
uint64_t FNV1a64Buffer(const void* data, uint32_t length);
constexpr uint64_t FNV1a64String(const char* string) {
    return FNV1a64StringFrom(string, kFNV64OffsetBasis);
}
// From kFNV64OffsetBasis, upper-cased; a negative length counts as 0.
uint64_t FNV1a64BufferUpper(const void* data, int32_t length);
constexpr uint64_t FNV1a64StringUpper(const char* string) {
    return internal::FNVString<uint64_t, kFNV64Prime, true, true>(string, kFNV64OffsetBasis);
}

}  // namespace Corvalen::Hash
