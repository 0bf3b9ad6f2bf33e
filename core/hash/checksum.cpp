/*
 * Forwards each call to zlib, converting the pointer to its byte type and narrowing the result,
 * which loses nothing because both checksums are 32 bits wide.
 */
#include "core/hash/checksum.h"

#include <zlib.h>

namespace Corvalen::Hash {

uint32_t Adler32(const void* data, uint32_t length, uint32_t start) {
    return static_cast<uint32_t>(adler32(start, static_cast<const Bytef*>(data), length));
}

uint32_t Adler32Combine(uint32_t first, uint32_t second, int64_t secondLength) {
    return static_cast<uint32_t>(
        adler32_combine(first, second, static_cast<z_off_t>(secondLength)));
}

// With null `data` zlib returns its initial value, 0, and ignores `start`.
uint32_t Crc32(const void* data, uint32_t length, uint32_t start) {
    return static_cast<uint32_t>(crc32(start, static_cast<const Bytef*>(data), length));
}

}  // namespace Corvalen::Hash
