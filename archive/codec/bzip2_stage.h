// The bzip2 stage: bzip2's buffer-to-buffer calls (block size 9 when compressing, the fast
// decoder when decompressing). bzip2 takes its memory from the heap.
//
// Both functions follow the codec contracts of zcomp.h: `length` holds the capacity on entry.
// Stateless and thread-safe.
#pragma once

#include <cstdint>

namespace System_ZComp {

// `level` is not used. Any bzip2 error, a full output included, sets `length` to the input
// length (the stage failed).
void Bzip2Compress(uint8_t* output, uint32_t* length, const uint8_t* input, uint32_t inputLength,
                   uint8_t level);

// True only when bzip2 decoded a whole stream within the capacity; `length` is then the bytes
// produced.
bool Bzip2Decompress(uint8_t* output, uint32_t* length, const uint8_t* input, uint32_t inputLength);

}  // namespace System_ZComp
