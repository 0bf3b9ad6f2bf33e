/*
 * Runs the buffer forms of FNV through one byte loop, whose template flags choose the order of the
 * two steps and the upper-casing. The public functions only pick the width, prime, flags and start
 * value. Forms with a caller-given start can be chained over chunks, since the running hash is the
 * whole state.
 */
#include "core/hash/fnv.h"

namespace Corvalen::Hash {
namespace {

template <typename T, T kPrime, bool kXorFirst, bool kUpper>
T FNVBytes(const void* data, size_t length, T hash) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < length; ++i) {
        unsigned char b = p[i];
        if constexpr (kUpper) {
            b = internal::AsciiUpper(b);
        }
        // For the byte 'a' from the 32-bit basis, the xor-first order computes 0x811C9DA4 * prime
        // = 0xE40C292C; the other order gives 0x050C5D7E.
        if constexpr (kXorFirst) {
            hash = static_cast<T>((hash ^ b) * kPrime);
        } else {
            hash = static_cast<T>((hash * kPrime) ^ b);
        }
    }
    return hash;
}

// Clamps before widening: -1 converted straight to size_t would become a huge length and the loop
// would run far past the data.
size_t NonNegative(int32_t length) {
    return length > 0 ? static_cast<size_t>(length) : 0;
}

}  // namespace

uint32_t FNV1_32(const void* data, uint32_t length, uint32_t start) {
    return FNVBytes<uint32_t, kFNV32Prime, false, false>(data, length, start);
}

uint32_t FNV1a32(const void* data, uint32_t length, uint32_t start) {
    return FNVBytes<uint32_t, kFNV32Prime, true, false>(data, length, start);
}

uint32_t FNV1a32Buffer(const void* data, uint32_t length) {
    return FNV1a32(data, length, kFNV32OffsetBasis);
}

uint32_t FNV1a32BufferUpper(const void* data, int32_t length) {
    return FNVBytes<uint32_t, kFNV32Prime, true, true>(data, NonNegative(length),
                                                       kFNV32OffsetBasis);
}

uint64_t FNV1a64(const void* data, uint32_t length, uint64_t start) {
    return FNVBytes<uint64_t, kFNV64Prime, true, false>(data, length, start);
}

uint64_t FNV1a64Buffer(const void* data, uint32_t length) {
    return FNV1a64(data, length, kFNV64OffsetBasis);
}

uint64_t FNV1a64BufferUpper(const void* data, int32_t length) {
    return FNVBytes<uint64_t, kFNV64Prime, true, true>(data, NonNegative(length),
                                                       kFNV64OffsetBasis);
}

}  // namespace Corvalen::Hash
