/*
 * Keeps policies in a map and runs the scan-and-sleep cycle around them. CollectDuePolicies
 * gathers the due ones and stores the shortest wait, WaitForWakeUp sleeps for that long, and
 * MarkRun frees a policy for later scans once it was sent. Calls that can bring work forward
 * signal the event after unlocking, so the woken thread does not run straight into the held mutex.
 */
#include "agent/manager/policy_handler.h"

#include <algorithm>
#include <mutex>

#include "bootstrapper/log/log.h"
#include "core/thread/thread.h"

namespace Agent {
namespace {

// Without a working event the thread could not be woken; it then sleeps in slices this long so
// that it still notices new work and its stop within a bounded time.
constexpr uint32_t kFallbackSliceMs = 50;

}  // namespace

PolicyHandler::PolicyHandler() {
    wakeUpUsable_ = Corvalen::Lock::CreateEvent(&wakeUp_);
    if (!wakeUpUsable_) {
        OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_ERROR)
            << "Policy handler: the wake-up event could not be created";
    }
}

PolicyHandler::~PolicyHandler() {
    {
        std::lock_guard<Corvalen::Lock::Mutex> hold(mutex_);
        policies_.clear();
    }
    Corvalen::Lock::DestroyEvent(&wakeUp_);
}

void PolicyHandler::AddPolicy(const RequestKey& key, const Scoped<Policy>& policy) {
    {
        std::lock_guard<Corvalen::Lock::Mutex> hold(mutex_);
        policies_[key] = policy;
    }
    Wake();
}

Scoped<Policy> PolicyHandler::FindPolicy(const RequestKey& key) {
    std::lock_guard<Corvalen::Lock::Mutex> hold(mutex_);
    // operator[] inserts a null entry for an unknown key, so even a lookup changes the map and
    // needs the mutex.
    return policies_[key];
}

void PolicyHandler::RemovePolicy(const RequestKey& key) {
    // Declared before the lock guard because locals are destroyed in reverse order: the mutex is
    // unlocked first.
    Scoped<Policy> released;  // dropped after the unlock, with the message it may hold
    std::lock_guard<Corvalen::Lock::Mutex> hold(mutex_);
    auto it = policies_.find(key);
    if (it == policies_.end())
        return;
    released = std::move(it->second);
    policies_.erase(it);
}

void PolicyHandler::RemoveAll() {
    std::map<RequestKey, Scoped<Policy>> released;  // dropped after the unlock
    std::lock_guard<Corvalen::Lock::Mutex> hold(mutex_);
    released.swap(policies_);
}

void PolicyHandler::SetInterval(const RequestKey& key, uint32_t ms) {
    bool wake = false;
    {
        std::lock_guard<Corvalen::Lock::Mutex> hold(mutex_);
        // Locks the mutex a second time on this thread, which works only because it is recursive.
        Scoped<Policy> policy = FindPolicy(key);
        if (!policy)
            return;
        policy->SetInterval(ms);
        // Compares with the last scan's wait: 300 ms against 5000 ms wakes the thread, while 5000
        // against 200 lets it sleep on.
        wake = std::max(ms, kMinimumIntervalMs) < wait_;
    }
    if (wake)
        Wake();
}

void PolicyHandler::TriggerNow(const RequestKey& key) {
    {
        std::lock_guard<Corvalen::Lock::Mutex> hold(mutex_);
        Scoped<Policy> policy = FindPolicy(key);
        if (!policy)
            return;
        policy->MakeDue();
    }
    Wake();
}

void PolicyHandler::MarkRun(const Scoped<Policy>& policy) {
    std::lock_guard<Corvalen::Lock::Mutex> hold(mutex_);
    // Works on the policy that was sent, not on a key, so it stays correct if the map entry was
    // replaced or removed meanwhile.
    policy->MarkRun();
}

void PolicyHandler::Wake() {
    if (wakeUpUsable_)
        Corvalen::Lock::SignalEvent(&wakeUp_);
}

void PolicyHandler::CollectDuePolicies(std::vector<Scoped<Policy>>* out) {
    std::lock_guard<Corvalen::Lock::Mutex> hold(mutex_);
    scans_.fetch_add(1, std::memory_order_relaxed);
    uint32_t wait = kNeverMs;
    const uint64_t now = PolicyNow();
    for (auto& [key, policy] : policies_) {
        if (!policy)
            continue;
        uint32_t policyWait = 0;
        if (policy->CheckDue(now, &policyWait))
            out->push_back(policy);
        // Policies in flight or just picked count with their full interval, so a 300 ms one caps
        // the sleep at 300 ms.
        wait = std::min(wait, policyWait);
    }
    wait_ = wait;
}

bool PolicyHandler::WaitForWakeUp() {
    const uint32_t wait = GetWait();
    if (!wakeUpUsable_) {
        Corvalen::Thread::Sleep(std::min(wait, kFallbackSliceMs));
        return false;
    }
    return Corvalen::Lock::TimedSemaphoreWait(wait, &wakeUp_) != nullptr;
}

uint32_t PolicyHandler::GetWait() const {
    std::lock_guard<Corvalen::Lock::Mutex> hold(mutex_);
    return wait_;
}

}  // namespace Agent
