// Processors without a SHA-1 instruction form: SHA1Update always takes the portable function.
#include "core/hash/sha1_accel.h"

namespace Corvalen::Hash::internal {

bool SHA1AccelAvailable() {
    return false;
}

void SHA1TransformAccelerated(uint32_t* state, const uint8_t* data, size_t blocks) {
    SHA1TransformPortable(state, data, blocks);
}

}  // namespace Corvalen::Hash::internal
