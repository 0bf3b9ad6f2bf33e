// Bootstrapper::ProgressRecord: what the agent has reported about one target (the agent's own
// update, or the desktop application's product) since the record was last reset, and the event
// that tells the engine's waits that something changed.
//
// Threads: the agent client's callbacks (the "Policy Handler Thread", and the engine's thread
// during the agent start) change the record through Change, which signals the event; the
// engine's thread resets, reads and waits. The fields are guarded by one lock and handed out as
// a copy, so a details map is never read while it is written. The event is binary: several
// changes before a wait wake it once, which is why a waiter reads the whole record again.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include "bootstrapper/agent/wake_event.h"
#include "bootstrapper/errors/bootstrapper_exception.h"

namespace Bootstrapper {

class ProgressRecord {
public:
    struct Fields {
        int32_t code = 0;       // agent error code of the last error reported; 0 = none
        ErrorDetails details;   // the details of that error
        int32_t result = 0;     // the last register result code
        bool finished = false;  // the launch became active, or the registration ended
        bool complete = false;  // the install, update or repair completed
    };

    ProgressRecord() = default;
    ProgressRecord(const ProgressRecord&) = delete;
    ProgressRecord& operator=(const ProgressRecord&) = delete;

    // Applies `change` to the fields under the lock, then signals the event.
    template <typename Edit>
    void Change(Edit&& change) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            std::forward<Edit>(change)(fields_);
        }
        event_.Signal();
    }
    // When the record holds `code`: clears it, signals the event and returns true; otherwise
    // nothing happens.
    bool ClearCode(int32_t code) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (fields_.code != code)
                return false;
            fields_.code = 0;
        }
        event_.Signal();
        return true;
    }
    // Signals the event without changing anything.
    void Signal() { event_.Signal(); }

    // Every field back to zero or empty; the event is left as it is.
    void Reset() {
        std::lock_guard<std::mutex> hold(mutex_);
        fields_ = Fields{};
    }

    Fields Read() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return fields_;
    }
    int32_t Code() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return fields_.code;
    }

    // Engine thread. True when the event was taken within `timeoutMs`.
    bool Wait(uint32_t timeoutMs) { return event_.Wait(timeoutMs); }

private:
    mutable std::mutex mutex_;
    Fields fields_;  // under mutex_
    WakeEvent event_;
};

}  // namespace Bootstrapper
