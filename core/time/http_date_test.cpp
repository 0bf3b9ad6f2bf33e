/*
 * Checks the HTTP date parser and formatter against known Unix seconds. Expected values go through
 * At, and nearly all parsed texts go through Parse, which hands the parser a heap copy with no
 * spare bytes. The tests cover accepted forms, rejected and truncated texts, oversized numbers,
 * and formatting with a round trip back through the parser.
 */
#include "core/time/http_date.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Corvalen::Time {
namespace {

// Moves the epoch from 1970 to 2000 and scales to nanoseconds, so At(946684800) is 0 and earlier
// instants are negative. The arithmetic is spelled out here, so the expected values do not depend
// on the conversions being tested.
constexpr Timestamp At(int64_t unix_seconds) {
    return (unix_seconds - 946684800) * 1000000000;
}

// A heap copy of exactly the text and its terminator, so the ASan build catches any read past it.
std::unique_ptr<char[]> Exact(const std::string& text) {
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

Timestamp Parse(const std::string& text) {
    // The temporary copy lives until the end of the full expression, so the pointer stays valid
    // for the whole call.
    return ParseHttpDate(Exact(text).get());
}

TEST(HttpDateTest, ParsesEveryForm) {
    struct Case {
        const char* name;
        const char* text;
        Timestamp time;
    };
    const Timestamp nov_1994 = At(784111777);  // 1994-11-06 08:49:37 UTC
    // Month -1 of 1994 counts back from January (1) through December 1993 (0) to November 1993,
    // exactly 365 days before nov_1994. The year 2300 lies beyond 2292, the last year a Timestamp
    // covers, so that row expects the largest value.
    const Case cases[] = {
        {"rfc 1123", "Sun, 06 Nov 1994 08:49:37 GMT", nov_1994},
        {"rfc 850", "Sunday, 06-Nov-94 08:49:37 GMT", nov_1994},
        {"asctime", "Sun Nov  6 08:49:37 1994", nov_1994},
        {"rfc 1123 without zone", "Sun, 06 Nov 1994 08:49:37", nov_1994},
        {"month without regard to case", "sun, 06 nOV 1994 08:49:37 GMT", nov_1994},
        {"the zone is not read", "Sun, 06 Nov 1994 08:49:37 XYZ", nov_1994},
        {"rfc 850 year 68 is 2068", "Tuesday, 06-Nov-68 08:49:37 GMT", At(3119417377)},
        {"rfc 850 year 69 is 1969", "Thursday, 06-Nov-69 08:49:37 GMT", At(-4806623)},
        {"rfc 850 year 00", "Saturday, 01-Jan-00 00:00:00 GMT", 0},
        {"rfc 1123 after 2038", "Wed, 29 Feb 2040 23:59:59 GMT", At(2214172799)},
        {"asctime after 2038", "Mon Mar  1 00:00:00 2100", At(4107542400)},
        {"asctime two-digit day", "Sat Mar  5 09:04:07 2016", At(1457168647)},
        {"32-bit end", "Tue, 19 Jan 2038 03:14:07 GMT", At(2147483647)},
        {"one past it", "Tue, 19 Jan 2038 03:14:08 GMT", At(2147483648)},
        {"before 1970", "Mon, 01 Jan 1900 00:00:00 GMT", At(-2208988800LL)},
        {"unknown month normalises (month -1 is November before)", "Sun, 06 Xyz 1994 08:49:37 GMT",
         At(752575777)},
        {"beyond the timestamp range saturates", "Fri, 01 Jan 2300 00:00:00 GMT", INT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Parse(c.text), c.time);
    }
}

TEST(HttpDateTest, TextsTooShortOrUnsplittableGiveZero) {
    EXPECT_EQ(ParseHttpDate(nullptr), 0);
    // These fail at different checks: "Sun" is under four characters, "Sun," passes that but is
    // shorter than 25, and "garbage" has no comma to count from. The cut RFC 1123 and asctime
    // texts include lengths 24 and 23, each one below its limit.
    const char* cases[] = {
        "",
        "Sun",
        "Sun,",
        "Sun ",
        "Sun, 06 Nov 1994 08:49:3",          // rfc 1123 cut inside the seconds
        "Sun, 06 Nov 1994",                  // rfc 1123 without a time
        "Sun Nov  6 08:49:37 199",           // asctime cut inside the year
        "Sun Nov  6 08:49:37",               // asctime without a year
        "Sunday, 06-Nov-94 08:49:37 GM",     // rfc 850 one character short
        "Sunday, 06-Nov-94 08:49:37 GMTX",   // rfc 850 one character long
        "Sunday, 06-Nov-1994 08:49:37 GMT",  // rfc 850 with a four-digit year
        "Sunday 06-Nov-94 08:49:37 GMT",     // rfc 850 without the comma
        "garbage",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Parse(text), 0);
    }
}

TEST(HttpDateTest, EveryTruncationIsReadSafely) {
    struct Case {
        const char* name;
        std::string text;
        size_t shortest;  // prefixes shorter than this give 0
    };
    // For RFC 850 and asctime the shortest length is the full length, so each proper prefix must
    // give 0. Just the RFC 1123 text has longer prefixes that still parse, those of 25 to 28
    // characters.
    const Case cases[] = {
        {"rfc 1123", "Sun, 06 Nov 1994 08:49:37 GMT", 25},
        {"rfc 850", "Sunday, 06-Nov-94 08:49:37 GMT", 30},
        {"asctime", "Sun Nov  6 08:49:37 1994", 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Timestamp whole = Parse(c.text);
        // A known nonzero result for the whole text keeps the two outcomes below distinguishable.
        ASSERT_EQ(whole, At(784111777));
        for (size_t length = 0; length < c.text.size(); ++length) {
            SCOPED_TRACE(length);
            const Timestamp prefix = Parse(c.text.substr(0, length));
            if (length < c.shortest) {
                EXPECT_EQ(prefix, 0);
            } else {
                EXPECT_EQ(prefix, whole);  // only the unread zone was cut
            }
        }
    }
}

// In the first text the 32 nines cover offsets 5 to 36, so day, year, hour, minute and second all
// start inside the run and read as 9999999999, while the month matches no name.
TEST(HttpDateTest, HostileDigitsStayBounded) {
    // Long digit runs and signs run into neighbouring fields but never overflow.
    const std::string texts[] = {
        "Sun, 99999999999999999999999999999999 Nov 1994 08:49:37 GMT",
        "Sun, -6 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 9999999999999999999999999 GMT",
        "Sunday, 99-Xxx-99 99:99:99 GMTZ",
        std::string("Sun, 06 Nov 1994 08:49:37 GMT") + std::string(10000, '9'),
    };
    for (const std::string& text : texts) {
        // Shortened because the last text is over 10000 characters long. The results are dropped:
        // these texts only have to be parsed without a crash.
        SCOPED_TRACE(text.substr(0, 40));
        (void)Parse(text);
    }
    // Day 0 is 31 October, so day -6 is 25 October, twelve days before 6 November.
    EXPECT_EQ(Parse("Sun, -6 Nov 1994 00:00:00 GMT"), At(784080000) - 12 * 86400 * 1000000000LL);
}

TEST(HttpDateTest, FormatsRfc1123) {
    struct Case {
        const char* name;
        Timestamp time;
        const char* text;
    };
    const Case cases[] = {
        {"the epoch", 0, "Sat, 01 Jan 2000 00:00:00 GMT"},
        {"2016", At(1457168647), "Sat, 05 Mar 2016 09:04:07 GMT"},
        {"fraction dropped", At(1457168647) + 999999999, "Sat, 05 Mar 2016 09:04:07 GMT"},
        {"just before the epoch", -1, "Fri, 31 Dec 1999 23:59:59 GMT"},
        {"1994", At(784111777), "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"32-bit end", At(2147483647), "Tue, 19 Jan 2038 03:14:07 GMT"},
        {"after 2038", At(2147483648), "Tue, 19 Jan 2038 03:14:08 GMT"},
        {"2068", At(3119417377), "Tue, 06 Nov 2068 08:49:37 GMT"},
        {"2100", At(4107542400), "Mon, 01 Mar 2100 00:00:00 GMT"},
        {"1900", At(-2208988800LL), "Mon, 01 Jan 1900 00:00:00 GMT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char text[64];
        EXPECT_EQ(FormatHttpDate(c.time, text, sizeof text), 29);
        EXPECT_STREQ(text, c.text);
        // And back (the fraction is not in the text).
        const Timestamp whole = c.time - ((c.time % 1000000000 + 1000000000) % 1000000000);
        // The double remainder above rounds down for negative times too: for -1 it subtracts
        // 999999999 and gives -1000000000, the start of 23:59:59. A single remainder would give 0,
        // the next second.
        EXPECT_EQ(Parse(text), whole);
    }
}

TEST(HttpDateTest, FormatCutsAtItsDestination) {
    char text[10];
    // Filled with non-zero bytes so that the terminator found below must come from the call: nine
    // characters fit, then the zero.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(FormatHttpDate(At(1457168647), text, sizeof text), 29);
    EXPECT_STREQ(text, "Sat, 05 M");
    EXPECT_EQ(FormatHttpDate(0, nullptr, 64), 0);
    // A size of 0 leaves no room even for a terminator, so the existing contents must survive.
    char untouched[4] = "abc";
    EXPECT_EQ(FormatHttpDate(0, untouched, 0), 0);
    EXPECT_STREQ(untouched, "abc");
}

}  // namespace
}  // namespace Corvalen::Time
