// Internal to core_hash: the SHA-1 block functions behind SHA1Update, exposed so that tests can
// check the processor-specific form against the portable one.
//
// Threads: all reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvalen::Hash::internal {

// Hashes `blocks` consecutive 64-byte blocks of `data` into the five state words.
void SHA1TransformPortable(uint32_t* state, const uint8_t* data, size_t blocks);

// True when this processor can run SHA1TransformAccelerated. Answers the same for the life of
// the process.
bool SHA1AccelAvailable();
// The same result as SHA1TransformPortable on the processor's SHA instructions. Call it only
// when SHA1AccelAvailable() is true.
void SHA1TransformAccelerated(uint32_t* state, const uint8_t* data, size_t blocks);

}  // namespace Corvalen::Hash::internal
