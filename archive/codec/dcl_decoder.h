// PKWARE DCL ("implode") decompression, method 0x08. There is no compressor: the format is
// only read.
//
// Data: a literal-mode byte (0 binary, 1 ASCII), a dictionary byte (4, 5 or 6: a window of
// 1, 2 or 4 KiB), then one bit stream of literals and matches that ends with the end code.
// The decoder appends its output to the destination in order and takes matches from what it
// has written, so input and output must not overlap; output beyond the capacity is refused.
// It never reads past the input.
//
// Stateless and thread-safe.
#pragma once

#include <cstdint>

namespace System_ZComp {

enum DclResult : int {
    DCL_OK = 0,
    DCL_BAD_HEADER = 1,    // shorter than 2 bytes, or an unknown literal mode or dictionary
    DCL_TRUNCATED = 2,     // the input ends before the end code
    DCL_BAD_DISTANCE = 3,  // a match reaches back before the start of the output
    DCL_OUTPUT_FULL = 4,   // the output would pass the capacity
};

// Decodes `input` into `capacity` bytes of `output`; `produced` is the bytes written so far
// whatever the result.
DclResult DclDecode(const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t capacity,
                    uint32_t* produced);

// The stage of the codec table: always reports the input length (the stage failed).
void DclCompress(uint8_t* output, uint32_t* length, const uint8_t* input, uint32_t inputLength,
                 uint8_t level);

// DclDecode as a stage (codec contract of zcomp.h): true on DCL_OK, `length` then being the
// bytes produced.
bool DclDecompress(uint8_t* output, uint32_t* length, const uint8_t* input, uint32_t inputLength);

}  // namespace System_ZComp
