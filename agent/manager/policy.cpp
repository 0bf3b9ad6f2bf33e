/*
 * Decides when a repeating request is due. A policy starts triggered, CheckDue hands it out once
 * and marks it in flight, and MarkRun must follow the send before it can be picked again.
 * TriggerIfStale and SetInterval bring a run forward through MakeDue.
 */
#include "agent/manager/policy.h"

#include <algorithm>
#include <atomic>

#include "core/time/time.h"

namespace Agent {
namespace {

std::atomic<PolicyClock> g_clock{nullptr};

uint64_t IntervalMicroseconds(uint32_t ms) {
    return static_cast<uint64_t>(std::max(ms, kMinimumIntervalMs)) * 1000u;
}

}  // namespace

uint64_t PolicyNow() {
    const PolicyClock clock = g_clock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : Corvalen::Time::GetMicroseconds();
}

void SetPolicyClockForTesting(PolicyClock clock) {
    g_clock.store(clock, std::memory_order_release);
}

Policy::Policy(const Scoped<BaseMessage>& message, uint32_t intervalMs)
    : lastRun_(PolicyNow()), interval_(IntervalMicroseconds(intervalMs)), message_(message) {}

void Policy::MarkRun() {
    lastRun_ = PolicyNow();
    inFlight_ = false;
    triggered_ = false;
    if (message_)
        message_->Reset();
}

void Policy::MakeDue() {
    const uint64_t now = PolicyNow();
    // Clamped at 0 because the unsigned subtraction would wrap: at 300 us with a 1,000,000 us
    // interval, last run becomes 0 and the trigger alone makes the policy due.
    lastRun_ = now < interval_ ? 0 : std::min(now - interval_, lastRun_);
    triggered_ = true;
}

bool Policy::CheckDue(uint64_t now, uint32_t* waitMs) {
    *waitMs = static_cast<uint32_t>(interval_ / 1000u);
    if (inFlight_)
        return false;
    if (!triggered_ && !(now - lastRun_ > interval_)) {
        *waitMs = static_cast<uint32_t>((interval_ + lastRun_ - now) / 1000u);
        return false;
    }
    inFlight_ = true;
    return true;
}

bool Policy::TriggerIfStale(uint32_t ms) {
    if (inFlight_ || PolicyNow() - lastRun_ <= static_cast<uint64_t>(ms) * 1000u)
        return true;
    MakeDue();
    return false;
}

void Policy::SetInterval(uint32_t ms) {
    const uint64_t interval = IntervalMicroseconds(ms);
    // Runs before interval_ changes, so MakeDue moves last run back by the old, longer interval.
    if (interval < interval_ && !inFlight_ && PolicyNow() - lastRun_ > interval)
        MakeDue();
    interval_ = interval;
}

}  // namespace Agent
