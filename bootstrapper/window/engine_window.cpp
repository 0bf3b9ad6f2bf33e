/*
 * Turns the numeric UI states into two kinds of text: UIStateName streams the full constant name,
 * and UIStateShortName returns a shorter word. Both are plain switches without shared state, and
 * neither calls the other, so a new state needs a case in each. They group states differently:
 * UISTATE_RUNNING_LANGUAGE streams as "Unknown" but has the short name "invisible".
 */
#include "bootstrapper/window/engine_window.h"

namespace Bootstrapper {

// Takes a plain integer, so a value outside the enum lands in the default case; the stream comes
// back for chaining.
std::ostream& UIStateName(std::ostream& stream, int32_t state) {
    switch (state) {
        case UISTATE_RUNNING_INVISIBLE:
            return stream << "UISTATE_RUNNING_INVISIBLE";
        case UISTATE_RUNNING_BOOTSTRAP:
            return stream << "UISTATE_RUNNING_BOOTSTRAP";
        case UISTATE_RUNNING_INTERSTITIAL:
            return stream << "UISTATE_RUNNING_INTERSTITIAL";
        case UISTATE_RUNNING_INSTALL_INIT:
            return stream << "UISTATE_RUNNING_INSTALL_INIT";
        case UISTATE_RUNNING_UPDATE_INIT:
            return stream << "UISTATE_RUNNING_UPDATE_INIT";
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            return stream << "UISTATE_RUNNING_INSTALL_PROGRESS";
        case UISTATE_RUNNING_ERROR:
            return stream << "UISTATE_RUNNING_ERROR";
        case UISTATE_SHUTDOWN:
            return stream << "UISTATE_SHUTDOWN";
        default:
            return stream << "Unknown";  // the language state has no printed name
    }
}

// Several states may share one word, so the result can't be mapped back to a state: 4 and 5 both
// give "landing". The strings are literals, so the pointer stays valid and must not be freed.
const char* UIStateShortName(int32_t state) {
    switch (state) {
        case UISTATE_RUNNING_INVISIBLE:
        case UISTATE_RUNNING_LANGUAGE:
            return "invisible";
        case UISTATE_RUNNING_BOOTSTRAP:
            return "bootstrap";
        case UISTATE_RUNNING_INTERSTITIAL:
            return "interstitial";
        case UISTATE_RUNNING_INSTALL_INIT:
        case UISTATE_RUNNING_UPDATE_INIT:
            return "landing";
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            return "installing";
        case UISTATE_RUNNING_ERROR:
            return "error";
        case UISTATE_SHUTDOWN:
            return "shutdown";
        default:
            return "unknown";
    }
}

}  // namespace Bootstrapper
