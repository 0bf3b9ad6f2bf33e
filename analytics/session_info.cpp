/*
 * Writes a session as one line of text. The uuid is left out, texts go in unescaped, and igr_mode
 * is turned into 1 or 0 so that the stream's boolalpha setting cannot change it.
 */
#include "analytics/session_info.h"

#include <ostream>

namespace qva::analytics {

std::ostream& operator<<(std::ostream& stream, const SessionInfo& info) {
    return stream << "{session_id:" << info.session_id
                  << ", ostv_account_id:" << info.ostv_account_id << ", rngseed:" << info.rngseed
                  << ", version:" << info.version << ", locale:" << info.locale
                  << ", region:" << info.region << ", igr_mode:" << (info.igr_mode ? 1 : 0)
                  << ", screen_width:" << info.screen_width
                  << ", screen_height:" << info.screen_height << "}";
}

}  // namespace qva::analytics
