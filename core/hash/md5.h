// MD5 message digest (RFC 1321) over caller-owned memory.
//
// Several callers (the archive engine, streaming storage) fill or copy MD5Context themselves, so
// its field order and widths are part of the interface and must not change.
//
// Threads: every function is reentrant; a context belongs to one thread at a time. Nothing here
// allocates, locks or fails.
#pragma once

#include <cstdint>
#include <utility>

namespace Corvalen::Hash {

inline constexpr int kMD5DigestSize = 16;

struct MD5Context {
    uint32_t bit_count_low;   // message bits hashed so far, low word of the 64-bit count
    uint32_t bit_count_high;  // high word of that count
    uint32_t state[4];        // A, B, C, D
    uint8_t buffer[64];       // partial block; its length is (bit count / 8) mod 64
};

void MD5Init(MD5Context* context);
// Feeds `length` bytes of `data`; a length of 0 leaves the context untouched.
void MD5Update(MD5Context* context, const void* data, uint32_t length);
// `string` may be null (counts as empty).
void MD5UpdateString(MD5Context* context, const char* string);
// Pads, appends the bit count and writes the 16-byte digest (A to D, each least significant byte
// first). The context is left spent: MD5Init it before hashing anything else with it.
void MD5Final(MD5Context* context, uint8_t* digest);

// One-call forms. A negative length counts as 0; a null string counts as empty.
void MD5Buffer(uint8_t* digest, const void* data, int32_t length);
void MD5String(uint8_t* digest, const char* string);
// The digest as two 64-bit values: bytes 0-7 and bytes 8-15, each read least significant byte
// first.
std::pair<uint64_t, uint64_t> MD5Value(const void* data, int32_t length);
std::pair<uint64_t, uint64_t> MD5StringValue(const char* string);

// Whether the 16 bytes at `digest` are all 0 (a digest not recorded); null counts as such.
bool MD5DigestIsZero(const uint8_t* digest);

}  // namespace Corvalen::Hash
