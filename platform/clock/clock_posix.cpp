// CLOCK_MONOTONIC, one tick a nanosecond.
#include <time.h>

#include "platform/clock/clock.h"

namespace Platform::Clock {

uint64_t GetTicks() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

Timebase GetTimebase() {
    return Timebase{1, 1};
}

}  // namespace Platform::Clock
