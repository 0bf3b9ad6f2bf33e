// The platform's monotonic tick counter and its timebase.
//
// Ticks count from an arbitrary fixed point (boot) and never go back; the timebase turns them
// into nanoseconds: nanoseconds = ticks * numer / denom. Safe on any thread; never fails.
#pragma once

#include <cstdint>

namespace Platform::Clock {

struct Timebase {
    uint32_t numer;
    uint32_t denom;
};

uint64_t GetTicks();
Timebase GetTimebase();

namespace testing {
// Test seam: GetTicks returns what `source` returns (nanosecond ticks) instead of the counter;
// null restores the counter. Tests move time with it instead of waiting. Set it while no other
// thread reads the clock; the source itself may be called from any thread.
void SetTicksSource(uint64_t (*source)());
}  // namespace testing

}  // namespace Platform::Clock
