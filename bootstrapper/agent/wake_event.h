// Bootstrapper::WakeEvent: a binary event for the agent glue's waits. Any number of signals
// before a wait wake it once; a wait that takes the signal clears it.
//
// Threads: Signal from any thread; Wait from one waiting thread at a time (the engine's). Never
// fails: the waits of the glue must not spin on a broken event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Bootstrapper {

class WakeEvent {
public:
    WakeEvent() = default;
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    void Signal() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            signalled_ = true;
        }
        wake_.notify_all();
    }

    // True when a signal was taken within `timeoutMs`; false on a time-out.
    bool Wait(uint32_t timeoutMs) {
        std::unique_lock<std::mutex> hold(mutex_);
        if (!wake_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                            [this] { return signalled_; })) {
            return false;
        }
        signalled_ = false;
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool signalled_ = false;  // under mutex_
};

}  // namespace Bootstrapper
