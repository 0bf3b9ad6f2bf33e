// Calendar arithmetic shared by the time conversions; not for use outside core/time.
#pragma once

#include <cstdint>

#include "core/time/time.h"

namespace Corvalen::Time::Detail {

// Unix seconds of the UTC fields (month 1-based). Any field may be out of range and is
// normalised as timegm would; 64-bit throughout, so no field combination of 32-bit inputs can
// overflow.
int64_t FieldsToUnixSeconds(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                            int64_t second);

// (seconds - kUnixEpochOffsetSeconds) * 1e9 + nanoseconds, saturated to the int64 range.
Timestamp UnixSecondsToTimestamp(int64_t unix_seconds, int64_t nanoseconds);

// floor(time / 1e9) + kUnixEpochOffsetSeconds; never overflows.
int64_t TimestampToUnixSeconds(Timestamp time);

// The local zone's offset from UTC, in seconds, at the Unix instant `unix_seconds` (the local
// broken-down reading minus the UTC one). Uses the zone as last read by tzset().
int64_t LocalOffsetSecondsAt(int64_t unix_seconds);

}  // namespace Corvalen::Time::Detail
