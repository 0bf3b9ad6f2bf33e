// An owning pointer over intrusively counted objects (Corvalen::Lock::RefCounted and its
// kin): holding one is holding one reference.
//
// Threads: one RefPtr belongs to one thread at a time; different RefPtrs to the same object may
// live on different threads (the count itself is atomic).
#pragma once

#include <utility>

namespace Corvalen::Jobs {

template <typename T>
class RefPtr {
public:
    RefPtr() = default;
    // Takes a new reference to `object` (null allowed).
    RefPtr(T* object) : object_(object) {  // NOLINT: implicit on purpose
        if (object_ != nullptr)
            object_->AddRef();
    }
    RefPtr(const RefPtr& other) : RefPtr(other.object_) {}
    RefPtr(RefPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    template <typename U>
    RefPtr(const RefPtr<U>& other) : RefPtr(other.Get()) {}  // NOLINT: implicit on purpose
    ~RefPtr() { Reset(); }

    RefPtr& operator=(RefPtr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }

    // Wraps a reference the caller already holds, without adding one.
    static RefPtr Adopt(T* object) {
        RefPtr pointer;
        pointer.object_ = object;
        return pointer;
    }
    // Gives up the reference without dropping it; the caller now holds it.
    T* Detach() { return std::exchange(object_, nullptr); }
    // Drops the reference (the object may be deleted) and holds nothing.
    void Reset() {
        if (T* object = std::exchange(object_, nullptr))
            object->Release();
    }

    T* Get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;  // one reference held
};

}  // namespace Corvalen::Jobs
