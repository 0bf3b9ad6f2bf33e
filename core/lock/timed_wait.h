// Deadlines for the timed waits of this folder (not part of its interface).
#pragma once

#include <time.h>

#include <cstdint>

namespace Corvalen::Lock {

// CLOCK_MONOTONIC now plus `milliseconds`.
inline timespec MonotonicDeadline(uint32_t milliseconds) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t nanoseconds = now.tv_nsec + static_cast<int64_t>(milliseconds % 1000) * 1000000;
    timespec deadline;
    deadline.tv_sec = now.tv_sec + milliseconds / 1000 + nanoseconds / 1000000000;
    deadline.tv_nsec = nanoseconds % 1000000000;
    return deadline;
}

}  // namespace Corvalen::Lock
