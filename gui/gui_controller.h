// Bootstrapper::GuiController: the platform-neutral half of the setup window.
//
// The controller creates and owns the engine (Bootstrapper::Bootstrap) in its constructor,
// keeps the UI state that decides what the window shows, receives progress, errors and closures
// from the engine's threads, and is driven by a periodic tick (UpdateTick, every 0.33 s) on the
// main thread. A platform front end derives from it and implements the platform operations.
//
// Link rule: the engine (target bootstrapper) includes this header but does not link the gui
// target. Every member the engine calls is therefore either defined inline here or virtual
// (reached through the vtable of the object the front end built): PostTask, SetProgressZone,
// ZoneName, SetError, SetUpdateWaiting, the engine-facing flag accessors (inline) and
// GetProgressZone, DisplayUpdateForm (virtual). Keep it so when adding engine-facing members.
// The class has no key function either (every virtual with a body is defined here), so the
// engine's object files can carry its vtable and type info themselves; the sanitizers' type
// checks on the engine's calls need them.
//
// Threads:
// - Main thread: construction, destruction, the tick (UpdateTick), RequestQuit, StartBootstrap,
//   the platform operations and everything marked "main thread".
// - Any thread: PostTask.
// - The engine's "Bootstrapper" thread (and closures posted by it): SetProgressZone, SetError,
//   SetUpdateWaiting, the flag accessors, GetProgressZone.
// The shared single values (progress zone and progress, requested UI state, update-waiting,
// stay-invisible, quit and finished flags) are atomics read and written whole; no order between
// them is relied upon, since each tick re-reads all of them. The error triple is handed over
// under its own lock so that the tick never sees half of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "bootstrapper/log/log.h"
#include "core/util/thread_safe_queue.h"

namespace Bootstrapper {

class Bootstrap;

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

// Closures posted from any thread, run in order by the tick.
class GuiTaskQueue : public Corvalen::Util::ThreadSafeQueue<GuiTask> {
public:
    // Moves every queued closure to the back of `out` in posting order, under the queue's
    // mutex, and leaves the queue empty.
    void TakeAll(std::deque<GuiTask>& out) {
        std::lock_guard<Corvalen::Lock::Mutex> hold(mutex_);
        for (GuiTask& task : queue_)
            out.push_back(std::move(task));
        queue_.clear();
    }
};

class GuiController : public std::enable_shared_from_this<GuiController> {
public:
    // Main thread. Creates the engine (its thread is started by StartBootstrap).
    GuiController();
    // Main thread. Releases the engine, which joins its thread. The engine should have finished
    // (the tick's shutdown state waits for that); if it still runs, it is asked to quit first so
    // that the join ends. A derived class must not be destroyed while the engine thread still
    // calls into it: the tick reaches Quit only after the engine's run has ended.
    virtual ~GuiController() {
        // Normally the engine has finished already. If not, its loops and waits end on the quit
        // flag, so the join inside the engine's destructor cannot hang on an unanswered screen.
        quitRequested.exchange(true);
        bootstrap.reset();
    }
    GuiController(const GuiController&) = delete;
    GuiController& operator=(const GuiController&) = delete;

    // ---- For the engine (inline or virtual: see the link rule above) ----

    // Any thread. Appends a copy of `task`; it runs on the main thread at the next tick.
    void PostTask(GuiTask task) { tasks.Push(std::move(task)); }

    // Engine thread or posted closures. Moves to `zone` (logging "Progress zone changed to: "
    // and its name, level I, when it differs from the current one) and sets the overall progress
    // to `fraction` of the zone. Zones above 13 are ignored: they have no bounds.
    void SetProgressZone(uint32_t zone, float fraction) {
        if (zone > kLastProgressZone)
            return;
        if (progressZone.exchange(zone) != zone) {
            OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_INFO)
                << "Progress zone changed to: " << ProgressZoneNameText(zone);
        }
        progress.store(ProgressOfZone(zone, fraction));
    }

    // The progress zone currently set (0 to 13).
    virtual uint32_t GetProgressZone() const { return progressZone.load(); }
    // The overall progress, 0 to 1.
    float GetProgress() const { return progress.load(); }

    // Engine thread. Stores the error to show: a non-empty `code` makes the next tick switch to
    // the error screen; `fatal` makes that screen show the message in a modal alert and then
    // close the window.
    void SetError(const std::string& code, const std::string& message, bool fatal) {
        std::lock_guard<std::mutex> hold(errorLock);
        errorCode = code;
        errorMessage = message;
        errorFatal = fatal;
    }

    // Engine thread. While set, the status line reads "Updating_Wait".
    void SetUpdateWaiting(bool waiting) { updateWaiting.store(waiting); }

    // The quit flag: set once by RequestQuit (main thread); the engine ends its loops and long
    // waits when it sees it.
    bool IsQuitRequested() const { return quitRequested.load(std::memory_order_relaxed); }
    // The UI state the engine or the GUI asks for; applied at the next tick.
    void SetRequestedUiState(int32_t state) { requestedUiState.store(state); }
    int32_t GetRequestedUiState() const { return requestedUiState.load(); }
    // Set by the engine when its thread's run ends; returns the previous value.
    bool SetEngineFinished() { return engineFinished.exchange(true); }
    bool IsEngineFinished() const { return engineFinished.load(); }
    // Set by the engine before it restarts the program: keeps the window without a screen.
    void SetStayInvisible(bool invisible) { stayInvisible.store(invisible); }

    // Main thread (from a closure the engine posts). Shows the update form; its install button
    // calls Bootstrap::ConfirmUpdate. This base only requests the update-form UI state; a front
    // end with screens fills the form.
    virtual void DisplayUpdateForm() { SetRequestedUiState(UISTATE_RUNNING_UPDATE_INIT); }

    // ---- For the platform front end (main thread) ----

    // Starts the engine's thread; the result of Bootstrap::Start.
    bool StartBootstrap();
    // One tick: applies the requested UI state, moves the UI state by its rules, runs the posted
    // closures.
    void UpdateTick();
    // Logs "The user has asked bootstrapper to quit" (level D), notes the time and sets the quit
    // flag; returns its previous value.
    bool RequestQuit();

    // The pending error (empty code: none), read as one.
    struct ErrorInfo {
        std::string code;
        std::string message;
        bool fatal = false;
    };
    ErrorInfo GetError() const;
    bool HasError() const;

    int32_t GetUIState() const { return uiState; }
    Bootstrap& GetBootstrap() { return *bootstrap; }
    bool IsUpdateWaiting() const { return updateWaiting.load(); }

    // ---- Platform operations (main thread), implemented by the front end ----

    // A screen has become active (its texts resolved): fit the window, prepare mouse tracking.
    virtual void OnScreenChanged() = 0;
    // Modal folder chooser starting at `path`; on confirmation `path` becomes the chosen folder
    // joined with `folderName` and the result is true; false when cancelled.
    virtual bool ChooseFolder(std::string& path, const std::string& folderName) = 0;
    // Refresh the "bootstrap" screen from the status text and the progress.
    virtual void UpdateBootstrapProgress() = 0;
    // Fill the "error" screen from the pending error.
    virtual void ShowError() = 0;
    // Hook at the end of every progress refresh.
    virtual void OnProgressRefresh() = 0;
    // Show the error message in a modal alert.
    virtual void ShowAlert() = 0;
    // Terminate the application.
    virtual void Quit() = 0;
    // Set the window title.
    virtual void SetTitle() = 0;
    // Ask the window to close; this leads to RequestQuit.
    virtual void Close() = 0;
    // Move the window with the pointer at (x, y).
    virtual void DragWindow(float x, float y) = 0;
    // Minimise the window, or restore it when minimised.
    virtual void ToggleMiniaturize() = 0;

protected:
    // Main thread. Makes `state` current (nothing happens when it is current already), logging
    // "UI State changed to: " and its name (level I); state 6 first resets the progress.
    void SetUIState(int32_t state);
    // Main thread. Runs the closures posted before this call, in order; closures posted while
    // they run (also by themselves) wait for the next call.
    void RunPendingTasks();
    // Main thread, each tick of the shutdown state: asks the engine to exit and, once its thread
    // has stopped, logs "Bootstrapper is now ready to shutdown" (level D) and calls Quit.
    void ShutdownIfReady();
    // Progress zone 1, progress 0.
    void ResetProgress();

private:
    std::shared_ptr<Bootstrap> bootstrap;  // the engine; this controller is its only owner
    std::atomic<uint32_t> progressZone{ZONE_VERSIONCHECK};
    std::atomic<float> progress{0.0f};
    std::atomic<bool> quitRequested{false};
    mutable std::mutex errorLock;  // guards the error triple
    std::string errorCode;         // not empty: an error is pending
    std::string errorMessage;
    bool errorFatal = false;
    std::atomic<bool> updateWaiting{false};
    std::atomic<bool> engineFinished{false};
    std::atomic<bool> stayInvisible{false};
    int32_t uiState = UISTATE_RUNNING_INVISIBLE;  // main thread only
    // The requested UI state as the main thread last saw or wrote it. The main thread only
    // replaces the request when it still holds this value, so a request the engine stores
    // meanwhile is never overwritten and is applied at the next tick.
    int32_t seenRequest = UISTATE_RUNNING_INVISIBLE;  // main thread only
    std::atomic<int32_t> requestedUiState{UISTATE_RUNNING_INVISIBLE};
    uint32_t startTime = 0;  // millisecond clock at construction, cut to 32 bits
    uint32_t quitTime = 0;   // millisecond clock at the quit request
    GuiTaskQueue tasks;
    std::deque<GuiTask> runningTasks;  // the batch of the current tick (main thread only)
    uint32_t splashDelay = 0;  // least time in state 0: 0 ms in setup mode, 1500 in launcher mode
};

}  // namespace Bootstrapper
