// Agent::PolicyHandler: the scheduler of the agent client. It files policies under their request
// keys, picks the ones that are due for the "Policy Handler Thread", and holds the wake-up event
// on which that thread sleeps until the next policy falls due or somebody signals it.
//
// Sending something now is expressed by making its policy due (TriggerNow) and waking the thread;
// several signals before the thread waits again count as one.
//
// Looking a key up (FindPolicy, SetInterval, TriggerNow) files an empty entry for a key that was
// never filed; scans skip such entries.
//
// Threads: AddPolicy, FindPolicy, RemovePolicy, RemoveAll, SetInterval, TriggerNow, Wake and
// MarkRun may be called from any thread; CollectDuePolicies and WaitForWakeUp only by the policy
// thread. The map, the wait and every field of a filed policy are guarded by one recursive mutex
// (GetMutex), which is never held while a message is sent. Lock order: a game resource's mutex
// before this one.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "agent/connection/request_key.h"
#include "agent/manager/policy.h"
#include "agent/manager/scoped.h"
#include "core/lock/event.h"
#include "core/lock/mutex.h"
#include "core/lock/ref_counted.h"

namespace Agent {

class PolicyHandler : public Corvalen::Lock::RefCounted {
public:
    PolicyHandler();
    ~PolicyHandler() override;  // releases every policy, then the event

    // Files `policy` under `key` (replacing and releasing a different one) and wakes the thread.
    void AddPolicy(const RequestKey& key, const Scoped<Policy>& policy);
    // The policy filed under `key`, or null.
    Scoped<Policy> FindPolicy(const RequestKey& key);
    void RemovePolicy(const RequestKey& key);
    // Releases every policy and empties the map. The policies (and their messages, with what
    // those hold) are dropped after the mutex is unlocked, so a destructor they run may call
    // back into the handler. The manager calls it when it stops: a message's product resource
    // or operation holds this handler, so the handler must let go first.
    void RemoveAll();
    // Sets the interval of the policy under `key` (Policy::SetInterval); wakes the thread when the
    // new interval is shorter than its current wait. Nothing when no policy is filed.
    void SetInterval(const RequestKey& key, uint32_t ms);
    // Makes the policy under `key` due and wakes the thread; nothing when no policy is filed. A
    // trigger given while the policy is being sent is cleared by the MarkRun after that send.
    void TriggerNow(const RequestKey& key);
    // Policy::MarkRun under the mutex.
    void MarkRun(const Scoped<Policy>& policy);
    // Signals the wake-up event.
    void Wake();

    // Appends every due policy, in key order, marking each in flight, and computes the wait until
    // the next one falls due (kNeverMs when none will by time).
    void CollectDuePolicies(std::vector<Scoped<Policy>>* out);
    // Sleeps on the wake-up event for at most the wait of the last scan; true when signalled.
    bool WaitForWakeUp();

    uint32_t GetWait() const;
    Corvalen::Lock::Mutex& GetMutex() { return mutex_; }
    // How many scans have run: a measure of how often the thread passed.
    uint64_t ScanCount() const { return scans_.load(std::memory_order_relaxed); }

private:
    mutable Corvalen::Lock::Mutex mutex_;  // guards wait_, policies_ and the filed policies
    uint32_t wait_ = kMinimumIntervalMs;   // milliseconds; kNeverMs: nothing due by time
    std::map<RequestKey, Scoped<Policy>> policies_;  // entries may hold null
    Corvalen::Lock::Event wakeUp_;
    bool wakeUpUsable_ = false;  // the event was created; else waits sleep in short slices
    std::atomic<uint64_t> scans_{0};
};

}  // namespace Agent
