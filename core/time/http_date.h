// HTTP dates: RFC 1123 out; RFC 1123, RFC 850 and asctime in.
//
// Safe on any thread; nothing here sets the last error.
#pragma once

#include <cstdint>

#include "core/time/time.h"

namespace Corvalen::Time {

// Writes "Sun, 06 Nov 1994 08:49:37 GMT" into `dest` of `size` bytes, cut at size - 1 and
// terminated. Returns the length the whole text has (29 for years 1000-9999); a null `dest`
// or a size of 0 writes nothing and returns 0.
int FormatHttpDate(Timestamp time, char* dest, uint32_t size);

// Parses "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT" or
// "Sun Nov  6 08:49:37 1994" (the form is chosen by the fourth character; the zone is not read).
// Two-digit years below 69 are 20xx, others 19xx. Answers 0 for a null text or one too short
// for its form. Fields are not validated: a month name that matches none gives month -1, which
// is normalised like the other fields.
Timestamp ParseHttpDate(const char* text);

}  // namespace Corvalen::Time
