// Whether the user lets the program send analytics: the "AnalyticsEnabled" entry of the product
// family's preferences (AnalyticsHost::GetPreferencesFilePath), read each time it is asked.
//
// A boolean is taken as it is, an integer as true unless 0, a text by TextBoolValue; a missing
// entry, another kind of value, or a file that is missing, unreadable or no dictionary count as
// enabled.
//
// Threads: any thread.
#pragma once

#include <string_view>

namespace qva::analytics {

inline constexpr const char* kAnalyticsEnabledKey = "AnalyticsEnabled";

bool IsAnalyticsEnabled();

// The truth of a text as preference readers take it: after leading blanks, "Y", "y", "T" or "t"
// is true; otherwise an optional sign and leading zeros are passed over and a digit 1 to 9 is
// true. Everything after the deciding character is ignored; anything else is false.
bool TextBoolValue(std::string_view text);

}  // namespace qva::analytics
