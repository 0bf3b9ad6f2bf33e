/*
 * Linear probing over one heap array, where a zero key ends a search, so a removal must leave no
 * gap inside a cluster. Insert and Remove reach their slot from the masked key and leave any
 * change of size to Resize, which fills the new array completely before it frees the old one.
 * Growing may fail while slots are still free, so a table can fill up entirely; searches are
 * therefore also bounded by the slot count.
 */
#include "core/module/name_hash_table.h"

#include <cstdlib>

namespace Corvalen::Util {
namespace {

constexpr int32_t kMinimumSize = 8;

bool IsPowerOfTwo(int32_t value) {
    return value > 0 && (value & (value - 1)) == 0;
}

}  // namespace

NameHashTable::~NameHashTable() {
    std::free(slots);
}

NameHashTable::Slot* NameHashTable::Find(uint64_t key) {
    if (key == 0 || size == 0) {
        return nullptr;
    }
    const uint64_t mask = static_cast<uint64_t>(size - 1);
    uint64_t at = key & mask;
    for (int32_t step = 0; step < size; ++step) {
        if (slots[at].key == key) {
            return &slots[at];
        }
        if (slots[at].key == 0) {
            return nullptr;
        }
        at = (at + 1) & mask;
    }
    return nullptr;
}

NameHashTable::Slot* NameHashTable::Insert(uint64_t key) {
    if (key == 0) {
        return nullptr;
    }
    if (used >= size * 3 / 4) {
        const int32_t grown = size * 2 > kMinimumSize ? size * 2 : kMinimumSize;
        // A failed growth is tolerated while a slot is free. With size 0 it is not: 0 >= 0 returns
        // null here, before a mask is built from size - 1.
        if (!Resize(grown) && used >= size) {
            return nullptr;
        }
    }
    const uint64_t mask = static_cast<uint64_t>(size - 1);
    uint64_t at = key & mask;
    for (int32_t step = 0; step < size; ++step) {
        Slot& slot = slots[at];
        if (slot.key == key) {
            return &slot;
        }
        if (slot.key == 0) {
            slot = Slot{key, 0, 0};
            ++used;
            return &slot;
        }
        at = (at + 1) & mask;
    }
    return nullptr;
}

bool NameHashTable::Resize(int32_t newSize) {
    // Refusing fewer slots than entries guarantees that each reinsertion below finds an empty
    // slot. 12 fails the other test, as 12 & 11 is 8.
    if (!IsPowerOfTwo(newSize) || newSize < used) {
        return false;
    }
    Slot* fresh = static_cast<Slot*>(std::calloc(static_cast<size_t>(newSize), sizeof(Slot)));
    if (fresh == nullptr) {
        return false;
    }
    const uint64_t mask = static_cast<uint64_t>(newSize - 1);
    for (int32_t i = 0; i < size; ++i) {
        if (slots[i].key == 0) {
            continue;
        }
        uint64_t at = slots[i].key & mask;
        while (fresh[at].key != 0) {
            at = (at + 1) & mask;
        }
        fresh[at] = slots[i];
    }
    std::free(slots);
    slots = fresh;
    size = newSize;
    return true;
}

bool NameHashTable::Remove(uint64_t key, uint64_t* first, uint64_t* second) {
    Slot* found = Find(key);
    if (found == nullptr) {
        return false;
    }
    if (first != nullptr) {
        *first = found->first;
    }
    if (second != nullptr) {
        *second = found->second;
    }
    found->key = 0;
    --used;
    if (size > kMinimumSize && used < size * 3 / 8) {
        const int32_t halved = size / 2 > kMinimumSize ? size / 2 : kMinimumSize;
        if (Resize(halved)) {
            // Resize reinserted the entries without the cleared one, so no gap is left, and found
            // now points into freed memory.
            return true;
        }
    }
    // Close the gap: each later entry of the cluster whose probe sequence now meets an empty
    // slot before reaching the entry moves into that slot.
    const uint64_t mask = static_cast<uint64_t>(size - 1);
    // With 8 slots and keys 7 and 15 in slots 7 and 0, removing 7 empties the slot where the probe
    // for 15 starts, so 15 moves there and slot 0 becomes the next gap.
    for (uint64_t at = (static_cast<uint64_t>(found - slots) + 1) & mask; slots[at].key != 0;
         at = (at + 1) & mask) {
        for (uint64_t probe = slots[at].key & mask; probe != at; probe = (probe + 1) & mask) {
            if (slots[probe].key == 0) {
                slots[probe] = slots[at];
                slots[at].key = 0;
                break;
            }
        }
    }
    return true;
}

}  // namespace Corvalen::Util
