/*
 * Turns a key into a shuffled 256-byte table, then steps through that table to make keystream.
 * RC4Init has to come first; RC4Process resumes from the saved indices and stores them back for
 * the next call.
 */
#include "core/hash/rc4.h"

#include <utility>

namespace Corvalen::Hash {

void RC4Init(RC4State* state, const void* key, uint32_t keyLength) {
    uint8_t* s = state->permutation;
    for (int k = 0; k < 256; ++k) {
        s[k] = static_cast<uint8_t>(k);
    }
    const uint8_t* keyBytes = static_cast<const uint8_t*>(key);
    const bool noKey = keyLength == 0 || keyBytes == nullptr;
    uint8_t j = 0;
    for (uint32_t k = 0; k < 256; ++k) {
        // A short key repeats: with 5 bytes, k = 5 reads byte 0 again.
        const uint8_t keyByte = noKey ? 0 : keyBytes[k % keyLength];
        j = static_cast<uint8_t>(j + s[k] + keyByte);
        std::swap(s[k], s[j]);
    }
    state->i = 0;
    state->j = 0;
}

void RC4Process(RC4State* state, void* buffer, uint32_t length) {
    uint8_t* s = state->permutation;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    uint8_t i = state->i;
    uint8_t j = state->j;
    for (uint32_t n = 0; n < length; ++n) {
        i = static_cast<uint8_t>(i + 1);
        const uint8_t si = s[i];
        j = static_cast<uint8_t>(j + si);
        const uint8_t sj = s[j];
        s[i] = sj;
        s[j] = si;
        // The cast wraps the sum into the table: 200 + 100 selects entry 44.
        p[n] ^= s[static_cast<uint8_t>(si + sj)];
    }
    state->i = i;
    state->j = j;
}

}  // namespace Corvalen::Hash
