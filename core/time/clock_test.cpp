/*
 * Checks the running clock against gettimeofday and its own coarser and finer readings. Since real
 * time passes between calls, the tests assert order and one-second tolerances instead of exact
 * values. The clock base is shared by the whole process, so a test may find it already sampled by
 * an earlier one.
 */
#include <sys/time.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/time/time.h"

namespace Corvalen::Time {
namespace {

// Built from literals, apart from the library's epoch constant, so that the two can disagree.
Timestamp WallNow() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return (static_cast<int64_t>(now.tv_sec) - 946684800) * 1000000000 + now.tv_usec * 1000;
}

TEST(ClockTest, WallTimeFollowsTheSystemClock) {
    const Timestamp before = WallNow();
    const Timestamp reading = GetTime();
    const Timestamp after = WallNow();
    // The clock base samples gettimeofday in microseconds; allow for that and a slow machine.
    EXPECT_GE(reading, before - 1000000000);
    EXPECT_LE(reading, after + 1000000000);
    // GetTime() has already used up the once-flag, so this takes the path that samples the base
    // again directly.
    ResetClock();
    EXPECT_LE(std::llabs(GetTime() - WallNow()), 1000000000);
}

TEST(ClockTest, MonotonicClocksAgreeAndNeverGoBack) {
    // Holds where one tick is one nanosecond, as the next check also assumes.
    EXPECT_EQ(GetTicksPerSecond(), 1000000000u);
    EXPECT_EQ(TicksToNanoseconds(123456789), 123456789u);
    // As a double, UINT64_MAX rounds up to 2^64, which must saturate.
    EXPECT_EQ(TicksToNanoseconds(UINT64_MAX), UINT64_MAX);

    uint64_t last_ns = 0, last_ms = 0;
    Timestamp last_time = GetTime();
    for (int i = 0; i < 1000; ++i) {
        const uint64_t ns = GetNanoseconds();
        const uint64_t us = GetMicroseconds();
        const uint64_t ms = GetMilliseconds();
        const uint64_t s = GetSeconds();
        const Timestamp time = GetTime();
        EXPECT_GE(ns, last_ns);
        EXPECT_GE(ms, last_ms);
        EXPECT_GE(time, last_time);
        // Read in order ns, us, ms, s: each coarser reading is at least the finer one scaled.
        EXPECT_GE(us, ns / 1000);
        EXPECT_GE(ms, ns / 1000000);
        EXPECT_GE(s, ns / 1000000000);
        // Allows a second's pause between the two reads.
        EXPECT_LE(us - ns / 1000, 1000000u);
        last_ns = ns;
        last_ms = ms;
        last_time = time;
    }
    const uint64_t ticks = GetTicks();
    EXPECT_LE(ticks, GetTicks());
    // The tick count was read earlier, so scaled it cannot exceed a later reading.
    EXPECT_LE(TicksToNanoseconds(ticks), GetNanoseconds());
}

TEST(ClockTest, TimeOfDayKeepsHourAndMinuteOnTheFirstDay) {
    const Timestamp day = GetTimeOfDay();
    EXPECT_GE(day, 0);
    EXPECT_LT(day, 86400 * 1000000000LL);
    // A whole number of minutes, since seconds are dropped.
    EXPECT_EQ(day % (60 * 1000000000LL), 0);
    CalendarTime now{};
    ToCalendar(GetTime(), now);
    CalendarTime fields{};
    ToCalendar(day, fields);
    EXPECT_EQ(fields.year, 2000);
    EXPECT_EQ(fields.day_of_year, 0);
    // Unless the minute turned between the two reads.
    EXPECT_TRUE((fields.hour == now.hour && fields.minute == now.minute) || (now.second == 0));
}

TEST(ClockTest, FirstUseFromManyThreadsAtOnce) {
    // The base is sampled once, whichever thread reads first.
    std::vector<std::thread> threads;
    // Sized up front, so each thread writes its own element and nothing reallocates.
    std::vector<Timestamp> readings(8);
    for (size_t i = 0; i < readings.size(); ++i) {
        threads.emplace_back([&readings, i] { readings[i] = GetTime(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (Timestamp reading : readings) {
        EXPECT_LE(std::llabs(reading - WallNow()), 1000000000);
    }
}

}  // namespace
}  // namespace Corvalen::Time
