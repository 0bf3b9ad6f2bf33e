// Downloaded archives must carry a strong signature the program trusts: the engine's tests and
// benchmarks sign theirs with the test key (and make the program trust it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/signature/signature.h"
#include "archive/signature/test_key.h"
#include "core/hash/sha1.h"

namespace Bootstrapper::testing {

// `archive` (a built archive: its bytes are the archive, from offset 0) followed by its strong
// signature, made with the test key's private half; empty when it cannot be made.
inline std::string SignedWithTestKey(const std::string& archive) {
    using namespace Corvalen::Kovex::testing;
    uint8_t digest[20];
    Corvalen::Hash::SHA1Buffer(digest, archive.data(), static_cast<int32_t>(archive.size()));
    std::vector<uint8_t> block;
    if (!Corvalen::Kovex::MakeStrongSignature(digest, kTestKeyModulus, 256, kTestKeyPrivateExponent,
                                              256, kTestKeyPublicExponent, 4, &block)) {
        return std::string();
    }
    return archive + std::string(block.begin(), block.end());
}

}  // namespace Bootstrapper::testing
