// SHA-1 message digest (FIPS 180-1) over caller-owned memory.
//
// SHA1Context's field order and widths are part of the interface (callers set contexts up
// themselves). Complete blocks go through the processor's SHA instructions when it has them; the
// digest is the same either way.
//
// Threads: every function is reentrant; a context belongs to one thread at a time. Nothing here
// allocates, locks or fails.
#pragma once

#include <cstdint>

namespace Corvalen::Hash {

inline constexpr int kSHA1DigestSize = 20;

struct SHA1Context {
    uint64_t bit_count;  // message bits hashed so far
    uint32_t state[5];   // H0 to H4
    uint8_t buffer[64];  // partial block; its length is (bit count / 8) mod 64
};

void SHA1Init(SHA1Context* context);
// Feeds `length` bytes of `data`; a length of 0 leaves the context untouched.
void SHA1Update(SHA1Context* context, const void* data, uint32_t length);
// `string` may be null (counts as empty).
void SHA1UpdateString(SHA1Context* context, const char* string);
// Pads, appends the bit count (most significant byte first) and writes the 20-byte digest (H0 to
// H4, each most significant byte first). The context is left spent: SHA1Init it before reuse.
void SHA1Final(SHA1Context* context, uint8_t* digest);

// One-call forms. A negative length counts as 0; a null string counts as empty.
void SHA1Buffer(uint8_t* digest, const void* data, int32_t length);
void SHA1String(uint8_t* digest, const char* string);

}  // namespace Corvalen::Hash
