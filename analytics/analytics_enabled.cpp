/*
 * Looks the preference up afresh on each call and tries it as a boolean, then an integer, then a
 * text, taking the first kind that fits. The paths that find no value return true, so it takes a
 * readable entry to switch analytics off.
 */
#include "analytics/analytics_enabled.h"

#include <cstdint>
#include <string>

#include "analytics/analytics_host.h"
#include "platform/plist/plist.h"

namespace qva::analytics {

bool TextBoolValue(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' ||
                                text[at] == '\r' || text[at] == '\v' || text[at] == '\f')) {
        ++at;
    }
    if (at == text.size())
        return false;
    const char first = text[at];
    if (first == 'Y' || first == 'y' || first == 'T' || first == 't')
        return true;
    // One sign at most is passed over: "-3" is true, while "--1" stops at the second sign and is
    // false.
    if (first == '+' || first == '-')
        ++at;
    while (at < text.size() && text[at] == '0')
        ++at;
    // In "0007" the digit 7 decides; "0.5" stops at the point and is false, as is "000", where the
    // text runs out.
    return at < text.size() && text[at] >= '1' && text[at] <= '9';
}

bool IsAnalyticsEnabled() {
    AnalyticsHost* host = GetAnalyticsHost();
    if (host == nullptr)
        return true;
    const std::string path = host->GetPreferencesFilePath();
    if (path.empty())
        return true;
    Platform::Plist::Document preferences;
    if (!Platform::Plist::ReadFile(path.c_str(), &preferences))
        return true;
    bool flag = true;
    if (preferences.GetBoolean(kAnalyticsEnabledKey, &flag))
        return flag;
    int64_t number = 0;
    if (preferences.GetInteger(kAnalyticsEnabledKey, &number))
        return number != 0;
    std::string text;
    if (preferences.GetString(kAnalyticsEnabledKey, &text))
        return TextBoolValue(text);
    return true;
}

}  // namespace qva::analytics
