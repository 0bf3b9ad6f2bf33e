// Helpers shared by this folder's tests: bounded waits on events and a concurrency meter.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/lock/event.h"

namespace Corvalen::TestSupport {

// Long enough for a loaded machine, short enough that a broken test fails instead of hanging.
inline constexpr uint32_t kWaitMs = 10000;

// An event made and destroyed with the scope.
class ScopedEvent {
public:
    ScopedEvent() { created_ = Lock::CreateEvent(&event_); }
    ~ScopedEvent() { Lock::DestroyEvent(&event_); }
    ScopedEvent(const ScopedEvent&) = delete;
    ScopedEvent& operator=(const ScopedEvent&) = delete;

    bool Created() const { return created_; }
    void Signal() { Lock::SignalEvent(&event_); }
    // True when signalled within `ms`.
    bool WaitFor(uint32_t ms = kWaitMs) { return Lock::TimedSemaphoreWait(ms, &event_) != nullptr; }
    bool IsSignalledNow() { return Lock::TimedSemaphoreWait(0, &event_) != nullptr; }
    Lock::Event* Get() { return &event_; }

private:
    Lock::Event event_;
    bool created_ = false;
};

// Counts how many holders are inside at once, and the most there ever were.
class ConcurrencyMeter {
public:
    void Enter() {
        const int32_t now = inside_.fetch_add(1) + 1;
        int32_t seen = most_.load();
        while (now > seen && !most_.compare_exchange_weak(seen, now)) {
        }
    }
    void Leave() { inside_.fetch_sub(1); }
    int32_t Inside() const { return inside_.load(); }
    int32_t Most() const { return most_.load(); }

private:
    std::atomic<int32_t> inside_{0};
    std::atomic<int32_t> most_{0};
};

}  // namespace Corvalen::TestSupport
