// A first-in first-out queue of T (held by value) guarded by one recursive mutex.
//
// Threads: any number of producers and consumers may call every member at once; each call
// holds the mutex for its whole duration. Front's reference stays valid only until that
// element is removed, so only a sole consumer may use it.
//
// Destroying the queue destroys the elements still queued (a queue of plain pointers does not
// free what they point to).
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "core/lock/mutex.h"

namespace Corvalen::Util {

template <typename T>
class ThreadSafeQueue {
public:
    ThreadSafeQueue() = default;
    virtual ~ThreadSafeQueue() = default;
    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

    // Appends `element` at the back.
    virtual void Push(T element) {
        std::lock_guard<Lock::Mutex> hold(mutex_);
        queue_.push_back(std::move(element));
    }

    // The first element; the queue must not be empty.
    virtual T& Front() {
        std::lock_guard<Lock::Mutex> hold(mutex_);
        return queue_.front();
    }

    // Moves the first element into `out` and removes it; false (and `out` untouched) when empty.
    virtual bool TryPop(T& out) {
        std::lock_guard<Lock::Mutex> hold(mutex_);
        if (queue_.empty())
            return false;
        out = std::move(queue_.front());
        queue_.pop_front();
        return true;
    }

    // Removes (and destroys) the first element; false when empty.
    virtual bool Pop() {
        std::lock_guard<Lock::Mutex> hold(mutex_);
        if (queue_.empty())
            return false;
        queue_.pop_front();
        return true;
    }

    // The number of queued elements at the moment of the call (read under the mutex).
    std::size_t Size() const {
        std::lock_guard<Lock::Mutex> hold(mutex_);
        return queue_.size();
    }
    bool Empty() const { return Size() == 0; }

protected:
    mutable Lock::Mutex mutex_;  // guards queue_
    std::deque<T> queue_;
};

}  // namespace Corvalen::Util
