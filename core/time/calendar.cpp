/*
 * Converts nanosecond timestamps counted from 2000-01-01 UTC to and from calendar fields, Unix
 * seconds, 100-ns file times and local time. Calendar input becomes Unix seconds by integer
 * arithmetic and then a timestamp; the way back floors to Unix seconds and lets gmtime_r split
 * them. Flooring keeps instants before 2000 in the right second, and results beyond the int64
 * range are clamped to its ends. Local shifts depend on the process-wide zone, which is reloaded
 * before each one.
 */
#include <time.h>

#include <climits>

#include "core/time/civil.h"
#include "core/time/time.h"

namespace Corvalen::Time {
namespace {

constexpr int64_t kFileTimeAt2000 = 125911584000000000;  // 100-ns units, 1601 to 2000
// The file times of INT64_MIN and INT64_MAX nanoseconds, each rounded down to a whole 100-ns unit.
constexpr uint64_t kFileTimeLowest = 33677863631452241;
constexpr uint64_t kFileTimeHighest = 218145304368547758;
// Outermost whole seconds that fit a timestamp: 946684800 - 9223372036 and 946684800 + 9223372036.
constexpr int64_t kUnixLowest = -8276687236;
constexpr int64_t kUnixHighest = 10170056836;

int64_t FloorDiv(int64_t value, int64_t divisor) {
    const int64_t quotient = value / divisor;
    // Division truncates toward zero, so a negative inexact quotient goes one lower: -1 /
    // 1000000000 gives 0, then -1. Correct for positive divisors only.
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

// For a positive divisor; never overflows, unlike value - FloorDiv(value, divisor) * divisor.
int64_t FloorMod(int64_t value, int64_t divisor) {
    const int64_t remainder = value % divisor;
    return remainder < 0 ? remainder + divisor : remainder;
}

// Days from 1970-01-01 to the first of month `month` (1-12) of `year`, proleptic Gregorian.
int64_t DaysFromCivil(int64_t year, int64_t month) {
    // Years start in March here, so a leap day comes last and (153 * m + 2) / 5 yields the days
    // before month m: 0, 31, 61. January 1970 counts as year 1969: era 4, day_of_era 135080, and
    // 584388 + 135080 - 719468 = 0.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = FloorDiv(year, 400);
    const int64_t year_of_era = year - era * 400;
    const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

void BreakDown(int64_t unix_seconds, struct tm& fields) {
    const time_t seconds = static_cast<time_t>(unix_seconds);
    fields = tm{};
    gmtime_r(&seconds, &fields);
}

}  // namespace

namespace Detail {

int64_t FieldsToUnixSeconds(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                            int64_t second) {
    const int64_t month0 = month - 1;
    // Months carry into the year: month 0 of 2015 gives -1 and 11, December 2014. The smaller
    // fields need no carry because they are simply summed.
    const int64_t days =
        DaysFromCivil(year + FloorDiv(month0, 12), FloorMod(month0, 12) + 1) + (day - 1);
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

Timestamp UnixSecondsToTimestamp(int64_t unix_seconds, int64_t nanoseconds) {
    // 128 bits: the seconds alone may overflow where the nanoseconds bring the sum back.
    const __int128 value =
        static_cast<__int128>(unix_seconds - kUnixEpochOffsetSeconds) * kNanosecondsPerSecond +
        nanoseconds;
    if (value > INT64_MAX) {
        return INT64_MAX;
    }
    if (value < INT64_MIN) {
        return INT64_MIN;
    }
    return static_cast<Timestamp>(value);
}

int64_t TimestampToUnixSeconds(Timestamp time) {
    return FloorDiv(time, kNanosecondsPerSecond) + kUnixEpochOffsetSeconds;
}

int64_t LocalOffsetSecondsAt(int64_t unix_seconds) {
    const time_t seconds = static_cast<time_t>(unix_seconds);
    struct tm local {};
    struct tm utc {};
    if (localtime_r(&seconds, &local) == nullptr || gmtime_r(&seconds, &utc) == nullptr) {
        return 0;
    }
    // Both readings use the same arithmetic, so the difference stays right when local time and UTC
    // fall on different days or years.
    auto reading = [](const struct tm& f) {
        return FieldsToUnixSeconds(int64_t{f.tm_year} + 1900, int64_t{f.tm_mon} + 1, f.tm_mday,
                                   f.tm_hour, f.tm_min, f.tm_sec);
    };
    return reading(local) - reading(utc);
}

}  // namespace Detail

void ToCalendar(Timestamp time, CalendarTime& calendar) {
    struct tm fields {};
    BreakDown(Detail::TimestampToUnixSeconds(time), fields);
    calendar.year = fields.tm_year + 1900;
    calendar.month = fields.tm_mon + 1;
    calendar.day = fields.tm_mday;
    calendar.hour = fields.tm_hour;
    calendar.minute = fields.tm_min;
    calendar.second = fields.tm_sec;
    // Floored like the seconds, so it stays within 0 to 999999999: time -1 gives 999999999.
    calendar.nanoseconds = static_cast<int32_t>(FloorMod(time, kNanosecondsPerSecond));
    calendar.weekday = fields.tm_wday;
    calendar.day_of_year = fields.tm_yday;
}

// The weekday and day_of_year fields are ignored; nanoseconds may be negative or exceed a second.
Timestamp FromCalendar(const CalendarTime& calendar) {
    const int64_t seconds =
        Detail::FieldsToUnixSeconds(calendar.year, calendar.month, calendar.day, calendar.hour,
                                    calendar.minute, calendar.second);
    return Detail::UnixSecondsToTimestamp(seconds, calendar.nanoseconds);
}

bool CalendarEquals(const CalendarTime& a, const CalendarTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second && a.nanoseconds == b.nanoseconds &&
           a.weekday == b.weekday && a.day_of_year == b.day_of_year;
}

Timestamp GetTimeOfDay() {
    CalendarTime now{};
    ToCalendar(GetTime(), now);
    // Dropping the seconds turns 09:04:07 UTC into 32640 s, which as a timestamp reads 09:04 on
    // 2000-01-01.
    return (int64_t{now.hour} * 3600 + int64_t{now.minute} * 60) * kNanosecondsPerSecond;
}

int64_t ToFileTime(Timestamp time) {
    return FloorDiv(time, 100) + kFileTimeAt2000;
}

Timestamp FromFileTime(uint64_t file_time) {
    // The bound itself saturates too, since its unit starts at -9223372036854775900, below
    // INT64_MIN.
    if (file_time <= kFileTimeLowest) {
        return INT64_MIN;
    }
    if (file_time > kFileTimeHighest) {
        return INT64_MAX;
    }
    // Subtract first: file_time * 100 alone would leave the int64 range.
    return (static_cast<int64_t>(file_time) - kFileTimeAt2000) * 100;
}

int64_t ToUnixTime(Timestamp time) {
    return Detail::TimestampToUnixSeconds(time);
}

Timestamp FromUnixTime(int64_t seconds) {
    // Must precede the subtraction, which would overflow near INT64_MIN.
    if (seconds < kUnixLowest) {
        return INT64_MIN;
    }
    if (seconds > kUnixHighest) {
        return INT64_MAX;
    }
    return (seconds - kUnixEpochOffsetSeconds) * kNanosecondsPerSecond;
}

namespace {

Timestamp ShiftSaturated(Timestamp time, int64_t offset_nanoseconds) {
    Timestamp result = 0;
    if (__builtin_add_overflow(time, offset_nanoseconds, &result)) {
        // A sum overflows only when both operands share a sign, so the offset's sign tells which
        // end was passed.
        return offset_nanoseconds < 0 ? INT64_MIN : INT64_MAX;
    }
    return result;
}

int64_t CurrentLocalOffsetNanoseconds() {
    tzset();  // localtime_r need not notice a changed TZ by itself
    return Detail::LocalOffsetSecondsAt(static_cast<int64_t>(::time(nullptr))) *
           kNanosecondsPerSecond;
}

}  // namespace

// Applies the offset in force now, not the one at `time`, so a summer timestamp converted in
// winter gets the winter offset.
Timestamp ToLocalTime(Timestamp time) {
    return ShiftSaturated(time, CurrentLocalOffsetNanoseconds());
}

Timestamp FromLocalTime(Timestamp time) {
    return ShiftSaturated(time, -CurrentLocalOffsetNanoseconds());
}

}  // namespace Corvalen::Time
