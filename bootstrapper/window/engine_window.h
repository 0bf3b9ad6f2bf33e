// Bootstrapper::EngineWindow: the window as the engine drives it, with the UI states and
// progress zones both sides share.
//
// The engine (Bootstrap) holds the window only through this interface; the window
// (gui's GuiController) implements it and owns the engine. So the engine links nothing of the
// window, and its tests drive it through a window of their own.
//
// Threads: PostTask may come from any thread; everything else from the engine's "Bootstrapper"
// thread or the closures it posts, unless a member says otherwise. An implementation keeps the
// single values as atomics and hands the error triple over under a lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "bootstrapper/window/install_form_info.h"

namespace Bootstrapper {

// What the window shows.
enum UIState : int32_t {
    UISTATE_RUNNING_INVISIBLE = 0,
    UISTATE_RUNNING_LANGUAGE = 1,
    UISTATE_RUNNING_BOOTSTRAP = 2,
    UISTATE_RUNNING_INTERSTITIAL = 3,
    UISTATE_RUNNING_INSTALL_INIT = 4,
    UISTATE_RUNNING_UPDATE_INIT = 5,
    UISTATE_RUNNING_INSTALL_PROGRESS = 6,
    UISTATE_RUNNING_ERROR = 7,
    UISTATE_SHUTDOWN = 8,
};

// A stretch of the overall progress bar; see kProgressZoneBounds.
enum ProgressZone : uint32_t {
    ZONE_NONE = 0,
    ZONE_VERSIONCHECK = 1,
    ZONE_REPLACESETUP = 2,
    ZONE_INSTALLAGENT = 3,
    ZONE_UPDATEAGENT = 4,
    ZONE_UPDATECLIENT = 5,
    ZONE_INSTALLCLIENT_DISC_START = 6,
    ZONE_INSTALLCLIENT_DISC = 7,
    ZONE_UPDATECLIENT_DISC = 8,
    ZONE_INSTALLCLIENT_WEB_START = 9,
    ZONE_INSTALLCLIENT_WEB = 10,
    ZONE_UPDATECLIENT_WEB = 11,
    ZONE_UPDATECOMPLETE = 12,
    ZONE_DONE = 13,
};

inline constexpr uint32_t kLastProgressZone = ZONE_DONE;

// Zone z covers the overall progress from entry z to entry z + 1. The three runs from 0 to 1
// belong to the bootstrap (zones 1-5), the install from disc (7-8) and the install from the web
// (10-11); the two *_START zones therefore run from 1 down to 0.
inline constexpr float kProgressZoneBounds[kLastProgressZone + 2] = {
    0.0f, 0.0f, 0.05f, 0.25f, 0.45f, 0.65f, 1.0f, 0.0f, 0.2f, 1.0f, 0.0f, 0.9f, 1.0f, 1.0f, 1.0f};

// The printed name of a zone; zone 12 and values above 13 print as "Unknown", and zone 3 keeps
// the leading blank that log readers match.
inline const char* ProgressZoneNameText(uint32_t zone) {
    static constexpr const char* kNames[kLastProgressZone + 1] = {
        "ZONE_NONE",
        "ZONE_VERSIONCHECK",
        "ZONE_REPLACESETUP",
        " ZONE_INSTALLAGENT",
        "ZONE_UPDATEAGENT",
        "ZONE_UPDATECLIENT",
        "ZONE_INSTALLCLIENT_DISC_START",
        "ZONE_INSTALLCLIENT_DISC",
        "ZONE_UPDATECLIENT_DISC",
        "ZONE_INSTALLCLIENT_WEB_START",
        "ZONE_INSTALLCLIENT_WEB",
        "ZONE_UPDATECLIENT_WEB",
        "Unknown",
        "ZONE_DONE",
    };
    return zone <= kLastProgressZone ? kNames[zone] : "Unknown";
}

inline std::ostream& ZoneName(std::ostream& stream, uint32_t zone) {
    return stream << ProgressZoneNameText(zone);
}

// The overall progress of `fraction` (0 to 1) through `zone`; zones above 13 give 0.
inline float ProgressOfZone(uint32_t zone, float fraction) {
    if (zone > kLastProgressZone)
        return 0.0f;
    const float lower = kProgressZoneBounds[zone];
    const float upper = kProgressZoneBounds[zone + 1];
    return lower + (upper - lower) * fraction;
}

// The printed name of a UI state ("Unknown" for 1 and for values outside the table) and its
// short name for the analytics ("unknown" above 8).
std::ostream& UIStateName(std::ostream& stream, int32_t state);
const char* UIStateShortName(int32_t state);

// A closure carried to the main thread.
using GuiTask = std::function<void()>;

class EngineWindow {
public:
    // Any thread. Appends a copy of `task`; it runs on the main thread at the next tick.
    virtual void PostTask(GuiTask task) = 0;

    // Moves to `zone` (logging "Progress zone changed to: " and its name, level I, when it
    // differs from the current one) and sets the overall progress to `fraction` of the zone.
    // Zones above 13 are ignored: they have no bounds.
    virtual void SetProgressZone(uint32_t zone, float fraction) = 0;
    // The progress zone currently set (0 to 13).
    virtual uint32_t GetProgressZone() const = 0;

    // Stores the error to show: a non-empty `code` makes the window switch to the error screen;
    // `fatal` makes that screen show the message in a modal alert and then close the window.
    virtual void SetError(const std::string& code, const std::string& message, bool fatal) = 0;
    // While set, the status line reads "Updating_Wait".
    virtual void SetUpdateWaiting(bool waiting) = 0;

    // The quit flag: set once when the user asks to quit; the engine ends its loops and long
    // waits when it sees it.
    virtual bool IsQuitRequested() const = 0;
    // Registers the function that wakes the engine's waits, or clears it (null). The window
    // calls it, on the thread that sets the flag, each time after setting the quit flag, so a
    // wait need not poll. The engine registers it at construction and clears it in its
    // destructor; the function must be safe on any thread.
    virtual void SetQuitWakeUp(std::function<void()> wakeUp) = 0;

    // The UI state the engine or the window asks for; the window applies it at its next tick.
    virtual void SetRequestedUiState(int32_t state) = 0;
    virtual int32_t GetRequestedUiState() const = 0;
    // Set by the engine when its thread's run ends; returns the previous value.
    virtual bool SetEngineFinished() = 0;
    // Set by the engine before it restarts the program: keeps the window without a screen.
    virtual void SetStayInvisible(bool invisible) = 0;

    // Main thread (from a closure the engine posts). Shows the update form; its install button
    // calls Bootstrap::ConfirmUpdate.
    virtual void DisplayUpdateForm() = 0;
    // Main thread (from a closure the engine posts). Shows the agent's install form (after the
    // interstitial screen when the bundle has one); the user's choices come back through the
    // bootstrap's SetInstallLocation, SetCreateShortcut and ConfirmInstall.
    virtual void DisplayInterstitial(const InstallFormInfo& form) = 0;

protected:
    // The engine never owns or destroys the window.
    ~EngineWindow() = default;
};

}  // namespace Bootstrapper
