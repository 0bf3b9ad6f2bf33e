/*
 * Computes SHA-1 digests piece by piece. SHA1Init loads the starting state, SHA1Update counts the
 * bits and passes complete blocks to Transform, and SHA1Final pads, adds the length and writes out
 * the state. Transform forwards to either the accelerated or the portable block function. The bit
 * count does double duty: it is the length that goes into the padding, and it tells how many bytes
 * wait in the buffer. The one-call forms run the same sequence on a local context.
 */
#include "core/hash/sha1.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "core/hash/block_feed.h"

#include "core/hash/sha1_accel.h"

namespace Corvalen::Hash {
namespace internal {
namespace {

// `n` must be 1 to 31, because a shift by 32 is undefined for a 32-bit value. The rounds use 1, 5
// and 30.
inline uint32_t Rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// memcpy allows any alignment of `p`. Bytes 01 02 03 04 load as 0x01020304 whatever the host's
// byte order.
inline uint32_t LoadBE32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little) {
        v = __builtin_bswap32(v);
    }
    return v;
}

}  // namespace

// The 80 rounds fully unrolled over a 16-word ring of the message schedule; the five working
// variables rotate through the macro arguments instead of being moved.
#define SHA1_W(t) \
    (w[(t)&15] = Rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
// Takes the bit of c where b is 1 and the bit of d where b is 0.
#define SHA1_CH(b, c, d) ((((c) ^ (d)) & (b)) ^ (d))
#define SHA1_PARITY(b, c, d) ((b) ^ (c) ^ (d))
// Majority of three bits. The two terms can't both have a given bit set, since b & c needs equal
// bits and b ^ c differing ones, so the addition never carries.
#define SHA1_MAJ(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))
// Rounds 0 to 15 read the message word as loaded, so `t` must stay below 16 here.
#define SHA1_R0(a, b, c, d, e, t)                            \
    e += Rotl(a, 5) + SHA1_CH(b, c, d) + w[t] + 0x5A827999u; \
    b = Rotl(b, 30);
// From round 16 on, SHA1_W makes the word and overwrites the slot of round t - 16. Round 16
// combines slots 13, 8, 2 and 0 into slot 0. Each round must therefore expand SHA1_W once, and the
// rounds must run in order.
#define SHA1_R1(a, b, c, d, e, t)                                 \
    e += Rotl(a, 5) + SHA1_CH(b, c, d) + SHA1_W(t) + 0x5A827999u; \
    b = Rotl(b, 30);
#define SHA1_R2(a, b, c, d, e, t)                                     \
    e += Rotl(a, 5) + SHA1_PARITY(b, c, d) + SHA1_W(t) + 0x6ED9EBA1u; \
    b = Rotl(b, 30);
#define SHA1_R3(a, b, c, d, e, t)                                  \
    e += Rotl(a, 5) + SHA1_MAJ(b, c, d) + SHA1_W(t) + 0x8F1BBCDCu; \
    b = Rotl(b, 30);
#define SHA1_R4(a, b, c, d, e, t)                                     \
    e += Rotl(a, 5) + SHA1_PARITY(b, c, d) + SHA1_W(t) + 0xCA62C1D6u; \
    b = Rotl(b, 30);
// Five rounds bring every variable back to its starting role, so groups can follow one another
// with the same argument order.
#define SHA1_FIVE(R, t)       \
    R(a, b, c, d, e, (t) + 0) \
    R(e, a, b, c, d, (t) + 1) \
    R(d, e, a, b, c, (t) + 2) \
    R(c, d, e, a, b, (t) + 3) \
    R(b, c, d, e, a, (t) + 4)

void SHA1TransformPortable(uint32_t* state, const uint8_t* data, size_t blocks) {
    uint32_t a = state[0];
    uint32_t b = state[1];
    uint32_t c = state[2];
    uint32_t d = state[3];
    uint32_t e = state[4];
    uint32_t w[16];
    for (; blocks > 0; --blocks, data += 64) {
        for (int i = 0; i < 16; ++i) {
            w[i] = LoadBE32(data + 4 * i);
        }
        // The state from before the block is added back after its 80 rounds, so it has to be kept
        // here.
        const uint32_t sa = a, sb = b, sc = c, sd = d, se = e;

        // Round 15 is written out singly because the change from loaded to computed words falls
        // inside a group of five: 15 uses SHA1_R0, 16 to 19 use SHA1_R1.
        SHA1_FIVE(SHA1_R0, 0)
        SHA1_FIVE(SHA1_R0, 5)
        SHA1_FIVE(SHA1_R0, 10)
        SHA1_R0(a, b, c, d, e, 15)
        SHA1_R1(e, a, b, c, d, 16)
        SHA1_R1(d, e, a, b, c, 17)
        SHA1_R1(c, d, e, a, b, 18)
        SHA1_R1(b, c, d, e, a, 19)
        SHA1_FIVE(SHA1_R2, 20)
        SHA1_FIVE(SHA1_R2, 25)
        SHA1_FIVE(SHA1_R2, 30)
        SHA1_FIVE(SHA1_R2, 35)
        SHA1_FIVE(SHA1_R3, 40)
        SHA1_FIVE(SHA1_R3, 45)
        SHA1_FIVE(SHA1_R3, 50)
        SHA1_FIVE(SHA1_R3, 55)
        SHA1_FIVE(SHA1_R4, 60)
        SHA1_FIVE(SHA1_R4, 65)
        SHA1_FIVE(SHA1_R4, 70)
        SHA1_FIVE(SHA1_R4, 75)

        a += sa;
        b += sb;
        c += sc;
        d += sd;
        e += se;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
    state[4] = e;
}

#undef SHA1_W
#undef SHA1_CH
#undef SHA1_PARITY
#undef SHA1_MAJ
#undef SHA1_R0
#undef SHA1_R1
#undef SHA1_R2
#undef SHA1_R3
#undef SHA1_R4
#undef SHA1_FIVE

}  // namespace internal

namespace {

using TransformFunction = void (*)(uint32_t*, const uint8_t*, size_t);

// Chosen once per process; the processor's features do not change while it runs.
void Transform(uint32_t* state, const uint8_t* data, size_t blocks) {
    static const TransformFunction chosen = internal::SHA1AccelAvailable()
                                                ? &internal::SHA1TransformAccelerated
                                                : &internal::SHA1TransformPortable;
    chosen(state, data, blocks);
}

inline void StoreBE32(uint8_t* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        v = __builtin_bswap32(v);
    }
    std::memcpy(p, &v, 4);
}

}  // namespace

void SHA1Init(SHA1Context* context) {
    context->bit_count = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xEFCDAB89;
    context->state[2] = 0x98BADCFE;
    context->state[3] = 0x10325476;
    context->state[4] = 0xC3D2E1F0;
}

void SHA1Update(SHA1Context* context, const void* data, uint32_t length) {
    if (length == 0) {
        return;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Must be read before the count moves on. After 70 bytes the count is 560 bits, and 70 & 63
    // gives 6 bytes waiting in the buffer.
    const size_t used = static_cast<size_t>(context->bit_count >> 3) & 63;
    // Widened before the shift, since a length of 0x20000000 or more would lose its top bits in
    // 32-bit arithmetic.
    context->bit_count += static_cast<uint64_t>(length) << 3;

    internal::FeedBlocks(context->buffer, used, p, length,
                         [context](const uint8_t* blocks, size_t count) {
                             Transform(context->state, blocks, count);
                         });
}

void SHA1UpdateString(SHA1Context* context, const char* string) {
    internal::UpdateWithString(context, string, &SHA1Update);
}

void SHA1Final(SHA1Context* context, uint8_t* digest) {
    const size_t used = static_cast<size_t>(context->bit_count >> 3) & 63;
    uint8_t* buffer = context->buffer;
    internal::PadFinalBlock(buffer, used, [context](const uint8_t* block, size_t count) {
        Transform(context->state, block, count);
    });
    // The last 8 bytes of the block carry the message length. Padding doesn't go through
    // SHA1Update, so the count still covers the message alone; for "abc" it is 24, and byte 63
    // becomes 0x18.
    StoreBE32(buffer + 56, static_cast<uint32_t>(context->bit_count >> 32));
    StoreBE32(buffer + 60, static_cast<uint32_t>(context->bit_count));
    Transform(context->state, buffer, 1);
    for (int i = 0; i < 5; ++i) {
        StoreBE32(digest + 4 * i, context->state[i]);
    }
}

void SHA1Buffer(uint8_t* digest, const void* data, int32_t length) {
    SHA1Context context;
    SHA1Init(&context);
    // The sign is tested before the cast; otherwise -5 would turn into a length of 4294967291.
    if (length > 0) {
        SHA1Update(&context, data, static_cast<uint32_t>(length));
    }
    SHA1Final(&context, digest);
}

void SHA1String(uint8_t* digest, const char* string) {
    SHA1Context context;
    SHA1Init(&context);
    SHA1UpdateString(&context, string);
    SHA1Final(&context, digest);
}

}  // namespace Corvalen::Hash
