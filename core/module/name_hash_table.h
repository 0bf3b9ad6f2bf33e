// A small open-addressing map of 64-bit keys to two 64-bit values, used by the archive engine
// for its lower-cased name cache.
//
// Keys are never 0 (0 marks an empty slot); the archive engine forms them from two 32-bit name
// hashes with the low six bits forced to 1. Probing starts at (key & (size - 1)) and steps by one
// slot, wrapping. The table grows to twice its size (at least 8) before an insertion finds it
// three quarters full, and shrinks to half (at least 8) when a removal leaves it below three
// eighths full; a table of size 8 never shrinks.
//
// Threads: no lock; the owner guards it. Failure: an allocation that fails leaves the table as
// it was and is answered with false / null; nothing throws and the last error is not touched.
#pragma once

#include <cstdint>

namespace Corvalen::Util {

struct NameHashTable {
    struct Slot {
        uint64_t key;  // 0 = empty
        uint64_t first;
        uint64_t second;
    };

    Slot* slots = nullptr;  // owned (heap), `size` entries
    int32_t used = 0;
    int32_t size = 0;  // a power of two, or 0 before the first insertion

    NameHashTable() = default;
    ~NameHashTable();
    NameHashTable(const NameHashTable&) = delete;
    NameHashTable& operator=(const NameHashTable&) = delete;

    // The key's slot, or null when absent (or the key is 0). Valid until the next Insert,
    // Remove or Resize.
    Slot* Find(uint64_t key);
    // The key's slot, taking an empty one (values zero) for a new key; the caller writes the
    // values. Grows first as described above. Null for the key 0 or when growing was needed
    // and failed with the table full. Valid until the next Insert, Remove or Resize.
    Slot* Insert(uint64_t key);
    // Reallocates the slots to `newSize` (a power of two, at least `used`) and reinserts every
    // entry. False, with the table unchanged, for another size or when allocation fails.
    bool Resize(int32_t newSize);
    // True and the removed entry's values (either out pointer may be null) when the key was
    // present; false otherwise. Later keys of the same cluster stay findable.
    bool Remove(uint64_t key, uint64_t* first, uint64_t* second);
};

}  // namespace Corvalen::Util
