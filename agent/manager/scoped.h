// Agent::Scoped<T>: the smart pointer over Corvalen::Lock::RefCounted objects in which the agent
// client holds its shared objects and hands them to the engine.
//
// A Scoped holds one reference of the object it points to: making one from a raw pointer adds a
// reference, copying adds one, moving transfers it, and resetting or destroying drops it (the
// last drop deletes the object, see RefCounted). A null Scoped holds nothing.
//
// Like std::shared_ptr, a Scoped can be copied, moved, compared and destroyed where T is only
// declared: it keeps the RefCounted base of the object beside the typed pointer, and only the
// operations that take a raw T* need T's definition. So headers can pass Scoped<T> of records
// whose classes they do not include.
//
// Threads: one Scoped object is used by one thread at a time (like any value); different Scoped
// objects of the same T may be copied and dropped on different threads at once, since the count
// is atomic. What the object itself allows is its own business.
#pragma once

#include <cstddef>
#include <utility>

#include "core/lock/ref_counted.h"

namespace Agent {

template <typename T>
class Scoped {
public:
    Scoped() = default;
    Scoped(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): null converts freely
    // Takes a new reference of `object` (may be null); the caller keeps any it held.
    explicit Scoped(T* object) : object_(object), counted_(object) {
        if (counted_ != nullptr)
            counted_->AddRef();
    }
    Scoped(const Scoped& other) : object_(other.object_), counted_(other.counted_) {
        if (counted_ != nullptr)
            counted_->AddRef();
    }
    Scoped(Scoped&& other) noexcept : object_(other.object_), counted_(other.counted_) {
        other.object_ = nullptr;
        other.counted_ = nullptr;
    }
    // A Scoped of a derived class converts to one of its base.
    template <typename U>
    Scoped(const Scoped<U>& other)  // NOLINT(google-explicit-constructor)
        : object_(other.object_), counted_(other.counted_) {
        if (counted_ != nullptr)
            counted_->AddRef();
    }
    template <typename U>
    Scoped(Scoped<U>&& other) noexcept  // NOLINT(google-explicit-constructor)
        : object_(other.object_), counted_(other.counted_) {
        other.object_ = nullptr;
        other.counted_ = nullptr;
    }
    ~Scoped() { Drop(); }

    Scoped& operator=(const Scoped& other) {
        Scoped(other).Swap(*this);  // adds before it drops, so self-assignment is safe
        return *this;
    }
    Scoped& operator=(Scoped&& other) noexcept {
        Scoped(std::move(other)).Swap(*this);
        return *this;
    }
    Scoped& operator=(std::nullptr_t) {
        Reset();
        return *this;
    }

    // Drops the reference held (if any) and holds `object` instead, with a new reference.
    void Reset(T* object = nullptr) { Scoped(object).Swap(*this); }
    void Swap(Scoped& other) noexcept {
        std::swap(object_, other.object_);
        std::swap(counted_, other.counted_);
    }

    T* Get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

    template <typename U>
    bool operator==(const Scoped<U>& other) const {
        return counted_ == other.counted_;
    }
    bool operator==(std::nullptr_t) const { return object_ == nullptr; }

private:
    template <typename U>
    friend class Scoped;

    void Drop() {
        Corvalen::Lock::RefCounted* counted = counted_;
        object_ = nullptr;
        counted_ = nullptr;
        if (counted != nullptr)
            counted->Release();
    }

    T* object_ = nullptr;                            // the object as T; null with counted_
    Corvalen::Lock::RefCounted* counted_ = nullptr;  // the same object as its count owner
};

// Makes a new T on the heap and returns it in a Scoped that holds its only reference.
template <typename T, typename... Args>
Scoped<T> MakeScoped(Args&&... args) {
    return Scoped<T>(new T(std::forward<Args>(args)...));
}

}  // namespace Agent
