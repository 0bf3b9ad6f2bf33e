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

}  // namespace Platform::Clock
