// The RC4 stream cipher. Offered for compatibility; RC4 is broken as a cipher and nothing new
// should protect data with it.
//
// Threads: reentrant; a state belongs to one thread at a time. Nothing here allocates or fails.
#pragma once

#include <cstdint>

namespace Corvalen::Hash {

struct RC4State {
    uint8_t permutation[256];
    uint8_t i;
    uint8_t j;
};

// Key schedule; i and j start at 0. Keys longer than 256 bytes use their first 256. A key length
// of 0 (or a null key) schedules as the one-byte key 0x00 rather than dividing by zero.
void RC4Init(RC4State* state, const void* key, uint32_t keyLength);
// XORs `length` bytes of `buffer` in place with the next keystream bytes: encryption and
// decryption are the same call.
void RC4Process(RC4State* state, void* buffer, uint32_t length);

}  // namespace Corvalen::Hash
