// 32-bit atomic counters: each call is one locked read-modify-write with full ordering, so a
// count dropped to 0 on one thread is seen, with everything written before it, by the thread
// that frees the object.
//
// Threads: any thread; the words must be 4-byte aligned and touched only through these calls
// (or std::atomic_ref) while other threads may use them.
#pragma once

#include <cstdint>

namespace Corvalen::Lock {

// Adds 1 and returns the new value.
inline int32_t AtomicIncrement(int32_t* counter) {
    return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
}
inline uint32_t AtomicIncrement(uint32_t* counter) {
    return __atomic_add_fetch(counter, 1u, __ATOMIC_SEQ_CST);
}

// Subtracts 1 and returns the new value; 0 means the last reference is gone.
inline int32_t AtomicDecrement(int32_t* counter) {
    return __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST);
}
inline uint32_t AtomicDecrement(uint32_t* counter) {
    return __atomic_sub_fetch(counter, 1u, __ATOMIC_SEQ_CST);
}

// Stores `desired` when *word equals `expected`; returns whether it did.
inline bool AtomicCompareAndSwap(int32_t expected, int32_t desired, int32_t* word) {
    return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}
inline bool AtomicCompareAndSwap(uint32_t expected, uint32_t desired, uint32_t* word) {
    return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

// A plain read of a word that other threads change through the calls above.
inline int32_t AtomicLoad(const int32_t* word) {
    return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}
inline uint32_t AtomicLoad(const uint32_t* word) {
    return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}

}  // namespace Corvalen::Lock
