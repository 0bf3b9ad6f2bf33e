// SHA-1 block function on the x86 SHA extensions (with SSSE3 for the byte swap and SSE4.1 for
// the lane extract). Only the functions below carry the extra target; the rest of the program
// keeps the baseline instruction set, and SHA1AccelAvailable() guards every call.
#include <cpuid.h>
#include <immintrin.h>

#include "core/hash/sha1_accel.h"

namespace Corvalen::Hash::internal {

bool SHA1AccelAvailable() {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    const bool sha = (ebx & bit_SHA) != 0;
    return ssse3 && sse41 && sha;
}

// Four rounds a step. The 16 message words sit in four vectors, word 0 of each in the high lane;
// from step 4 on, each step makes its vector from the four before it. The E value of the next
// step comes from the A of the state before the current step (sha1nexte), so two E vectors take
// turns.
#define SHA1_SCHEDULE(m0, m1, m2, m3) \
    m0 = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(m0, m1), m2), m3)
#define SHA1_STEP(ein, eout, msg, f)     \
    ein = _mm_sha1nexte_epu32(ein, msg); \
    eout = abcd;                         \
    abcd = _mm_sha1rnds4_epu32(abcd, ein, f)

__attribute__((target("sha,sse4.1,ssse3"))) void SHA1TransformAccelerated(uint32_t* state,
                                                                          const uint8_t* data,
                                                                          size_t blocks) {
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    __m128i e1;

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abcdSave = abcd;
        const __m128i eSave = e0;
        const __m128i* in = reinterpret_cast<const __m128i*>(data);
        __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(in + 0), byteSwap);
        __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byteSwap);
        __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), byteSwap);
        __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), byteSwap);

        // Rounds 0-3 take E as it stands.
        e0 = _mm_add_epi32(e0, m0);
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
        SHA1_STEP(e1, e0, m1, 0);  // 4-7
        SHA1_STEP(e0, e1, m2, 0);  // 8-11
        SHA1_STEP(e1, e0, m3, 0);  // 12-15
        SHA1_SCHEDULE(m0, m1, m2, m3);
        SHA1_STEP(e0, e1, m0, 0);  // 16-19
        SHA1_SCHEDULE(m1, m2, m3, m0);
        SHA1_STEP(e1, e0, m1, 1);  // 20-23
        SHA1_SCHEDULE(m2, m3, m0, m1);
        SHA1_STEP(e0, e1, m2, 1);
        SHA1_SCHEDULE(m3, m0, m1, m2);
        SHA1_STEP(e1, e0, m3, 1);
        SHA1_SCHEDULE(m0, m1, m2, m3);
        SHA1_STEP(e0, e1, m0, 1);
        SHA1_SCHEDULE(m1, m2, m3, m0);
        SHA1_STEP(e1, e0, m1, 1);  // 36-39
        SHA1_SCHEDULE(m2, m3, m0, m1);
        SHA1_STEP(e0, e1, m2, 2);  // 40-43
        SHA1_SCHEDULE(m3, m0, m1, m2);
        SHA1_STEP(e1, e0, m3, 2);
        SHA1_SCHEDULE(m0, m1, m2, m3);
        SHA1_STEP(e0, e1, m0, 2);
        SHA1_SCHEDULE(m1, m2, m3, m0);
        SHA1_STEP(e1, e0, m1, 2);
        SHA1_SCHEDULE(m2, m3, m0, m1);
        SHA1_STEP(e0, e1, m2, 2);  // 56-59
        SHA1_SCHEDULE(m3, m0, m1, m2);
        SHA1_STEP(e1, e0, m3, 3);  // 60-63
        SHA1_SCHEDULE(m0, m1, m2, m3);
        SHA1_STEP(e0, e1, m0, 3);
        SHA1_SCHEDULE(m1, m2, m3, m0);
        SHA1_STEP(e1, e0, m1, 3);
        SHA1_SCHEDULE(m2, m3, m0, m1);
        SHA1_STEP(e0, e1, m2, 3);
        SHA1_SCHEDULE(m3, m0, m1, m2);
        SHA1_STEP(e1, e0, m3, 3);  // 76-79

        // e0 holds the state before the last step: its A, rotated, is the new E.
        e0 = _mm_sha1nexte_epu32(e0, eSave);
        abcd = _mm_add_epi32(abcd, abcdSave);
    }

    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef SHA1_SCHEDULE
#undef SHA1_STEP

}  // namespace Corvalen::Hash::internal
