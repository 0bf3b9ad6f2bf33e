// ZComp: the buffer codec of the archive engine. Every compressed unit of an archive (a sector,
// a single-unit file, a table) is one method byte followed by the output of one codec, or of
// sparse and then zlib or bzip2. A unit that no method shortens is stored raw, without a method
// byte; it is recognised by its stored length being equal to its expected length.
//
// Threads: both functions may run on any number of threads at once; their state is on the
// stack, in scratch memory of the call's own and in the calling thread's codec arena
// (codec_arena.h) or inflate state (zlib_stage.h). Failures push one entry
// (category 4) onto the calling thread's error chain where stated, never set a last error, and
// leave the destination's contents undefined.
#pragma once

#include <cstdint>

namespace System_ZComp {

// Method bytes.
inline constexpr uint8_t kMethodZlib = 0x02;
inline constexpr uint8_t kMethodDcl = 0x08;  // read only: never produced
inline constexpr uint8_t kMethodBzip2 = 0x10;
inline constexpr uint8_t kMethodLzma = 0x12;
inline constexpr uint8_t kMethodSparse = 0x20;
inline constexpr uint8_t kMethodSparseZlib = 0x22;   // sparse, then zlib
inline constexpr uint8_t kMethodSparseBzip2 = 0x30;  // sparse, then bzip2

// One entry of a method list. The level is read by the zlib stage only: 1 best, 2 fastest,
// anything else zlib's default.
struct CompressionMethod {
    uint8_t method;
    uint8_t level;
};
static_assert(sizeof(CompressionMethod) == 2);

// Codec contracts. Compress: `length` holds the output capacity on entry and the bytes produced
// on return; a codec that fails leaves it at or above the capacity and never writes past the
// capacity. Decompress: `length` holds the capacity on entry and the bytes produced on success.
using CompressFunction = void (*)(uint8_t* output, uint32_t* length, const uint8_t* input,
                                  uint32_t inputLength, uint8_t level);
using DecompressFunction = bool (*)(uint8_t* output, uint32_t* length, const uint8_t* input,
                                    uint32_t inputLength);

// Stores `source` in `destination` as the smallest of the units that the methods, tried in
// list order, produce (on a tie the later method wins), or raw when none saves at least two
// bytes. A method count of 0 stores the bytes raw.
//
// `destination` must have room for `sourceLength` bytes; it may be `source` itself or overlap
// it. On entry `*destinationLength` is the destination's size (read only to detect overlap);
// on success it is the stored length. `*flag` becomes 0 for units stored with zlib, bzip2 or
// LZMA and 1 for all others (raw, sparse, sparse with zlib or bzip2): the sector writer keeps a
// checksum for the latter. An unknown method byte anywhere in the list fails the call before
// anything is written, pushing the byte as the code with "System_ZComp::Compress -
// Unrecognized Compression Type"; `*destinationLength` is then unchanged.
bool Compress(void* destination, uint32_t* destinationLength, uint8_t* flag, const void* source,
              uint32_t sourceLength, uint32_t methodCount, const CompressionMethod* methods);

// Restores a unit stored by Compress. On entry `*length` is the expected (uncompressed) size and
// the destination's capacity; on success it is the number of bytes produced, which the caller
// compares with what it expected. A stored length equal to the expected one is a raw unit and
// is copied as it is. `destination` may be `source` itself or overlap it: every stage decodes
// out of place.
//
// Failures: a stored length of 0 or above the expected size pushes code 87 with "Decompress -
// size error <expected> <stored> <method byte, or 0 for an empty unit>"; an unknown method byte
// pushes the byte as the code with "System_ZComp::Decompress - Unrecognized Compression
// Type"; a stage that rejects its input fails without pushing anything.
bool Decompress(void* destination, uint32_t* length, const void* source, uint32_t sourceLength);

}  // namespace System_ZComp
