// Agent::Policy: one scheduled request of the agent client: a message, its repeat interval and
// two flags (triggered: due at the next scan whatever the time; in flight: picked by a scan and
// being sent). Policies are filed in an Agent::PolicyHandler and sent by the "Policy Handler
// Thread" when they fall due.
//
// Times are microseconds of the monotonic clock; intervals are given in milliseconds and held in
// microseconds, never below kMinimumIntervalMs. kNeverMs is the interval that operations use for
// a policy that must never come due by time (about 49.7 days).
//
// Threads: the fields are guarded by the mutex of the handler the policy is filed in
// (PolicyHandler::GetMutex); every member below expects its caller to hold that mutex, or to be
// the only thread that knows the policy yet.
#pragma once

#include <cstdint>

#include "agent/manager/base_message.h"
#include "agent/manager/scoped.h"
#include "core/lock/ref_counted.h"

namespace Agent {

inline constexpr uint32_t kMinimumIntervalMs = 100;
inline constexpr uint32_t kNeverMs = 4294967295u;

// The clock of the scheduler: monotonic microseconds (Corvalen::Time::GetMicroseconds).
uint64_t PolicyNow();
// Test seam: replaces the clock (null restores the monotonic one). Set it while no policy thread
// runs.
using PolicyClock = uint64_t (*)();
void SetPolicyClockForTesting(PolicyClock clock);

class Policy : public Corvalen::Lock::RefCounted {
public:
    // Takes a reference of `message` (which may be null). Triggered, not in flight, last run now.
    explicit Policy(const Scoped<BaseMessage>& message, uint32_t intervalMs = kMinimumIntervalMs);
    ~Policy() override = default;

    // After a send: last run = now, both flags cleared, and the message's Reset.
    void MarkRun();
    // Moves last run back so that the interval has passed, and sets triggered. Waking the thread
    // is the caller's business.
    void MakeDue();
    // Whether the policy is due at `now`; sets in flight when it is. *waitMs: how long the
    // scheduler may wait for this policy (the interval while it is due or in flight, else the
    // time left).
    bool CheckDue(uint64_t now, uint32_t* waitMs);
    // True (nothing to do) while in flight or when the last run is at most `ms` old; otherwise
    // MakeDue and false, and the caller wakes the thread.
    bool TriggerIfStale(uint32_t ms);
    // Sets the interval (at least kMinimumIntervalMs); a shorter interval that has already passed
    // since the last run makes the policy due at once (when it is not in flight).
    void SetInterval(uint32_t ms);

    bool InFlight() const { return inFlight_; }
    bool Triggered() const { return triggered_; }
    uint64_t LastRun() const { return lastRun_; }
    uint64_t Interval() const { return interval_; }  // microseconds
    const Scoped<BaseMessage>& Message() const { return message_; }

private:
    friend class PolicyHandler;  // the scan reads and sets the fields inline

    bool inFlight_ = false;
    bool triggered_ = true;
    uint64_t lastRun_ = 0;   // microseconds
    uint64_t interval_ = 0;  // microseconds
    Scoped<BaseMessage> message_;
};

}  // namespace Agent
