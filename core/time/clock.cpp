// The clock base is sampled once under a once-flag; its fields are relaxed atomics only so
// that ResetClock() is not undefined behaviour when it does race with a reader (a reader may
// then mix old and new factors for one reading).
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/time/time.h"
#include "platform/clock/clock.h"

namespace Corvalen::Time {
namespace {

struct ClockBase {
    std::atomic<uint64_t> base_ticks{0};
    std::atomic<int64_t> base_wall{0};
    std::atomic<double> ns_per_tick{0};
    std::atomic<double> us_per_tick{0};
    std::atomic<double> ms_per_tick{0};
    std::atomic<double> s_per_tick{0};
    std::atomic<uint64_t> ticks_per_second{0};
};

ClockBase g_base;
std::once_flag g_base_once;

constexpr auto kRelaxed = std::memory_order_relaxed;

void SampleBase() {
    const uint64_t ticks = Platform::Clock::GetTicks();
    timeval wall{};
    gettimeofday(&wall, nullptr);
    const Platform::Clock::Timebase timebase = Platform::Clock::GetTimebase();

    const double ns_per_tick =
        timebase.denom != 0 ? static_cast<double>(timebase.numer) / timebase.denom : 1.0;
    g_base.base_ticks.store(ticks, kRelaxed);
    g_base.base_wall.store(static_cast<int64_t>(wall.tv_sec) * kNanosecondsPerSecond +
                               static_cast<int64_t>(wall.tv_usec) * 1000 -
                               kUnixEpochOffsetSeconds * kNanosecondsPerSecond,
                           kRelaxed);
    g_base.ns_per_tick.store(ns_per_tick, kRelaxed);
    g_base.us_per_tick.store(0.001 * ns_per_tick, kRelaxed);
    g_base.ms_per_tick.store(0.000001 * ns_per_tick, kRelaxed);
    g_base.s_per_tick.store(0.000000001 * ns_per_tick, kRelaxed);
    g_base.ticks_per_second.store(static_cast<uint64_t>(1000000000.0 / ns_per_tick), kRelaxed);
}

void EnsureBase() {
    std::call_once(g_base_once, SampleBase);
}

// Truncates to an integer; a product beyond the uint64 range (only from a caller's huge tick
// count) saturates instead of being undefined.
uint64_t ToUnsigned(double value) {
    constexpr double kTwoTo64 = 18446744073709551616.0;
    if (value >= kTwoTo64) {
        return UINT64_MAX;
    }
    return value > 0 ? static_cast<uint64_t>(value) : 0;
}

uint64_t Scale(uint64_t ticks, const std::atomic<double>& factor) {
    EnsureBase();
    return ToUnsigned(static_cast<double>(ticks) * factor.load(kRelaxed));
}

}  // namespace

uint64_t GetTicks() {
    return Platform::Clock::GetTicks();
}

Timestamp GetTime() {
    EnsureBase();
    const uint64_t now = Platform::Clock::GetTicks();
    const uint64_t base = g_base.base_ticks.load(kRelaxed);
    // Only a racing ResetClock() can put the base after `now`.
    const uint64_t elapsed = now > base ? now - base : 0;
    return g_base.base_wall.load(kRelaxed) +
           static_cast<int64_t>(
               ToUnsigned(static_cast<double>(elapsed) * g_base.ns_per_tick.load(kRelaxed)));
}

uint64_t GetSeconds() {
    return Scale(Platform::Clock::GetTicks(), g_base.s_per_tick);
}

uint64_t GetMilliseconds() {
    return Scale(Platform::Clock::GetTicks(), g_base.ms_per_tick);
}

uint64_t GetMicroseconds() {
    return Scale(Platform::Clock::GetTicks(), g_base.us_per_tick);
}

uint64_t GetNanoseconds() {
    return Scale(Platform::Clock::GetTicks(), g_base.ns_per_tick);
}

uint64_t GetTicksPerSecond() {
    EnsureBase();
    return g_base.ticks_per_second.load(kRelaxed);
}

uint64_t TicksToNanoseconds(uint64_t ticks) {
    return Scale(ticks, g_base.ns_per_tick);
}

void ResetClock() {
    bool sampled = false;
    std::call_once(g_base_once, [&sampled] {
        SampleBase();
        sampled = true;
    });
    if (!sampled) {
        SampleBase();
    }
}

}  // namespace Corvalen::Time
