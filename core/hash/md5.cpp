/*
 * Hashes a message with MD5 through a context that the caller owns. The bit count gives both the
 * message length and how many bytes wait in the buffer; whole 64-byte blocks go through Transform,
 * which folds them into the four state words. MD5Init comes first, then updates of whatever sizes,
 * then MD5Final, which pads the tail, adds the count and writes the state out as the digest. The
 * one-call forms run that sequence on a context of their own, and the value forms read the
 * finished digest as two integers.
 */
#include "core/hash/md5.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "core/hash/block_feed.h"

namespace Corvalen::Hash {
namespace {

// `n` must be 1 to 31, since a shift by 32 is undefined for a 32-bit value; the steps below use 4
// to 23.
inline uint32_t Rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Unaligned little-endian load; memcpy compiles to one mov.
inline uint32_t LoadLE32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    // MD5 defines its message words as little-endian, so a big-endian host swaps: bytes 01 02 03
    // 04 load as 0x04030201 on either.
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    return v;
}

// The inverse of LoadLE32: 0x67452301 is written as the bytes 01 23 45 67.
inline void StoreLE32(uint8_t* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    std::memcpy(p, &v, 4);
}

// The four round functions, written so that the dependency chain through `a` stays short: the
// parts that do not depend on the previous step's result (message word plus constant) are added
// first, and G's two halves never overlap, so they are summed instead of or-ed.
#define MD5_STEP_F(a, b, c, d, m, k, s) \
    a += (m) + (k);                     \
    a += (((c) ^ (d)) & (b)) ^ (d);     \
    a = Rotl(a, s) + (b);
// Each bit of d selects b where it is 1 and c where it is 0, so at most one of the two sums has
// that bit set and no carry arises between them.
#define MD5_STEP_G(a, b, c, d, m, k, s) \
    a += (m) + (k);                     \
    a += (~(d) & (c));                  \
    a += ((d) & (b));                   \
    a = Rotl(a, s) + (b);
#define MD5_STEP_H(a, b, c, d, m, k, s) \
    a += (m) + (k);                     \
    a += (b) ^ (c) ^ (d);               \
    a = Rotl(a, s) + (b);
#define MD5_STEP_I(a, b, c, d, m, k, s) \
    a += (m) + (k);                     \
    a += (c) ^ ((b) | ~(d));            \
    a = Rotl(a, s) + (b);

// Runs the compression function over `blocks` consecutive 64-byte blocks of `p`.
void Transform(uint32_t* state, const uint8_t* p, size_t blocks) {
    // The state is worked on in locals and stored after the last block, so a count of 0 leaves it
    // as it was.
    uint32_t a = state[0];
    uint32_t b = state[1];
    uint32_t c = state[2];
    uint32_t d = state[3];
    for (; blocks > 0; --blocks, p += 64) {
        const uint32_t m0 = LoadLE32(p + 0), m1 = LoadLE32(p + 4), m2 = LoadLE32(p + 8),
                       m3 = LoadLE32(p + 12), m4 = LoadLE32(p + 16), m5 = LoadLE32(p + 20),
                       m6 = LoadLE32(p + 24), m7 = LoadLE32(p + 28), m8 = LoadLE32(p + 32),
                       m9 = LoadLE32(p + 36), m10 = LoadLE32(p + 40), m11 = LoadLE32(p + 44),
                       m12 = LoadLE32(p + 48), m13 = LoadLE32(p + 52), m14 = LoadLE32(p + 56),
                       m15 = LoadLE32(p + 60);
        // The values before the block are added back after its 64 steps. Without that, the steps
        // could be run backwards from the result. The sums wrap modulo 2^32 and are the starting
        // values of the next block.
        const uint32_t sa = a, sb = b, sc = c, sd = d;

        // Each step overwrites its first argument, which the next step then uses as its b, so the
        // register names rotate and the steps cannot be reordered. For step i of 0 to 15, the
        // rounds take message word i, then (5i + 1) mod 16, (3i + 5) mod 16 and 7i mod 16.
        MD5_STEP_F(a, b, c, d, m0, 0xd76aa478, 7)
        MD5_STEP_F(d, a, b, c, m1, 0xe8c7b756, 12)
        MD5_STEP_F(c, d, a, b, m2, 0x242070db, 17)
        MD5_STEP_F(b, c, d, a, m3, 0xc1bdceee, 22)
        MD5_STEP_F(a, b, c, d, m4, 0xf57c0faf, 7)
        MD5_STEP_F(d, a, b, c, m5, 0x4787c62a, 12)
        MD5_STEP_F(c, d, a, b, m6, 0xa8304613, 17)
        MD5_STEP_F(b, c, d, a, m7, 0xfd469501, 22)
        MD5_STEP_F(a, b, c, d, m8, 0x698098d8, 7)
        MD5_STEP_F(d, a, b, c, m9, 0x8b44f7af, 12)
        MD5_STEP_F(c, d, a, b, m10, 0xffff5bb1, 17)
        MD5_STEP_F(b, c, d, a, m11, 0x895cd7be, 22)
        MD5_STEP_F(a, b, c, d, m12, 0x6b901122, 7)
        MD5_STEP_F(d, a, b, c, m13, 0xfd987193, 12)
        MD5_STEP_F(c, d, a, b, m14, 0xa679438e, 17)
        MD5_STEP_F(b, c, d, a, m15, 0x49b40821, 22)

        MD5_STEP_G(a, b, c, d, m1, 0xf61e2562, 5)
        MD5_STEP_G(d, a, b, c, m6, 0xc040b340, 9)
        MD5_STEP_G(c, d, a, b, m11, 0x265e5a51, 14)
        MD5_STEP_G(b, c, d, a, m0, 0xe9b6c7aa, 20)
        MD5_STEP_G(a, b, c, d, m5, 0xd62f105d, 5)
        MD5_STEP_G(d, a, b, c, m10, 0x02441453, 9)
        MD5_STEP_G(c, d, a, b, m15, 0xd8a1e681, 14)
        MD5_STEP_G(b, c, d, a, m4, 0xe7d3fbc8, 20)
        MD5_STEP_G(a, b, c, d, m9, 0x21e1cde6, 5)
        MD5_STEP_G(d, a, b, c, m14, 0xc33707d6, 9)
        MD5_STEP_G(c, d, a, b, m3, 0xf4d50d87, 14)
        MD5_STEP_G(b, c, d, a, m8, 0x455a14ed, 20)
        MD5_STEP_G(a, b, c, d, m13, 0xa9e3e905, 5)
        MD5_STEP_G(d, a, b, c, m2, 0xfcefa3f8, 9)
        MD5_STEP_G(c, d, a, b, m7, 0x676f02d9, 14)
        MD5_STEP_G(b, c, d, a, m12, 0x8d2a4c8a, 20)

        MD5_STEP_H(a, b, c, d, m5, 0xfffa3942, 4)
        MD5_STEP_H(d, a, b, c, m8, 0x8771f681, 11)
        MD5_STEP_H(c, d, a, b, m11, 0x6d9d6122, 16)
        MD5_STEP_H(b, c, d, a, m14, 0xfde5380c, 23)
        MD5_STEP_H(a, b, c, d, m1, 0xa4beea44, 4)
        MD5_STEP_H(d, a, b, c, m4, 0x4bdecfa9, 11)
        MD5_STEP_H(c, d, a, b, m7, 0xf6bb4b60, 16)
        MD5_STEP_H(b, c, d, a, m10, 0xbebfbc70, 23)
        MD5_STEP_H(a, b, c, d, m13, 0x289b7ec6, 4)
        MD5_STEP_H(d, a, b, c, m0, 0xeaa127fa, 11)
        MD5_STEP_H(c, d, a, b, m3, 0xd4ef3085, 16)
        MD5_STEP_H(b, c, d, a, m6, 0x04881d05, 23)
        MD5_STEP_H(a, b, c, d, m9, 0xd9d4d039, 4)
        MD5_STEP_H(d, a, b, c, m12, 0xe6db99e5, 11)
        MD5_STEP_H(c, d, a, b, m15, 0x1fa27cf8, 16)
        MD5_STEP_H(b, c, d, a, m2, 0xc4ac5665, 23)

        MD5_STEP_I(a, b, c, d, m0, 0xf4292244, 6)
        MD5_STEP_I(d, a, b, c, m7, 0x432aff97, 10)
        MD5_STEP_I(c, d, a, b, m14, 0xab9423a7, 15)
        MD5_STEP_I(b, c, d, a, m5, 0xfc93a039, 21)
        MD5_STEP_I(a, b, c, d, m12, 0x655b59c3, 6)
        MD5_STEP_I(d, a, b, c, m3, 0x8f0ccc92, 10)
        MD5_STEP_I(c, d, a, b, m10, 0xffeff47d, 15)
        MD5_STEP_I(b, c, d, a, m1, 0x85845dd1, 21)
        MD5_STEP_I(a, b, c, d, m8, 0x6fa87e4f, 6)
        MD5_STEP_I(d, a, b, c, m15, 0xfe2ce6e0, 10)
        MD5_STEP_I(c, d, a, b, m6, 0xa3014314, 15)
        MD5_STEP_I(b, c, d, a, m13, 0x4e0811a1, 21)
        MD5_STEP_I(a, b, c, d, m4, 0xf7537e82, 6)
        MD5_STEP_I(d, a, b, c, m11, 0xbd3af235, 10)
        MD5_STEP_I(c, d, a, b, m2, 0x2ad7d2bb, 15)
        MD5_STEP_I(b, c, d, a, m9, 0xeb86d391, 21)

        a += sa;
        b += sb;
        c += sc;
        d += sd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef MD5_STEP_F
#undef MD5_STEP_G
#undef MD5_STEP_H
#undef MD5_STEP_I

}  // namespace

// The buffer is not cleared: with a count of 0, none of its bytes belong to the message.
void MD5Init(MD5Context* context) {
    context->bit_count_low = 0;
    context->bit_count_high = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xEFCDAB89;
    context->state[2] = 0x98BADCFE;
    context->state[3] = 0x10325476;
}

void MD5Update(MD5Context* context, const void* data, uint32_t length) {
    // Returning before `data` is used is what lets a null pointer go with a length of 0.
    if (length == 0) {
        return;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Must be read before the count is advanced. The low word is enough, because the high word
    // counts multiples of 2^32 bits, which are whole blocks. After "abc" the count is 24, so 3
    // bytes are waiting.
    const uint32_t used = (context->bit_count_low >> 3) & 63;
    // The length is widened before the shift: 0x20000000 bytes are 2^32 bits, which would become 0
    // in 32 bits. The 64-bit sum also carries into the high word.
    const uint64_t bits =
        ((static_cast<uint64_t>(context->bit_count_high) << 32) | context->bit_count_low) +
        (static_cast<uint64_t>(length) << 3);
    context->bit_count_low = static_cast<uint32_t>(bits);
    context->bit_count_high = static_cast<uint32_t>(bits >> 32);

    // The count already includes the new bytes here, so the old fill level is passed on as `used`.
    internal::FeedBlocks(context->buffer, used, p, length,
                         [context](const uint8_t* blocks, size_t count) {
                             Transform(context->state, blocks, count);
                         });
}

void MD5UpdateString(MD5Context* context, const char* string) {
    internal::UpdateWithString(context, string, &MD5Update);
}

void MD5Final(MD5Context* context, uint8_t* digest) {
    const uint32_t used = (context->bit_count_low >> 3) & 63;
    uint8_t* buffer = context->buffer;
    // A tail of up to 55 bytes leaves room for the 0x80 byte and the 8 count bytes. From 56 on it
    // does not, and a further block has to go through the callback first.
    internal::PadFinalBlock(buffer, used, [context](const uint8_t* block, size_t count) {
        Transform(context->state, block, count);
    });
    // The padding did not pass through MD5Update, so the count still covers the message alone. For
    // "abc" it is 24: byte 56 becomes 0x18 and bytes 57 to 63 become 0.
    StoreLE32(buffer + 56, context->bit_count_low);
    StoreLE32(buffer + 60, context->bit_count_high);
    Transform(context->state, buffer, 1);
    for (int i = 0; i < 4; ++i) {
        StoreLE32(digest + 4 * i, context->state[i]);
    }
}

void MD5Buffer(uint8_t* digest, const void* data, int32_t length) {
    MD5Context context;
    MD5Init(&context);
    // The sign is tested before the cast, which would turn -1 into 4294967295 bytes. For 0 or
    // less, `data` is not read.
    if (length > 0) {
        MD5Update(&context, data, static_cast<uint32_t>(length));
    }
    MD5Final(&context, digest);
}

bool MD5DigestIsZero(const uint8_t* digest) {
    if (digest == nullptr)
        return true;
    for (int i = 0; i < kMD5DigestSize; ++i) {
        if (digest[i] != 0)
            return false;
    }
    return true;
}

void MD5String(uint8_t* digest, const char* string) {
    MD5Context context;
    MD5Init(&context);
    MD5UpdateString(&context, string);
    MD5Final(&context, digest);
}

namespace {

// Going from the highest byte down leaves byte 0 lowest, on hosts of either byte order. The digest
// bytes 90 01 50 98 3c d2 4f b0 give a first value of 0xB04FD23C98500190.
std::pair<uint64_t, uint64_t> DigestValue(const uint8_t* digest) {
    uint64_t first = 0;
    uint64_t second = 0;
    for (int i = 7; i >= 0; --i) {
        first = (first << 8) | digest[i];
        second = (second << 8) | digest[8 + i];
    }
    return {first, second};
}

}  // namespace

std::pair<uint64_t, uint64_t> MD5Value(const void* data, int32_t length) {
    uint8_t digest[kMD5DigestSize];
    MD5Buffer(digest, data, length);
    return DigestValue(digest);
}

std::pair<uint64_t, uint64_t> MD5StringValue(const char* string) {
    uint8_t digest[kMD5DigestSize];
    MD5String(digest, string);
    return DigestValue(digest);
}

}  // namespace Corvalen::Hash
