// The LZMA stage: LZMA1 data behind a 14-byte header, through liblzma's raw LZMA1 coder, with
// liblzma's memory taken from the calling thread's codec arena (which each call resets).
//
// Stored form: 0x00; the properties byte (pb * 45 + lp * 9 + lc); the dictionary size, u32
// little-endian; the uncompressed size, u64 little-endian; the LZMA1 stream. The decoder does
// not read the size field: streams end at their end marker or at the capacity, whichever comes
// first, so streams with and without an end marker decode.
//
// Both stage functions follow the codec contracts of zcomp.h: `length` holds the capacity on
// entry. Thread-safe; not reentrant on one thread with another arena user.
#pragma once

#include <cstdint>

namespace System_ZComp {

inline constexpr uint32_t kLzmaHeaderSize = 14;

// The dictionary size the header announces: the smallest power of two strictly above the input
// length, at most 2^26.
uint32_t LzmaDictionarySize(uint32_t inputLength);

enum LzmaCompressResult : int {
    LZMA_COMPRESS_OK = 0,
    LZMA_COMPRESS_NO_ROOM = 1,  // the header or the stream does not fit in the capacity
    LZMA_COMPRESS_FAILED = -1,  // the encoder refused its settings or ran out of memory
};

// Writes header and stream (normal mode, lc 3, lp 0, pb 2, 64 fast bytes, binary-tree match
// finder, no end marker) into `capacity` bytes of `destination`; `outLength` is the bytes
// written on success and is left alone otherwise.
int LzmaCompressBuffer(const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
                       uint32_t capacity, uint32_t* outLength);

// LzmaCompressBuffer as a stage: any failure sets `length` to the input length. `level` is not
// used.
void LzmaCompress(uint8_t* output, uint32_t* length, const uint8_t* input, uint32_t inputLength,
                  uint8_t level);

// False for input shorter than the header, a first byte other than 0, a properties byte above
// 224 or one liblzma does not take (lc + lp above 4), and for streams that are damaged or end
// before their end marker short of the capacity. `length` is then the bytes produced.
bool LzmaDecompress(uint8_t* output, uint32_t* length, const uint8_t* input, uint32_t inputLength);

}  // namespace System_ZComp
