// Wall-clock instants, monotonic clocks and calendar conversions.
//
// A Timestamp is a signed count of nanoseconds since 2000-01-01 00:00:00 UTC; it covers the
// years 1707 to 2292. Conversions that would leave that range saturate to the smallest or
// largest int64 value. Nothing here fails, throws or sets the last error.
//
// Clocks: every reading is one tick-counter read and one multiplication by factors sampled
// once, on the first clock call of the process (under a once-flag, so any thread may make it).
// The wall clock advances with the monotonic counter from that sample and does not see later
// changes of the system clock until ResetClock(), which must not race with other readers (call
// it while only one thread reads the clocks).
#pragma once

#include <cstdint>

namespace Corvalen::Time {

using Timestamp = int64_t;

inline constexpr int64_t kNanosecondsPerSecond = 1000000000;
// Seconds from 1970-01-01 to 2000-01-01.
inline constexpr int64_t kUnixEpochOffsetSeconds = 946684800;

// Broken-down UTC time.
struct CalendarTime {
    int32_t year;         // full year, e.g. 2016
    int32_t month;        // 1-12
    int32_t day;          // 1-31
    int32_t hour;         // 0-23
    int32_t minute;       // 0-59
    int32_t second;       // 0-60
    int32_t nanoseconds;  // 0-999,999,999
    int32_t weekday;      // 0 = Sunday to 6
    int32_t day_of_year;  // 0-365
};

// Wall time now.
Timestamp GetTime();
// Monotonic time since boot, truncated to whole units.
uint64_t GetSeconds();
uint64_t GetMilliseconds();
uint64_t GetMicroseconds();
uint64_t GetNanoseconds();
// The raw tick counter; does not sample the clock factors.
uint64_t GetTicks();
uint64_t GetTicksPerSecond();
uint64_t TicksToNanoseconds(uint64_t ticks);
// Samples the clock base again (see the thread rule above).
void ResetClock();

// Breaks `time` down in UTC.
void ToCalendar(Timestamp time, CalendarTime& calendar);
// The instant of the calendar fields (weekday and day of year ignored); fields out of range are
// normalised as by timegm (month 13 is January of the next year, day 0 the last of the month
// before, and so on).
Timestamp FromCalendar(const CalendarTime& calendar);
bool CalendarEquals(const CalendarTime& a, const CalendarTime& b);
// The current UTC hour and minute placed on 2000-01-01 (seconds dropped).
Timestamp GetTimeOfDay();

// Windows file time: 100-ns units since 1601-01-01 UTC.
int64_t ToFileTime(Timestamp time);
Timestamp FromFileTime(uint64_t file_time);
// Unix seconds, rounded towards minus infinity.
int64_t ToUnixTime(Timestamp time);
Timestamp FromUnixTime(int64_t seconds);

// Shift by the local zone's offset from UTC in force now (whatever instant is converted), so
// that ToCalendar of the result gives local fields. Re-reads the zone (TZ) on every call.
Timestamp ToLocalTime(Timestamp time);
Timestamp FromLocalTime(Timestamp time);

}  // namespace Corvalen::Time
