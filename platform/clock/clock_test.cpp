/*
 * Checks that an installed tick source replaces the counter and that clearing it brings the
 * counter back.
 */
#include "platform/clock/clock.h"

#include <gtest/gtest.h>

namespace Platform::Clock {
namespace {

uint64_t FixedTicks() {
    return 42;
}

TEST(ClockTest, TicksSourceSeamReplacesTheCounterUntilCleared) {
    // A real tick, taken before the source is replaced.
    const uint64_t before = GetTicks();
    testing::SetTicksSource(&FixedTicks);
    EXPECT_EQ(GetTicks(), 42u);
    testing::SetTicksSource(nullptr);
    EXPECT_GE(GetTicks(), before) << "the counter again, which never goes back";
}

}  // namespace
}  // namespace Platform::Clock
