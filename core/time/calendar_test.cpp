/*
 * Checks the calendar, Unix, file-time and local-time conversions against fixed tables, timegm and
 * the ends of the int64 range. Expected timestamps mostly come from At(), which repeats the epoch
 * arithmetic with literal numbers so that a wrong constant in the tested code cannot cancel itself
 * out. The zone tests share a fixture that swaps TZ and reloads it, because the offset depends on
 * process-wide state that must be put back afterwards.
 */
#include <time.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/time/civil.h"
#include "core/time/time.h"
#include "testing/scoped_env.h"

namespace Corvalen::Time {
namespace {

// The timestamp of a Unix instant, computed independently of the code under test.
constexpr Timestamp At(int64_t unix_seconds, int64_t nanoseconds = 0) {
    // 946684800 is 2000-01-01 in Unix seconds. The nanoseconds always count forward, so At(-1,
    // 500000000) is half a second before 1970, not one and a half.
    return (unix_seconds - 946684800) * 1000000000 + nanoseconds;
}

// Each row is used in both directions. The rows sit on the edges where such arithmetic tends to
// slip: negative instants, leap days, the 32-bit limits, and 2100, which is divisible by 100 but
// not by 400.
TEST(CalendarTest, TimestampsAndCalendarFieldsRoundTrip) {
    struct Case {
        const char* name;
        Timestamp time;
        CalendarTime fields;  // year, month, day, hour, minute, second, ns, weekday, yday
    };
    // Unix seconds, weekdays and days of year checked against an outside calendar.
    const Case cases[] = {
        {"the epoch", 0, {2000, 1, 1, 0, 0, 0, 0, 6, 0}},
        {"one ns before", -1, {1999, 12, 31, 23, 59, 59, 999999999, 5, 364}},
        {"leap day 2000", At(951825600), {2000, 2, 29, 12, 0, 0, 0, 2, 59}},
        {"2016", At(1457168647, 123456789), {2016, 3, 5, 9, 4, 7, 123456789, 6, 64}},
        {"1970", At(0), {1970, 1, 1, 0, 0, 0, 0, 4, 0}},
        {"1969 last second", At(-1), {1969, 12, 31, 23, 59, 59, 0, 3, 364}},
        {"1969 half second", At(-1, 500000000), {1969, 12, 31, 23, 59, 59, 500000000, 3, 364}},
        {"1994", At(784111777), {1994, 11, 6, 8, 49, 37, 0, 0, 309}},
        {"32-bit end", At(2147483647), {2038, 1, 19, 3, 14, 7, 0, 2, 18}},
        {"one past the 32-bit end", At(2147483648), {2038, 1, 19, 3, 14, 8, 0, 2, 18}},
        {"2040 leap day", At(2214172799, 999999999), {2040, 2, 29, 23, 59, 59, 999999999, 3, 59}},
        {"2068", At(3119417377), {2068, 11, 6, 8, 49, 37, 0, 2, 310}},
        {"2100 is no leap year", At(4107542400), {2100, 3, 1, 0, 0, 0, 0, 1, 59}},
        {"32-bit start", At(-2147483648LL), {1901, 12, 13, 20, 45, 52, 0, 5, 346}},
        {"1900", At(-2208988800LL), {1900, 1, 1, 0, 0, 0, 0, 1, 0}},
        {"2262", At(9223372036LL), {2262, 4, 11, 23, 47, 16, 0, 5, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalendarTime fields{};
        ToCalendar(c.time, fields);
        EXPECT_TRUE(CalendarEquals(fields, c.fields))
            << fields.year << "-" << fields.month << "-" << fields.day << " " << fields.hour << ":"
            << fields.minute << ":" << fields.second << "." << fields.nanoseconds << " wd"
            << fields.weekday << " yd" << fields.day_of_year;
        // Converts the table's fields rather than the ones just computed, so an error in
        // ToCalendar cannot hide one here.
        EXPECT_EQ(FromCalendar(c.fields), c.time);
    }
}

TEST(CalendarTest, FromCalendarNormalisesLikeTimegm) {
    struct Case {
        const char* name;
        CalendarTime fields;
    };
    // Out-of-range fields carry into the larger ones: month -1 of 1994 is November 1993, day 400
    // of 2016 is 3 February 2017, and second 60 on 31 December 2016 is midnight of the new year.
    const Case cases[] = {
        {"month 13", {2015, 13, 1, 0, 0, 0, 0, 0, 0}},
        {"month 0", {2015, 0, 1, 0, 0, 0, 0, 0, 0}},
        {"month -1 (an unknown HTTP month)", {1994, -1, 6, 8, 49, 37, 0, 0, 0}},
        {"day 0", {2016, 3, 0, 0, 0, 0, 0, 0, 0}},
        {"day 400", {2016, 1, 400, 0, 0, 0, 0, 0, 0}},
        {"second 60", {2016, 12, 31, 23, 59, 60, 0, 0, 0}},
        {"negative hour", {2016, 1, 1, -5, 0, 0, 0, 0, 0}},
        {"huge minutes", {2000, 1, 1, 0, 5000000, 0, 0, 0, 0}},
        {"weekday and day of year are ignored", {2050, 6, 15, 12, 30, 0, 0, 3, 200}},
        {"far after 2038", {2199, 7, 4, 1, 2, 3, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct tm fields {};
        // struct tm counts years from 1900 and months from 0, so month 13 goes in as 12 and month
        // 0 as -1.
        fields.tm_year = c.fields.year - 1900;
        fields.tm_mon = c.fields.month - 1;
        fields.tm_mday = c.fields.day;
        fields.tm_hour = c.fields.hour;
        fields.tm_min = c.fields.minute;
        fields.tm_sec = c.fields.second;
        // timegm reads the fields as UTC whatever TZ says, which makes it a fit reference here.
        const int64_t expected = timegm(&fields);
        EXPECT_EQ(FromCalendar(c.fields), At(expected));
    }
}

TEST(CalendarTest, FromCalendarSaturatesAndAddsNanoseconds) {
    // A negative nanosecond count borrows from the seconds: 1 s - 1 ns.
    EXPECT_EQ(FromCalendar({2000, 1, 1, 0, 0, 1, -1, 0, 0}), 999999999);
    EXPECT_EQ(FromCalendar({2300, 1, 1, 0, 0, 0, 0, 0, 0}), INT64_MAX);
    EXPECT_EQ(FromCalendar({1600, 1, 1, 0, 0, 0, 0, 0, 0}), INT64_MIN);
    // With every field at its 32-bit limit the seconds still fit in 64 bits, but their nanoseconds
    // do not, so the result must clamp instead of wrapping.
    EXPECT_EQ(FromCalendar({INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX,
                            INT32_MAX, 0, 0}),
              INT64_MAX);
    EXPECT_EQ(FromCalendar({INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN,
                            INT32_MIN, 0, 0}),
              INT64_MIN);
    // The last whole second before the top, plus nanoseconds that overflow.
    CalendarTime top{};
    ToCalendar(INT64_MAX, top);
    EXPECT_EQ(top.year, 2292);
    EXPECT_EQ(FromCalendar(top), INT64_MAX);
    // More than two seconds of nanoseconds on top of a second that has only 854775807 left.
    top.nanoseconds = INT32_MAX;
    EXPECT_EQ(FromCalendar(top), INT64_MAX);
    CalendarTime bottom{};
    ToCalendar(INT64_MIN, bottom);
    EXPECT_EQ(bottom.year, 1707);
    // The floored second starts at -9223372037000000000, below INT64_MIN; only adding its
    // 145224192 ns brings the sum back into range. Clamping before that addition would break the
    // next check on `bottom`.
    EXPECT_EQ(FromCalendar(bottom), INT64_MIN);
    // The bottom second with more nanoseconds is still in range.
    bottom.nanoseconds = 999999999;
    EXPECT_EQ(FromCalendar(bottom), INT64_MIN + (999999999 - 145224192));
}

TEST(CalendarTest, CalendarEqualsComparesEveryField) {
    const CalendarTime base{2016, 3, 5, 9, 4, 7, 1, 6, 64};
    EXPECT_TRUE(CalendarEquals(base, base));
    for (int field = 0; field < 9; ++field) {
        SCOPED_TRACE(field);
        // A fresh copy on each pass leaves just one field different, so a comparison that skips a
        // field fails under that field's index.
        CalendarTime other = base;
        (&other.year)[field] += 1;
        EXPECT_FALSE(CalendarEquals(base, other));
    }
}

TEST(UnixAndFileTimeTest, ConversionsRoundAndSaturate) {
    struct Case {
        const char* name;
        Timestamp time;
        int64_t unix_seconds;
        int64_t file_time;
    };
    // Rounding goes down, not toward zero: -1 ns belongs to second 946684799, and half a second
    // before 1970 is Unix second -1.
    const Case cases[] = {
        {"the epoch", 0, 946684800, 125911584000000000},
        {"one ns before rounds down", -1, 946684799, 125911583999999999},
        {"one ns after", 1, 946684800, 125911584000000000},
        {"1970", At(0), 0, 116444736000000000},
        {"1969, a half second", At(-1, 500000000), -1, 116444735995000000},
        {"after 2038", At(3119417377, 99), 3119417377, 116444736000000000 + 31194173770000000},
        {"the top", INT64_MAX, 10170056836, 218145304368547758},
        {"the bottom", INT64_MIN, -8276687237, 33677863631452241},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToUnixTime(c.time), c.unix_seconds);
        EXPECT_EQ(ToFileTime(c.time), c.file_time);
    }

    struct Back {
        const char* name;
        int64_t unix_seconds;
        Timestamp time;
    };
    // Second -8276687237 contains INT64_MIN, so ToUnixTime can return it, yet it begins below the
    // range and FromUnixTime clamps it.
    const Back unix_cases[] = {
        {"the epoch", 946684800, 0},
        {"1970", 0, At(0)},
        {"2068", 3119417377, At(3119417377)},
        {"highest kept", 10170056836, At(10170056836)},
        {"lowest kept", -8276687236, At(-8276687236)},
        {"above", 10170056837, INT64_MAX},
        {"below", -8276687237, INT64_MIN},
        {"far above", INT64_MAX, INT64_MAX},
        {"far below", INT64_MIN, INT64_MIN},
    };
    for (const Back& c : unix_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FromUnixTime(c.unix_seconds), c.time);
        // Clamped values have lost their original seconds, so only the others can make the round
        // trip.
        if (c.time != INT64_MAX && c.time != INT64_MIN) {
            EXPECT_EQ(ToUnixTime(FromUnixTime(c.unix_seconds)), c.unix_seconds);
        }
    }

    struct FromFile {
        const char* name;
        uint64_t file_time;
        Timestamp time;
    };
    // The lowest bound clamps while the next unit converts exactly: -92233720368547758 * 100 is
    // still above INT64_MIN. The top is unsigned, so "all ones" must not turn negative in the
    // cast.
    const FromFile file_cases[] = {
        {"zero", 0, INT64_MIN},
        {"lowest bound", 33677863631452241, INT64_MIN},
        {"just above it", 33677863631452242, -9223372036854775800},
        {"the epoch", 125911584000000000, 0},
        {"1970", 116444736000000000, At(0)},
        {"highest kept", 218145304368547758, 9223372036854775800},
        {"above", 218145304368547759, INT64_MAX},
        {"all ones", UINT64_MAX, INT64_MAX},
    };
    for (const FromFile& c : file_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FromFileTime(c.file_time), c.time);
    }
    // File time to timestamp loses nothing within range; the other direction drops up to 99 ns.
    EXPECT_EQ(ToFileTime(FromFileTime(130000000000000000)), 130000000000000000);
}

// Sets TZ for one test and puts the old value back.
class ZoneTest : public ::testing::Test {
protected:
    // TZ must be restored before tzset() runs, or the C library would keep the test's zone for
    // later tests.
    void TearDown() override {
        zone_.reset();
        tzset();
    }
    void UseZone(const char* zone) {
        zone_.reset();  // the value from before the test is the one put back at the end
        zone_.emplace("TZ", zone);
        // Needed because LocalOffsetSecondsAt does not reload the zone itself.
        tzset();
    }

private:
    std::optional<ostv::testing::ScopedEnv> zone_;
};

TEST_F(ZoneTest, LocalTimeShiftsByTheCurrentOffset) {
    // POSIX TZ strings count hours west of UTC as positive, so the sign looks reversed. A fixed
    // offset without daylight saving keeps the expected values valid on any day the test runs.
    UseZone("UTC-2");                           // two hours east
    const Timestamp new_year = At(1483228799);  // 2016-12-31 23:59:59 UTC
    EXPECT_EQ(ToLocalTime(new_year), new_year + 7200000000000);
    EXPECT_EQ(FromLocalTime(ToLocalTime(new_year)), new_year);
    CalendarTime local{};
    ToCalendar(ToLocalTime(new_year), local);
    // 23:59:59 plus two hours is 01:59:59 on 1 January 2017, so the shift crosses day, month and
    // year.
    EXPECT_EQ(local.year, 2017);
    EXPECT_EQ(local.hour, 1);

    UseZone("UTC+5");  // five hours west
    EXPECT_EQ(ToLocalTime(0), -18000000000000);
    EXPECT_EQ(FromLocalTime(0), 18000000000000);

    UseZone("UTC-2");
    // East of UTC, going to local time adds and coming back subtracts, so these two push past the
    // top and the bottom.
    EXPECT_EQ(ToLocalTime(INT64_MAX), INT64_MAX);
    EXPECT_EQ(FromLocalTime(INT64_MIN), INT64_MIN);
}

TEST_F(ZoneTest, OffsetIsRightAcrossTheTurnOfAYear) {
    struct Case {
        const char* name;
        const char* zone;
        int64_t unix_seconds;
        int64_t offset;
    };
    // In the first three rows the local date and the UTC date lie in different years: 23:30 UTC on
    // 31 December is 01:30 on 1 January two hours east. Subtracting only hours or days of the year
    // would go wrong there.
    const Case cases[] = {
        {"east, local already in the new year", "UTC-2", 1483227000, 7200},
        {"west, local still in the old year", "UTC+5", 1483232400, -18000},
        {"far east, noon of the last day", "UTC-14", 1483185600, 50400},
        {"utc", "UTC0", 1483228800, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseZone(c.zone);
        EXPECT_EQ(Detail::LocalOffsetSecondsAt(c.unix_seconds), c.offset);
    }
}

}  // namespace
}  // namespace Corvalen::Time
