// The sparse codec: runs of literal bytes and runs of zeros, for data that is mostly zeros
// (the sector checksum table above all).
//
// Stored form: the uncompressed size as u32 big-endian, then runs. A control byte c with bit 7
// set is followed by (c & 0x7F) + 1 literal bytes; with bit 7 clear it stands for
// (c & 0x7F) + 3 zero bytes and nothing follows it. The decoder clips every run to the bytes
// still missing, which the encoder's last run relies on.
//
// Both functions follow the codec contracts of zcomp.h: `length` holds the capacity on entry.
// Stateless and thread-safe.
#pragma once

#include <cstdint>

namespace System_ZComp {

// Leaves `length` unchanged (the stage failed) when the capacity is below 5 or the next run
// would not end strictly below the capacity; otherwise sets it to the bytes written. `level`
// is not used.
void SparseCompress(uint8_t* output, uint32_t* length, const uint8_t* input, uint32_t inputLength,
                    uint8_t level);

// False for input shorter than 5 bytes, a stored size above the capacity, a literal run that
// reaches past the input, or runs that end before the stored size is reached. On success
// `length` is the stored size. Never writes past the capacity nor reads past the input.
bool SparseDecompress(uint8_t* output, uint32_t* length, const uint8_t* input,
                      uint32_t inputLength);

}  // namespace System_ZComp
