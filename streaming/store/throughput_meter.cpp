/*
 * Keeps a running total of written bytes and two counters, and derives a rate from timestamped
 * totals in a fixed ring. AddWrittenAt and AddCounterAt change state under mutex_, let TakeReport
 * copy what the callback needs, and send that copy once the lock is released. RateLocked takes no
 * lock, so its callers must hold mutex_. Times are 32-bit milliseconds compared by unsigned
 * subtraction, which stays right across a wrap of the clock.
 */
#include "streaming/store/throughput_meter.h"

#include <atomic>

#include "core/time/time.h"

namespace Corvalen::Storage {
namespace {

std::atomic<bool> g_holdBack{true};

int32_t Next(int32_t k) {
    return k == kThroughputSamples - 1 ? 0 : k + 1;
}

int32_t Previous(int32_t k) {
    return k == 0 ? kThroughputSamples - 1 : k - 1;
}

}  // namespace

ThroughputMeter::ThroughputMeter() : startMs_(Now()) {}

uint32_t ThroughputMeter::Now() {
    return static_cast<uint32_t>(Time::GetMilliseconds());
}

void ThroughputMeter::SetHoldBack(bool holdBack) {
    g_holdBack.store(holdBack, std::memory_order_relaxed);
}

void ThroughputMeter::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = false;
    counterA_ = counterB_ = written_ = 0;
    for (Sample& sample : ring_)
        sample = Sample{};
    // The next sample goes to slot 1; a slot whose timeMs is 0 counts as unused, which is why the
    // ring is cleared too.
    newest_ = 0;
    startMs_ = Now();
}

void ThroughputMeter::MarkStartAt(uint32_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    startMs_ = nowMs;
}

void ThroughputMeter::SetEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = enabled;
}

void ThroughputMeter::SetCallback(ThroughputCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = callback;
}

void ThroughputMeter::AddSample(uint32_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    newest_ = Next(newest_);
    ring_[newest_] = Sample{written_, nowMs};
}

bool ThroughputMeter::ReportDue(uint32_t nowMs) const {
    if (!enabled_ || callback_ == nullptr)
        return false;
    // The bound is exclusive: 4999 ms after the start is held back, 5000 ms is not.
    return !(g_holdBack.load(std::memory_order_relaxed) && nowMs - startMs_ < kHoldBackMs);
}

void ThroughputMeter::AddWrittenAt(uint64_t count, uint32_t nowMs) {
    Pending report;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        written_ += count;
        // Bytes that come too soon for a sample still count in written_ and show up in the next
        // one stored.
        if (nowMs - ring_[newest_].timeMs <= kSampleSpacingMs)
            return;
        newest_ = Next(newest_);
        ring_[newest_] = Sample{written_, nowMs};
        report = TakeReport(nowMs);
    }
    // mutex_ is not recursive: a callback that calls Rate() would deadlock if it ran inside the
    // scope above.
    report.Send();
}

void ThroughputMeter::AddCounterAt(uint64_t* counter, uint64_t count, uint32_t nowMs) {
    Pending report;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        *counter += count;
        report = TakeReport(nowMs);
    }
    report.Send();
}

ThroughputMeter::Pending ThroughputMeter::TakeReport(uint32_t nowMs) const {
    if (!ReportDue(nowMs))
        return Pending{};
    return Pending{callback_, counterA_, counterB_, written_, RateLocked()};
}

uint32_t ThroughputMeter::Rate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return RateLocked();
}

uint64_t ThroughputMeter::written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

uint32_t ThroughputMeter::RateLocked() const {
    // Slots are overwritten in order, so the one after the newest is the oldest. Both ends then
    // skip unused slots until they meet.
    int32_t oldest = Next(newest_);
    int32_t last = Previous(newest_);
    while (oldest != last && ring_[oldest].timeMs == 0)
        oldest = Next(oldest);
    while (oldest != last && ring_[last].timeMs == 0)
        last = Previous(last);
    uint64_t bytes = ring_[last].written - ring_[oldest].written;
    uint32_t ms = ring_[last].timeMs - ring_[oldest].timeMs;
    // Started at 50000 with 0 bytes at 50000 and 4000000 at 51500, both ends meet on the first
    // sample; the second is measured from the start: 4000000 / 1500 = 2666, so 2666000.
    if (oldest == last) {
        // Fewer than two usable samples: the one after them, against the start.
        const int32_t j = Next(last);
        if (ring_[j].timeMs != 0) {
            bytes = ring_[j].written;
            ms = ring_[j].timeMs - startMs_;
        }
    }
    if (bytes == 0 || ms == 0)
        return 0;
    return static_cast<uint32_t>(bytes / ms) * 1000u;
}

ThroughputMeter& GetThroughputMeter() {
    static ThroughputMeter meter;
    return meter;
}

}  // namespace Corvalen::Storage
