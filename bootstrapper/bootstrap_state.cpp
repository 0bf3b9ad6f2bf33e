/*
 * Turns state and restart reason numbers into the spelling of their enumerators, for the log, the
 * analytics and exception messages. Each kind has a single switch that serves both its stream form
 * and its text form, so the two cannot differ. The functions keep no state and accept any number.
 */
#include "bootstrapper/bootstrap_state.h"

#include <ostream>

namespace Bootstrapper {
namespace {

// The names are string literals, so the returned pointer stays valid for the whole run. A state
// added to the enum needs a case here, or it is logged as "Unknown".
const char* StateNameOf(int32_t state) {
    switch (state) {
        case STATE_INVALID_PROGRESS_STATE:
            return "STATE_INVALID_PROGRESS_STATE";
        case STATE_CHECK_ENVIRONMENT:
            return "STATE_CHECK_ENVIRONMENT";
        case STATE_RUN_AS_TEMPORARY:
            return "STATE_RUN_AS_TEMPORARY";
        case STATE_EXTRACT_AGENT:
            return "STATE_EXTRACT_AGENT";
        case STATE_START_AGENT:
            return "STATE_START_AGENT";
        case STATE_CHECK_AGENT:
            return "STATE_CHECK_AGENT";
        case STATE_UPDATE_AGENT:
            return "STATE_UPDATE_AGENT";
        case STATE_CHECK_CLIENT:
            return "STATE_CHECK_CLIENT";
        case STATE_UPDATE_CLIENT:
            return "STATE_UPDATE_CLIENT";
        case STATE_LAUNCH_CLIENT:
            return "STATE_LAUNCH_CLIENT";
        case STATE_CHECK_UNREGISTERED_CLIENT:
            return "STATE_CHECK_UNREGISTERED_CLIENT";
        case STATE_INSTALL_CLIENT:
            return "STATE_INSTALL_CLIENT";
        case STATE_SELECT_LANGUAGE:
            return "STATE_SELECT_LANGUAGE";
        case STATE_TRIGGER_RESTART:
            return "STATE_TRIGGER_RESTART";
        case STATE_EXITING:
            return "STATE_EXITING";
        // Needed because RunStateHandler also names values it cannot run, such as 14.
        default:
            return "Unknown";
    }
}

}  // namespace

std::ostream& StateName(std::ostream& stream, int32_t state) {
    return stream << StateNameOf(state);
}

std::string StateNameText(int32_t state) {
    return StateNameOf(state);
}

std::ostream& RestartReasonName(std::ostream& stream, int32_t reason) {
    return stream << RestartReasonNameText(reason);
}

// Takes a plain integer, so 2 gives "RESTART_ELEVATE" and 3 falls to the default.
std::string RestartReasonNameText(int32_t reason) {
    switch (reason) {
        case RESTART_RUN_SETUP:
            return "RESTART_RUN_SETUP";
        case RESTART_RUN_ORIGINAL:
            return "RESTART_RUN_ORIGINAL";
        case RESTART_ELEVATE:
            return "RESTART_ELEVATE";
        default:
            return "Unknown";
    }
}

}  // namespace Bootstrapper
