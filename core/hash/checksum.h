// zlib's Adler-32 and CRC-32 under the core library's names.
//
// Start values are the caller's: pass 1 for a fresh Adler-32 and 0 for a fresh CRC-32, or a
// previous result to continue over more data.
//
// Threads: reentrant. Nothing here allocates or fails.
#pragma once

#include <cstdint>

namespace Corvalen::Hash {

uint32_t Adler32(const void* data, uint32_t length, uint32_t start);
// The Adler-32 of the concatenation of two blocks of data, from the checksum of each and the length
// of the second (zlib's adler32_combine). A negative length gives 0xFFFFFFFF, as zlib does.
uint32_t Adler32Combine(uint32_t first, uint32_t second, int64_t secondLength);
uint32_t Crc32(const void* data, uint32_t length, uint32_t start);

}  // namespace Corvalen::Hash
