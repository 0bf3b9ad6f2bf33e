// The engine's states and restart reasons, with the names the log and the analytics show.
//
// Pure data and functions: safe on any thread.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace Bootstrapper {

// A state of the engine's main loop. Values outside 0..13 are never run (they end the run).
enum BootstrapState : int32_t {
    STATE_INVALID_PROGRESS_STATE = -1,  // both state fields before the constructor's first choice
    STATE_CHECK_ENVIRONMENT = 0,
    STATE_RUN_AS_TEMPORARY = 1,
    STATE_EXTRACT_AGENT = 2,
    STATE_START_AGENT = 3,
    STATE_CHECK_AGENT = 4,
    STATE_UPDATE_AGENT = 5,
    STATE_CHECK_CLIENT = 6,
    STATE_UPDATE_CLIENT = 7,
    STATE_LAUNCH_CLIENT = 8,
    STATE_CHECK_UNREGISTERED_CLIENT = 9,
    STATE_INSTALL_CLIENT = 10,
    STATE_SELECT_LANGUAGE = 11,
    STATE_TRIGGER_RESTART = 12,
    STATE_EXITING = 13,
};

// Why the program restarts itself.
enum RestartReason : int32_t {
    RESTART_RUN_SETUP = 0,
    RESTART_RUN_ORIGINAL = 1,
    RESTART_ELEVATE = 2,
};

// Writes the enumerator's name ("STATE_EXTRACT_AGENT"), "Unknown" for any other value.
std::ostream& StateName(std::ostream& stream, int32_t state);
std::string StateNameText(int32_t state);

// Writes "RESTART_RUN_SETUP", "RESTART_RUN_ORIGINAL", "RESTART_ELEVATE" or "Unknown".
std::ostream& RestartReasonName(std::ostream& stream, int32_t reason);
std::string RestartReasonNameText(int32_t reason);

}  // namespace Bootstrapper
