// The file-name hash and the table cipher of ZQV archives.
//
// Both use one fixed table of 1280 32-bit values (five sub-tables of 256): sub-tables 0 to 3
// serve the four hash kinds, sub-table 4 the cipher. The table, the seeds, the multipliers,
// the addends, the cipher's key-mixing step and the two table keys are this engine's own
// constants; every archive depends on them, so they never change (name_hash_test.cpp pins
// them). How they were chosen is written beside them in name_hash.cpp.
//
// Threads: pure functions over constant data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvalen::Kovex {

enum NameHashKind : uint32_t {
    kHashTableOffset = 0,  // start slot of a name's probe chain
    kHashNameA = 1,
    kHashNameB = 2,
    kHashFileKey = 3,  // key of a file's enciphered sectors
};

inline constexpr size_t kCryptTableSize = 1280;

// The 1280 values.
const uint32_t* GetCryptTable();

// The hash of `name` (null counts as "") of one kind. Characters are compared without regard
// to ASCII case, and "/" counts as "\", so "a/b" and "A\B" hash alike.
uint32_t HashName(const char* name, NameHashKind kind);
// HashName(name, kHashNameA) | HashName(name, kHashNameB) << 32: the name's identity in the
// hash table.
uint64_t HashNamePair(const char* name);

// The table-offset hash and the pair together, in one pass over the name (every lookup needs
// all three).
struct NameLookupHashes {
    uint32_t offset;
    uint64_t pair;
};
NameLookupHashes HashNameForLookup(const char* name);

// The fixed keys of the hash table (and HET body) and of the block table (and BET body).
extern const uint32_t kHashTableKey;
extern const uint32_t kBlockTableKey;

// Enciphers / deciphers byteCount / 4 little-endian words at `words` in place; the last
// byteCount mod 4 bytes stay as they are. Any alignment of `words` is accepted.
void EncryptTable(void* words, size_t byteCount, uint32_t key);
void DecryptTable(void* words, size_t byteCount, uint32_t key);

}  // namespace Corvalen::Kovex
