/*
 * Implements two generations of Jenkins hashes over a state of three 32-bit words. The lookup3
 * forms seed all three words from the length and initial value, mix 12 bytes at a time and end
 * with a separate final mix; byte loaders passed as template arguments select the byte order. The
 * lookup2 forms use one mixer throughout and assemble words byte by byte, so each byte can be
 * case-folded first. The one-result functions return c, and the two-result ones also hand out b.
 */
#include "core/hash/jenkins.h"

#include <bit>
#include <cstring>

namespace Corvalen::Hash {
namespace {

// `k` must be 1 to 31: with 0 the right shift would be by 32, which is undefined. The callers here
// use constants from 4 to 25.
inline uint32_t Rot(uint32_t x, int k) {
    return (x << k) | (x >> (32 - k));
}

// Each step uses words the previous steps have just changed, so the order is part of the hash. The
// steps can be undone, so two different states never become equal here and no input is lost
// between blocks.
inline void Mix3(uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= c;
    a ^= Rot(c, 4);
    c += b;
    b -= a;
    b ^= Rot(a, 6);
    a += c;
    c -= b;
    c ^= Rot(b, 8);
    b += a;
    a -= c;
    a ^= Rot(c, 16);
    c += b;
    b -= a;
    b ^= Rot(a, 19);
    a += c;
    c -= b;
    c ^= Rot(b, 4);
    b += a;
}

// Runs once, after the last bytes are added. It ends on c, the best mixed word, which is why c is
// the primary result and b the secondary.
inline void Final3(uint32_t& a, uint32_t& b, uint32_t& c) {
    c ^= b;
    c -= Rot(b, 14);
    a ^= c;
    a -= Rot(c, 11);
    b ^= a;
    b -= Rot(a, 25);
    c ^= b;
    c -= Rot(b, 16);
    a ^= c;
    a -= Rot(c, 4);
    b ^= a;
    b -= Rot(a, 14);
    c ^= b;
    c -= Rot(b, 24);
}

// A whole little-endian word at any alignment: memcpy compiles to one load, so the aligned,
// half-aligned and unaligned cases share one path and give one result.
inline uint32_t LoadLE32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) {
        v = __builtin_bswap32(v);
    }
    return v;
}

// Counterpart of LoadLE32: bytes 01 02 03 04 load as 0x01020304 here and as 0x04030201 there, on a
// host of either byte order.
inline uint32_t LoadBE32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little) {
        v = __builtin_bswap32(v);
    }
    return v;
}

// The last 1 to 4 bytes of a word, as the low bytes of a little-endian word.
inline uint32_t TailLE(const uint8_t* p, size_t n) {
    uint32_t v = 0;
    // Goes from the last byte to the first: 01 02 03 builds 03, 0302, then 0x030201. It reads only
    // n bytes, so nothing past the key is touched.
    for (size_t i = n; i > 0; --i) {
        v = (v << 8) | p[i - 1];
    }
    return v;
}

// The last 1 to 4 bytes of a word, as the high bytes of a big-endian word.
inline uint32_t TailBE(const uint8_t* p, size_t n) {
    uint32_t v = 0;
    // Four rounds whatever n is, so short tails are shifted to the top: 01 02 03 gives 0x01020300.
    for (size_t i = 0; i < 4; ++i) {
        v = (v << 8) | (i < n ? p[i] : 0u);
    }
    return v;
}

using Loader = uint32_t (*)(const uint8_t*);
using TailLoader = uint32_t (*)(const uint8_t*, size_t);

// The lookup3 byte hash with a, b and c already seeded. Returns false for an empty key (no final
// mix); a, b, c then still hold the seeds.
template <Loader kLoad, TailLoader kTail>
bool HashBytes(const uint8_t* k, size_t length, uint32_t& a, uint32_t& b, uint32_t& c) {
    // Strictly greater, so the last block, even a full one, is left for the final mix: a 24-byte
    // key takes one Mix3 and then ends with 12 bytes.
    while (length > 12) {
        a += kLoad(k);
        b += kLoad(k + 4);
        c += kLoad(k + 8);
        Mix3(a, b, c);
        length -= 12;
        k += 12;
    }
    // Reached with 0 only if the key was empty, as the loop always leaves at least 1 byte.
    if (length == 0) {
        return false;
    }
    // 1 to 12 bytes left; the missing bytes of the last word count as zero.
    if (length > 8) {
        a += kLoad(k);
        b += kLoad(k + 4);
        // The tail length is 1 to 4 in each branch; at 4 the tail loader gives the same word as
        // the full one.
        c += kTail(k + 8, length - 8);
    } else if (length > 4) {
        a += kLoad(k);
        b += kTail(k + 4, length - 4);
    } else {
        a += kTail(k, length);
    }
    Final3(a, b, c);
    return true;
}

// The same scheme with `length` in words, read in host order. On a little-endian host n words
// therefore hash like their 4n bytes in HashLittle, on a big-endian one like HashBig.
void HashWords(const uint32_t* k, size_t length, uint32_t& a, uint32_t& b, uint32_t& c) {
    while (length > 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        Mix3(a, b, c);
        length -= 3;
        k += 3;
    }
    // 1 to 3 words remain, or 0 for an empty key, which skips the final mix and leaves the seeds
    // as the result.
    switch (length) {
        case 3:
            c += k[2];
            [[fallthrough]];
        case 2:
            b += k[1];
            [[fallthrough]];
        case 1:
            a += k[0];
            Final3(a, b, c);
            break;
        default:
            break;
    }
}

// The lookup2 mixer uses plain shifts where Mix3 rotates, so the two are not interchangeable.
inline void Mix2(uint32_t& a, uint32_t& b, uint32_t& c) {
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
}

// Identity fold, which lets the case-sensitive hash share the template with the lower-casing one.
inline uint8_t Same(uint8_t c) {
    return c;
}
inline uint8_t AsciiLower(uint8_t c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + ('a' - 'A')) : c;
}

template <uint8_t (*kFold)(uint8_t)>
uint32_t Lookup2Bytes(const uint8_t* k, size_t length, uint32_t initial) {
    auto byte = [k](size_t i) { return static_cast<uint32_t>(kFold(k[i])); };
    // Builds a little-endian word from folded bytes, so the result depends neither on host byte
    // order nor on alignment.
    auto word = [&byte](size_t i) {
        return byte(i) | (byte(i + 1) << 8) | (byte(i + 2) << 16) | (byte(i + 3) << 24);
    };
    uint32_t a = 0x9E3779B9u;
    uint32_t b = 0x9E3779B9u;
    uint32_t c = initial;
    size_t left = length;
    size_t i = 0;
    // Unlike the lookup3 loop this takes a full last block: a 12-byte key is mixed here and once
    // more below with nothing left.
    while (left >= 12) {
        a += word(i);
        b += word(i + 4);
        c += word(i + 8);
        Mix2(a, b, c);
        i += 12;
        left -= 12;
    }
    // Deliberately the remaining count, not `length` (see the header).
    c += static_cast<uint32_t>(left);
    // Falls through from the highest remaining byte down to the first. The bytes for c start at
    // bit 8 because the count went into its low byte: with 11 left, c gets 11 plus bytes 8, 9 and
    // 10 at bits 8, 16 and 24.
    switch (left) {
        case 11:
            c += byte(i + 10) << 24;
            [[fallthrough]];
        case 10:
            c += byte(i + 9) << 16;
            [[fallthrough]];
        case 9:
            c += byte(i + 8) << 8;
            [[fallthrough]];
        case 8:
            b += byte(i + 7) << 24;
            [[fallthrough]];
        case 7:
            b += byte(i + 6) << 16;
            [[fallthrough]];
        case 6:
            b += byte(i + 5) << 8;
            [[fallthrough]];
        case 5:
            b += byte(i + 4);
            [[fallthrough]];
        case 4:
            a += byte(i + 3) << 24;
            [[fallthrough]];
        case 3:
            a += byte(i + 2) << 16;
            [[fallthrough]];
        case 2:
            a += byte(i + 1) << 8;
            [[fallthrough]];
        case 1:
            a += byte(i);
            [[fallthrough]];
        default:
            break;
    }
    // Runs even when nothing is left, so an empty key still returns a mixed value and not
    // `initial`.
    Mix2(a, b, c);
    return c;
}

}  // namespace

uint32_t HashWord(const uint32_t* key, size_t wordCount, uint32_t initial) {
    uint32_t a, b, c;
    // The shift turns words into bytes, 3 words counting as 12, which keeps the seed equal to that
    // of the byte hashes.
    a = b = c = 0xDEADBEEFu + (static_cast<uint32_t>(wordCount) << 2) + initial;
    HashWords(key, wordCount, a, b, c);
    return c;
}

void HashWord2(const uint32_t* key, size_t wordCount, uint32_t* primary, uint32_t* secondary) {
    uint32_t a, b, c;
    a = b = c = 0xDEADBEEFu + static_cast<uint32_t>(wordCount << 2) + *primary;
    // The second seed enters c alone. With *secondary at 0, the primary result equals HashWord
    // with *primary as `initial`.
    c += *secondary;
    HashWords(key, wordCount, a, b, c);
    *primary = c;
    *secondary = b;
}

uint32_t HashLittle(const void* key, size_t length, uint32_t initial) {
    uint32_t a, b, c;
    a = b = c = 0xDEADBEEFu + static_cast<uint32_t>(length) + initial;
    HashBytes<LoadLE32, TailLE>(static_cast<const uint8_t*>(key), length, a, b, c);
    return c;
}

void HashLittle2(const void* key, size_t length, uint32_t* primary, uint32_t* secondary) {
    uint32_t a, b, c;
    // Both pointers carry seeds in and results out, so they must be set before the call; the seeds
    // are read before either result is stored.
    a = b = c = 0xDEADBEEFu + static_cast<uint32_t>(length) + *primary;
    c += *secondary;
    HashBytes<LoadLE32, TailLE>(static_cast<const uint8_t*>(key), length, a, b, c);
    *primary = c;
    *secondary = b;
}

uint32_t HashBig(const void* key, size_t length, uint32_t initial) {
    uint32_t a, b, c;
    a = b = c = 0xDEADBEEFu + static_cast<uint32_t>(length) + initial;
    // Only the loaders differ from HashLittle, so the result is that of a big-endian machine
    // reading the key as words, on any host.
    HashBytes<LoadBE32, TailBE>(static_cast<const uint8_t*>(key), length, a, b, c);
    return c;
}

uint32_t Lookup2(const void* key, size_t length, uint32_t initial) {
    return Lookup2Bytes<Same>(static_cast<const uint8_t*>(key), length, initial);
}

uint32_t Lookup2Lower(const void* key, size_t length, uint32_t initial) {
    // Gives the same value as Lookup2 on a key already lower-cased in ASCII; the caller's bytes
    // are not modified.
    return Lookup2Bytes<AsciiLower>(static_cast<const uint8_t*>(key), length, initial);
}

uint32_t Lookup2String(const char* string, uint32_t initial) {
    // A null string counts as empty, since strlen must not be given null; both then give the same
    // hash.
    const size_t length = string != nullptr ? std::strlen(string) : 0;
    return Lookup2(string, length, initial);
}

}  // namespace Corvalen::Hash
