// CLOCK_MONOTONIC, one tick a nanosecond.
#include <time.h>

#include <atomic>

#include "platform/clock/clock.h"

namespace Platform::Clock {
namespace {

std::atomic<uint64_t (*)()> g_source{nullptr};

}  // namespace

uint64_t GetTicks() {
    // Loaded once into a local, so the pointer tested is the pointer called.
    if (uint64_t(*source)() = g_source.load(std::memory_order_acquire))
        return source();
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 3 s and 5 ns give 3000000005. The cast comes before the multiplication to keep it in 64
    // bits.
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

Timebase GetTimebase() {
    // Ticks are nanoseconds already.
    return Timebase{1, 1};
}

namespace testing {

void SetTicksSource(uint64_t (*source)()) {
    g_source.store(source, std::memory_order_release);
}

}  // namespace testing

}  // namespace Platform::Clock
