// A bounded wait for a condition that no event announces: a file another process writes, the
// state of a process, a value another thread sets without signalling. The condition is looked
// at every millisecond; prefer a wait on an event (EventRecorder, LoopbackPeer) where one
// exists.
//
// Threads: runs on the calling thread; `done` must be safe to call from it meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "agent/testing/event_recorder.h"

namespace Agent::Testing {

// True as soon as `done` holds; false when it still does not after `ms`.
inline bool WaitUntil(const std::function<bool()>& done, int ms = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace Agent::Testing
