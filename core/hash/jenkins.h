// Bob Jenkins' lookup3 hashes (hashword, hashword2, hashlittle, hashlittle2, hashbig), bit for
// bit as published in 2006, and this library's lookup2 variant.
//
// Lengths are in bytes for the byte forms and in 32-bit words for the word forms. The two-value
// forms read `*primary` and `*secondary` as seeds and answer c through `*primary` and b through
// `*secondary`; an empty key answers the seeded start values without the final mix.
// HashLittle and HashLittle2 give the same result for any alignment of the key, and never read
// past its end.
//
// Threads: all reentrant. Nothing here allocates or fails.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvalen::Hash {

uint32_t HashWord(const uint32_t* key, size_t wordCount, uint32_t initial);
void HashWord2(const uint32_t* key, size_t wordCount, uint32_t* primary, uint32_t* secondary);
// Bytes read as little-endian 32-bit words, whatever the host.
uint32_t HashLittle(const void* key, size_t length, uint32_t initial);
void HashLittle2(const void* key, size_t length, uint32_t* primary, uint32_t* secondary);
// Bytes read as big-endian 32-bit words, whatever the host.
uint32_t HashBig(const void* key, size_t length, uint32_t initial);

// lookup2, except that the length added to c before the last block is the number of bytes left
// after the whole 12-byte blocks (0 to 11), not the key's full length. Keys shorter than 12 bytes
// therefore hash as in published lookup2; longer keys do not. Stored name hashes depend on this:
// do not "fix" it.
uint32_t Lookup2(const void* key, size_t length, uint32_t initial);
// Lookup2 over the key with A-Z folded to a-z (other bytes unchanged).
uint32_t Lookup2Lower(const void* key, size_t length, uint32_t initial);
// Lookup2 over a terminated string; null counts as empty.
uint32_t Lookup2String(const char* string, uint32_t initial);

}  // namespace Corvalen::Hash
