// A ThreadSafeQueue whose consumers can sleep while it is empty.
//
// Push signals the queue's event when it makes the queue non-empty, and a TryPop that leaves
// elements behind signals it again for the next consumer; TryPop on an empty queue first waits
// once for that event, then tries to take the first element. It can still answer
// false when another consumer took the element first (or after a stale signal), so a consumer
// loops:
//
//     T item;
//     for (;;) {
//         if (queue.TryPop(item)) Handle(item);   // returns at once while elements are queued
//     }
//
// and is stopped by pushing an element that tells it to end.
//
// Threads: as ThreadSafeQueue; the wait in TryPop happens without the mutex held. When the
// event cannot be created, TryPop never sleeps (it answers false at once on an empty queue).
#pragma once

#include <mutex>
#include <utility>

#include "core/lock/event.h"
#include "core/util/thread_safe_queue.h"

namespace Corvalen::Util {

template <typename T>
class BlockingQueue : public ThreadSafeQueue<T> {
public:
    BlockingQueue() { Lock::CreateEvent(&event_); }
    ~BlockingQueue() override { Lock::DestroyEvent(&event_); }

    void Push(T element) override {
        std::lock_guard<Lock::Mutex> hold(this->mutex_);
        this->queue_.push_back(std::move(element));
        if (this->queue_.size() == 1)
            Lock::SignalEvent(&event_);
    }

    // Waits for a push when the queue is empty, then as ThreadSafeQueue::TryPop. When
    // elements remain after this one, the wake-up is passed on to the next sleeping consumer:
    // the push that made them queued signalled only once.
    bool TryPop(T& out) override {
        if (this->Size() == 0)
            Lock::WaitEvent(&event_);
        std::lock_guard<Lock::Mutex> hold(this->mutex_);
        if (!ThreadSafeQueue<T>::TryPop(out))
            return false;
        if (!this->queue_.empty())
            Lock::SignalEvent(&event_);
        return true;
    }

private:
    Lock::Event event_;
};

}  // namespace Corvalen::Util
