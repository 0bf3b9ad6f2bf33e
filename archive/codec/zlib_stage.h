// The zlib stage: zlib-format deflate streams (header and Adler-32 trailer). Compressing takes
// zlib's memory from the calling thread's codec arena (which each call resets); decompressing
// reuses one inflate state per thread, reset for each stream.
//
// Both functions follow the codec contracts of zcomp.h: `length` holds the capacity on entry.
// Thread-safe; not reentrant on one thread with another arena user.
#pragma once

#include <cstdint>

namespace System_ZComp {

// The window the compressor asks for: the smallest of 8 (256 bytes) to 15 (32 KiB) whose window
// holds the whole input.
int ZlibWindowBits(uint32_t inputLength);

// Level byte 1 gives level 9, 2 gives level 1, anything else zlib's default. Deflates the whole
// input in one finishing call; on success `length` is the stream's size. A stream that does not
// end within the capacity leaves `length` at the capacity (the stage failed).
void ZlibCompress(uint8_t* output, uint32_t* length, const uint8_t* input, uint32_t inputLength,
                  uint8_t level);

// Inflates one zlib stream (default window) into the capacity; true only when the stream ended
// there and its check value matched. `length` is then the bytes produced.
bool ZlibDecompress(uint8_t* output, uint32_t* length, const uint8_t* input, uint32_t inputLength);

}  // namespace System_ZComp
