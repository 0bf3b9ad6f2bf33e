// Intrusive reference-count base of the objects that cross threads and subsystems.
//
// The count is 0 after construction. Each holder adds one reference (AddRef, or
// AtomicIncrement on RefCountWord()) and drops it again (Release, or AtomicDecrement); the
// holder whose decrement yields 0, and only that one, deletes the object through the virtual
// destructor. Objects must therefore live on the heap (allocated with `new`) once they are
// shared this way.
//
// Threads: AddRef and Release may be called from any thread at once; the object itself must
// say what else is safe.
#pragma once

#include <cstdint>

#include "core/lock/atomic.h"

namespace Corvalen::Lock {

class RefCounted {
public:
    RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;
    virtual ~RefCounted() = default;

    // Adds one reference; returns the new count.
    uint32_t AddRef() { return AtomicIncrement(&refCount_); }
    // Drops one reference and deletes the object when it was the last; returns the new count
    // (0: the object is gone and must not be touched).
    uint32_t Release() {
        const uint32_t count = AtomicDecrement(&refCount_);
        if (count == 0)
            delete this;
        return count;
    }
    uint32_t RefCount() const { return AtomicLoad(&refCount_); }
    // The count word, for holders that count with AtomicIncrement/AtomicDecrement themselves.
    uint32_t* RefCountWord() { return &refCount_; }

private:
    uint32_t refCount_ = 0;
};

}  // namespace Corvalen::Lock
