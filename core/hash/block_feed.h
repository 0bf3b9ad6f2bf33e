// The block buffering that MD5 and SHA-1 share: both hash 64-byte blocks and keep a partial
// block between updates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Corvalen::Hash::internal {

// Feeds `length` bytes into a block buffer that already holds `used` bytes (0 to 63). Each
// block the buffer completes is hashed from the buffer; whole blocks after it are hashed
// straight from the caller's memory; the tail is kept. `transform(data, blocks)` hashes blocks.
template <typename Transform>
inline void FeedBlocks(uint8_t* buffer, size_t used, const uint8_t* p, size_t length,
                       Transform&& transform) {
    constexpr size_t kBlock = 64;
    size_t left = length;
    if (used != 0) {
        const size_t fill = kBlock - used;
        if (left < fill) {
            std::memcpy(buffer + used, p, left);
            return;
        }
        std::memcpy(buffer + used, p, fill);
        transform(buffer, 1);
        p += fill;
        left -= fill;
    }
    if (left >= kBlock) {
        const size_t blocks = left / kBlock;
        transform(p, blocks);
        p += blocks * kBlock;
        left -= blocks * kBlock;
    }
    if (left != 0)
        std::memcpy(buffer, p, left);
}

// Pads the last block as both digests do: a 0x80 byte, then zeros up to byte 56 of a block,
// hashing one extra block when the tail leaves no room. The caller writes its 8-byte length
// into bytes 56-63 and hashes the buffer once more.
template <typename Transform>
inline void PadFinalBlock(uint8_t* buffer, size_t used, Transform&& transform) {
    buffer[used] = 0x80;
    if (used < 56) {
        std::memset(buffer + used + 1, 0, 55 - used);
    } else {
        std::memset(buffer + used + 1, 0, 63 - used);
        transform(buffer, 1);
        std::memset(buffer, 0, 56);
    }
}

// Feeds a NUL-terminated string through `update(context, text, length)`, which takes 32-bit
// lengths: strings beyond 4 GiB go in chunks rather than being cut.
template <typename Context, typename Update>
inline void UpdateWithString(Context* context, const char* string, Update update) {
    if (string == nullptr)
        return;
    size_t left = std::strlen(string);
    while (left != 0) {
        const uint32_t chunk = left > 0x80000000u ? 0x80000000u : static_cast<uint32_t>(left);
        update(context, string, chunk);
        string += chunk;
        left -= chunk;
    }
}

}  // namespace Corvalen::Hash::internal
