// Bitfield: a fixed-size array of bits, one per item, eight to a byte.
//
// Bit order (a file format: partial files store `bytes` as they stand): bit i is in byte i / 8
// under the mask 1 << (i % 8), so bit 0 is the least significant bit of byte 0. Read as 64-bit
// little-endian words, bit i is bit i % 64 of word i / 64. Bits of the last byte beyond
// `bit_count` are storage like any other: CountSetBits and ClearAll cover them.
//
// The record is plain data so that factories can fill it directly, for example over shared
// memory. Storage is released through `release(context)`: Init and InitCopy allocate their own
// (context = the storage, release = Corvalen::String::FreeBuffer); InitExternal borrows the
// caller's and calls the caller's release function on Destroy.
//
// No operation checks its indexes: a bit index must lie in [0, bit_count), and the bits given to
// AllSetThrough and GetByteRange must lie in the bitfield. Callers keep them there.
//
// Threads: none of its own. One thread at a time, or under the owner's lock.
#pragma once

#include <cstdint>

struct Bitfield {
    using ReleaseFunction = void (*)(void* context);

    uint8_t* bytes;  // the bits; null after a failed allocation
    int32_t bit_count;
    int32_t byte_count;       // always (bit_count + 7) / 8
    void* context;            // handed to `release`
    ReleaseFunction release;  // called by Destroy; may be null (nothing to release)

    // Zeroed storage for `bitCount` bits (a negative count counts as 0). When the allocation
    // fails, `bytes` is null and both counts are 0.
    static void Init(Bitfield* bitfield, int32_t bitCount);
    // As Init, with the storage a copy of the first (bitCount + 7) / 8 bytes of `source`.
    static void InitCopy(Bitfield* bitfield, const void* source, int32_t bitCount);
    // Borrows `storage` (not copied, not owned); Destroy calls `release(context)`.
    static void InitExternal(Bitfield* bitfield, void* storage, int32_t bitCount, void* context,
                             ReleaseFunction release);
    // Calls the release function with the context, then empties the record so that a second
    // Destroy does nothing.
    static void Destroy(Bitfield* bitfield);

    static void SetBit(Bitfield* bitfield, int32_t index);
    static void ClearBit(Bitfield* bitfield, int32_t index);
    // 1 when the bit is set, else 0.
    static int TestBit(const Bitfield* bitfield, int32_t index);
    // Zeroes all byte_count bytes.
    static void ClearAll(Bitfield* bitfield);
    // True when every bit from 0 through `lastIndex` is set; true for lastIndex -1 (no bits).
    static bool AllSetThrough(const Bitfield* bitfield, int32_t lastIndex);
    // Set bits over all byte_count bytes; 0 for an empty bitfield.
    static int32_t CountSetBits(const Bitfield* bitfield);
    // The bytes holding bits firstBit through lastBit: returns a pointer to the first of them and
    // gives its index (firstBit / 8) and the number of bytes (lastBit / 8 - firstBit / 8 + 1).
    // Either out pointer may be null.
    static uint8_t* GetByteRange(Bitfield* bitfield, int32_t firstBit, int32_t lastBit,
                                 int32_t* firstByte, int32_t* byteCount);
};
