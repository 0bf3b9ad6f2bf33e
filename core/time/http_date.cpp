/*
 * Converts between a Timestamp and the date text of HTTP headers. Formatting breaks the instant
 * into UTC fields and prints one fixed layout. Parsing works by position: the fourth character
 * selects a layout, a length check makes its offsets readable, and number and month readers then
 * run at those offsets. The weekday name and the punctuation between fields are not checked.
 */
#include "core/time/http_date.h"

#include <strings.h>
#include <time.h>

#include <cstring>

#include "core/format/printf.h"
#include "core/time/civil.h"

namespace Corvalen::Time {
namespace {

constexpr const char* kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Shortest texts each fixed-offset form can be read from: through the year of
// "Sun Nov  6 08:49:37 1994", through the seconds of "Sun, 06 Nov 1994 08:49:37".
constexpr size_t kAsctimeLength = 24;
// The seconds start at offset 17 + 6 = 23 and take two characters, hence 25; the zone may be
// absent.
constexpr size_t kRfc1123Length = 25;
// ", 06-Nov-94 08:49:37 GMT"
constexpr size_t kRfc850TailLength = 24;

// The decimal number at `text` as atoi reads it (leading blanks, a sign, digits), but stopping
// at the terminator and saturating, so hostile digit runs stay defined.
int64_t ReadNumber(const char* text) {
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        // Once value has ten digits, further ones are skipped but still consumed, so the largest
        // result is 9999999999, far inside int64_t.
        if (value < 1000000000) {
            value = value * 10 + (*text - '0');
        }
    }
    return negative ? -value : value;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int64_t ReadMonth(const char* text) {
    for (int i = 0; i < 12; ++i) {
        if (strncasecmp(text, kMonths[i], 3) == 0) {
            return i + 1;
        }
    }
    return -1;
}

}  // namespace

int FormatHttpDate(Timestamp time, char* dest, uint32_t size) {
    const time_t seconds = static_cast<time_t>(Detail::TimestampToUnixSeconds(time));
    // Zeroed so that the fields are defined even if gmtime_r fails; the range checks below keep
    // both table indexes valid.
    struct tm fields {};
    gmtime_r(&seconds, &fields);
    const int weekday = fields.tm_wday >= 0 && fields.tm_wday < 7 ? fields.tm_wday : 0;
    const int month = fields.tm_mon >= 0 && fields.tm_mon < 12 ? fields.tm_mon : 0;
    return String::SNPrintf(dest, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdays[weekday],
                            fields.tm_mday, kMonths[month], fields.tm_year + 1900, fields.tm_hour,
                            fields.tm_min, fields.tm_sec);
}

Timestamp ParseHttpDate(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    const size_t length = std::strlen(text);
    // Ensures that text[3], which selects the form, is a character of the text and not its
    // terminator.
    if (length < 4) {
        return 0;
    }
    size_t day_at = 0;
    size_t month_at = 0;
    size_t year_at = 0;
    size_t time_at = 0;
    if (text[3] == ' ') {
        if (length < kAsctimeLength) {
            return 0;
        }
        month_at = 4, day_at = 8, time_at = 11, year_at = 20;
    } else if (text[3] == ',') {
        if (length < kRfc1123Length) {
            return 0;
        }
        day_at = 5, month_at = 8, year_at = 12, time_at = 17;
    } else {
        const char* comma = std::strchr(text, ',');
        // Weekday names vary in length, so offsets count from the comma. Requiring exactly 24
        // characters from there rejects a four-digit year, which gives 26.
        if (comma == nullptr || std::strlen(comma) != kRfc850TailLength) {
            return 0;
        }
        const size_t c = static_cast<size_t>(comma - text);
        day_at = c + 2, month_at = c + 5, year_at = c + 9, time_at = c + 12;
    }

    // Blanks are skipped, so asctime's " 6" reads as 6, and reading stops at the first non-digit.
    const int64_t day = ReadNumber(text + day_at);
    const int64_t month = ReadMonth(text + month_at);
    const int64_t hour = ReadNumber(text + time_at);
    const int64_t minute = ReadNumber(text + time_at + 3);
    const int64_t second = ReadNumber(text + time_at + 6);
    int64_t year = ReadNumber(text + year_at);
    // A non-digit in the third place marks a two-digit year: 68 becomes 2068, 69 becomes 1969.
    if (!IsDigit(text[year_at + 2])) {
        year += year < 69 ? 2000 : 1900;
    }
    return Detail::UnixSecondsToTimestamp(
        Detail::FieldsToUnixSeconds(year, month, day, hour, minute, second), 0);
}

}  // namespace Corvalen::Time
