// SessionInfo: the analytics session of the run, copied into every event (setup_events.h keeps
// the one process-wide record).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace qva::analytics {

// The session id before the session starts.
inline constexpr uint64_t kNoSessionId = 4294967295u;

struct SessionInfo {
    bool igr_mode = false;
    int32_t screen_width = 0;
    int32_t screen_height = 0;
    uint64_t session_id = kNoSessionId;
    uint64_t ostv_account_id = 0;  // nothing sets it; the measurement protocol's user id when not 0
    uint64_t rngseed = 0;
    std::string version;
    std::string locale;
    std::string region;
    std::string reserved;  // nothing sets or reads it
    std::string uuid;
};

// "{session_id:..., ostv_account_id:..., rngseed:..., version:..., locale:..., region:...,
// igr_mode:1|0, screen_width:..., screen_height:...}", numbers in decimal.
std::ostream& operator<<(std::ostream& stream, const SessionInfo& info);

}  // namespace qva::analytics
