// The transforms a patch carries: a plain copy, or a binary difference in the 32-bit variant of
// the "BSDIFF40" layout, stored as is or packed with a 7-bit run-length code.
//
// Difference ("BSDIFF40", blocks raw): the magic, three 8-byte fields whose first 4 bytes are
// 32-bit sign-magnitude values (sign in bit 31; the other 4 bytes are not read): the control
// block's length, the difference block's length and the target size; then the control block
// (triples x, y, z of such values), the difference block and, as the rest, the extra block.
// Each triple adds x difference bytes to the source bytes at the old position (bytes outside the
// source are taken as they are), copies y extra bytes, and moves the old position by x + z.
//
// Packed data: a u32 size, then runs: a control byte c with bit 7 set is followed by
// (c & 0x7F) + 1 literal bytes, with bit 7 clear it stands for (c & 0x7F) + 1 zero bytes.
//
// Every size is checked against the bytes there before it is used: a difference applies only
// when its three blocks are consumed exactly and every triple stays inside the target and its
// blocks; a packed size is refused when it exceeds what the runs can produce (128 bytes per
// packed byte) or, with an adjustment, is below it; bytes no run reaches are zeros.
//
// Failures answer false (null for UnpackPatchBuffer); only ApplyTransform's unknown transform
// pushes an error (1006, category 4). Stateless and thread-safe.
#pragma once

#include <cstdint>

namespace Corvalen::Patch {

// Four-character codes, as one little-endian word of their four ASCII bytes.
constexpr uint32_t FourCC(const char (&code)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(code[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(code[3])) << 24;
}
inline constexpr uint32_t kCodePTCH = FourCC("PTCH");
inline constexpr uint32_t kCodeMD5 = FourCC("MD5_");
inline constexpr uint32_t kCodeXFRM = FourCC("XFRM");
inline constexpr uint32_t kTransformCopy = FourCC("COPY");
inline constexpr uint32_t kTransformBsd0 = FourCC("BSD0");  // packed difference
inline constexpr uint32_t kTransformBsdp = FourCC("BSDP");  // difference
inline constexpr uint32_t kTransformCoup = FourCC("COUP");  // never applies
inline constexpr uint32_t kTransformCpog = FourCC("CPOG");  // the target itself (legacy)

inline constexpr uint32_t kDifferenceHeaderSize = 32;
inline constexpr uint32_t kLegacyHeaderSize = 24;
// A run produces at most this many bytes per packed byte (its control byte).
inline constexpr uint64_t kMaxRunExpansion = 128;

inline uint32_t LoadLE32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// A 32-bit sign-magnitude value.
int64_t ReadSignMagnitude32(const uint8_t* bytes);

// Applies a difference of `size` bytes to the source, producing exactly `targetLength` bytes.
bool ApplyBsDiff(const uint8_t* difference, uint64_t size, uint8_t* target, uint32_t targetLength,
                 const uint8_t* source, uint32_t sourceLength);

// Unpacks `*size` bytes of packed data (its u32 size field first) into a new zero-filled heap
// block (Corvalen::Memory::Free) of the field less `adjustment` bytes, and sets *size to that.
// Null for packed data shorter than its size field, a field below the adjustment, a size past
// what the runs can produce, or no memory.
uint8_t* UnpackPatchBuffer(const uint8_t* packed, uint64_t* size, uint32_t adjustment);
// Unpacks, then ApplyBsDiff.
bool ApplyPackedBsDiff(const uint8_t* packed, uint64_t packedSize, uint8_t* target,
                       uint32_t targetLength, const uint8_t* source, uint32_t sourceLength);

// The transform of a new-style patch: `chunk` is its "XFRM" chunk, `chunkSize` bytes long (its
// size field, checked by the reader to lie inside the patch).
bool ApplyTransform(const uint8_t* chunk, uint32_t chunkSize, uint8_t* target,
                    uint32_t targetLength, const uint8_t* source, uint32_t sourceLength);

// The payload of a whole legacy patch by its header's transform flag: 2 a difference, 4 a
// packed one whose size field holds the unpacked size plus 24.
bool ApplyLegacyPayload(const uint8_t* patch, uint64_t totalSize, uint8_t* target,
                        uint32_t targetLength, const uint8_t* source, uint32_t sourceLength);

}  // namespace Corvalen::Patch
