// Bootstrapper::GuiController: the platform-neutral half of the setup window.
//
// The controller creates and owns the engine (Bootstrapper::Bootstrap) in its constructor,
// keeps the UI state that decides what the window shows, receives progress, errors and closures
// from the engine's threads, and is driven by a periodic tick (UpdateTick, every 0.33 s) on the
// main thread. A platform front end derives from it and implements the platform operations.
// The engine sees the controller only as its Bootstrapper::EngineWindow.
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
//
// Screens: each UI state shows one screen ("language", "bootstrap", "interstitial", "splash",
// "install", "error"), loaded from its layout on first use, cached, and bound once to the
// controller's actions by the widgets' action names. The widgets stay owned by their screens;
// the front end draws and tracks the active screen's widgets through GetActiveScreen. A layout
// that cannot be loaded leaves no screen: the window shows nothing for that state and the run
// goes on.
//
// Quitting from inside a modal dialog: the front end's tick timer keeps firing while a folder
// chooser or an alert that the controller opened is up, so a tick may run nested inside the
// action that opened it. Quit is never called from such a nested tick: it is held back until
// the outermost modal operation has returned, so the front end may destroy the controller in
// Quit.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>

#include "bootstrapper/log/log.h"
#include "bootstrapper/window/engine_window.h"
#include "bootstrapper/window/install_form_info.h"
#include "core/util/thread_safe_queue.h"
#include "gui/controller_services.h"
#include "gui/ui/screen.h"
#include "gui/ui/selectable.h"

namespace Bootstrapper {

class Bootstrap;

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

class GuiController : public EngineWindow, public std::enable_shared_from_this<GuiController> {
public:
    // Main thread. Creates the engine (its thread is started by StartBootstrap).
    GuiController();
    // Main thread. Releases the engine, which joins its thread. The engine should have finished
    // (the tick's shutdown state waits for that); if it still runs, it is asked to quit first so
    // that the join ends. A derived class must not be destroyed while the engine thread still
    // calls into it: the tick reaches Quit only after the engine's run has ended.
    virtual ~GuiController();
    GuiController(const GuiController&) = delete;
    GuiController& operator=(const GuiController&) = delete;

    // ---- For the engine (see bootstrapper/window/engine_window.h) ----

    void PostTask(GuiTask task) override { tasks.Push(std::move(task)); }

    void SetProgressZone(uint32_t zone, float fraction) override {
        if (zone > kLastProgressZone)
            return;
        if (progressZone.exchange(zone) != zone) {
            OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_INFO)
                << "Progress zone changed to: " << ProgressZoneNameText(zone);
        }
        progress.store(ProgressOfZone(zone, fraction));
    }
    uint32_t GetProgressZone() const override { return progressZone.load(); }
    // The overall progress, 0 to 1.
    float GetProgress() const { return progress.load(); }

    void SetError(const std::string& code, const std::string& message, bool fatal) override {
        std::lock_guard<std::mutex> hold(errorLock);
        errorCode = code;
        errorMessage = message;
        errorFatal = fatal;
    }
    void SetUpdateWaiting(bool waiting) override { updateWaiting.store(waiting); }

    // Set once by RequestQuit (main thread) or the destructor.
    bool IsQuitRequested() const override { return quitRequested.load(std::memory_order_relaxed); }
    void SetQuitWakeUp(std::function<void()> wakeUp) override;

    void SetRequestedUiState(int32_t state) override { requestedUiState.store(state); }
    int32_t GetRequestedUiState() const override { return requestedUiState.load(); }
    bool SetEngineFinished() override { return engineFinished.exchange(true); }
    bool IsEngineFinished() const { return engineFinished.load(); }
    void SetStayInvisible(bool invisible) override { stayInvisible.store(invisible); }

    // Main thread (posted by the engine). Turns the "splash" screen into the update form (the
    // location and space lines hidden, "Update_Available" as its header, the install button
    // disabled until the EULA box is ticked) and requests state 5.
    void DisplayUpdateForm() override;
    // Main thread (posted by the engine). Shows the interstitial screen first when the bundle has
    // one and it has not been passed yet (state 3; its "continue_install" button then shows the
    // form), else the install form at once (ShowInstallForm).
    void DisplayInterstitial(const InstallFormInfo& form) override;

    // ---- For the platform front end (main thread) ----

    // Starts the engine's thread; the result of Bootstrap::Start.
    bool StartBootstrap();
    // One tick: applies the requested UI state, moves the UI state by its rules, runs the posted
    // closures.
    void UpdateTick();
    // Logs "The user has asked bootstrapper to quit" (level D), notes the time, sets the quit
    // flag and wakes the engine's waits; returns the flag's previous value.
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

    // The screen shown and its name ("language", "bootstrap", ...); null and empty before the
    // first screen. The screen's `layers` are what the view draws (visible ones, in order) and
    // tracks (WantsTracking); mouse input goes to the screen's MouseDown/Up/Enter/Exit/Drag. The
    // pointer stays valid until the controller is destroyed (screens are cached).
    ui::Screen* GetActiveScreen() const { return activeScreen; }
    const std::string& GetActiveScreenName() const { return activeScreenName; }
    // The localised status line of the progress screens (refreshed by every tick).
    const std::string& GetStatusText() const { return statusText; }
    // The run's locale and product facts (the error help address takes GetLocaleCode).
    const WindowLocator& GetLocator() const { return *locator; }

    // A layout text as shown: "{key}" (more than two bytes, in braces) becomes the settings'
    // resource-map value for the key, itself resolved, or else the localised string of the key;
    // any other text is returned unchanged. Resource-map values that refer back to themselves
    // are followed a few levels deep only and then localised as a key. Also the widget tree's
    // text localizer and asset resolver, installed by the constructor.
    static std::string ResolveText(const std::string& text);

    // The Return (or Enter) key: on "error" closes the window (Close); on "splash" starts the
    // install unless "install_button" is disabled; elsewhere, and without a screen, nothing.
    void PerformDefaultAction();

    // Test seam: the user's answers go to `replacement` instead of the engine; null keeps the
    // current one.
    void SetEngineAnswers(std::shared_ptr<EngineAnswers> replacement);

    // The screen `name`, loaded, cached and bound to the actions on first use; null when its
    // layout cannot be loaded (logged by the loader; tried again at the next call).
    ui::Screen* GetScreen(const std::string& name);

    // ---- Platform operations (main thread), implemented by the front end ----

    // A screen has become active (its texts resolved): fit the window, prepare mouse tracking.
    virtual void OnScreenChanged() = 0;
    // Modal folder chooser starting at `path`; on confirmation `path` becomes the chosen folder
    // joined with `folderName` and the result is true. False, with `path` unchanged, when the
    // user cancels or when the chosen folder cannot be used (for example a path too long for
    // the engine: the front end tells the user why before it returns). Ticks may run nested
    // while it is up (see the file comment).
    virtual bool ChooseFolder(std::string& path, const std::string& folderName) = 0;
    // Refresh the "bootstrap" screen from the status text and the progress.
    virtual void UpdateBootstrapProgress() = 0;
    // Fill the "error" screen from the pending error.
    virtual void ShowError() = 0;
    // Hook at the end of every progress refresh.
    virtual void OnProgressRefresh() = 0;
    // Show the error message in a modal alert.
    virtual void ShowAlert() = 0;
    // Terminate the application. Never called from a tick nested inside a modal operation of
    // the controller; the front end may destroy the controller here.
    virtual void Quit() = 0;
    // Set the window title.
    virtual void SetTitle() = 0;
    // Ask the window to close; this leads to RequestQuit.
    virtual void Close() = 0;
    // Move the window with the pointer at (x, y).
    virtual void DragWindow(float x, float y) = 0;
    // Minimise the window, or restore it when minimised.
    virtual void ToggleMiniaturize() = 0;
    // An address could not be opened in the browser (no opener is installed, for example): tell
    // the user in a modal alert that holds the address, so that it can be copied into a
    // browser by hand. Ticks may run nested while it is up (see the file comment).
    virtual void ShowAddressAlert(const std::string& address) = 0;

protected:
    // Main thread. Makes `state` current (nothing happens when it is current already), logging
    // "UI State changed to: " and its name (level I); state 6 first resets the progress. Then
    // the state's screen is shown (1 "language", 2 "bootstrap", 3 "interstitial", 4 and 5
    // "splash", 6 "install", 7 the error screen) and the state reported to the analytics.
    void SetUIState(int32_t state);

    // ---- Screens and actions (main thread) ----

    // Makes the screen active: the show rules of its name, its texts resolved, the platform's
    // OnScreenChanged. Without a loadable layout the active screen is left as it was.
    void ShowScreen(const std::string& name);
    // "error"; with a fatal error the alert, then Close.
    void ShowErrorScreen();
    // Binds the actions named by the screen's widgets to this controller.
    void BindActions(ui::Screen* screen);
    // The actions.
    void SelectLanguage(ui::Selectable* selectable);
    void StartInstall();
    void ChangeInstallLocation();
    void OnEulaCheckboxChanged();
    void OpenErrorHelp();
    void OpenEula();
    void OpenAppPage();
    // Fills the "splash" screen's install form from `form` and requests state 4 (when the form
    // names a folder and the window is not further on).
    void ShowInstallForm(const InstallFormInfo& form);
    // Shows the notice of `status` and enables or disables "install_button" (see the status
    // table in the source).
    void ValidateInstallForm(ui::Screen* screen, int32_t status);
    // The end of every tick: progress, zone texts and button states of the screen shown.
    void UpdateProgressScreen();
    // The analytics of a state just made current.
    void ReportScreenView();
    // The status line for the current zone, quit request and update wait.
    void ProgressStatusText();

    // Opens `address` in the browser; when that fails, logs why (level E) and shows the address
    // in the front end's alert (ShowAddressAlert). Also the widget tree's opener for links
    // without an action.
    void OpenAddress(const std::string& address);

    // Seams for tests of the screens; null keeps the current one.
    void SetLocator(std::shared_ptr<WindowLocator> replacement);
    EngineAnswers& Answers() { return *answers; }
    // Main thread. Runs the closures posted before this call, in order; closures posted while
    // they run (also by themselves) wait for the next call.
    void RunPendingTasks();
    // Main thread, each tick of the shutdown state: asks the engine to exit and, once its thread
    // has stopped, logs "Bootstrapper is now ready to shutdown" (level D) and calls Quit.
    void ShutdownIfReady();
    // Progress zone 1, progress 0.
    void ResetProgress();

private:
    // Sets the quit flag and calls the engine's wake-up; the flag's previous value.
    bool SetQuitFlag();
    // Runs `modal` (an operation that opens a modal dialog) with Quit held back; a Quit that a
    // nested tick reached runs once the outermost modal operation has returned.
    void RunModal(const std::function<void()>& modal);
    // Quit now, or once the outermost modal operation has returned.
    void QuitWhenOutsideModal();

    std::shared_ptr<Bootstrap> bootstrap;  // the engine; this controller is its only owner
    std::shared_ptr<WindowLocator> locator;
    std::shared_ptr<EngineAnswers> answers;
    std::atomic<uint32_t> progressZone{ZONE_VERSIONCHECK};
    std::atomic<float> progress{0.0f};
    std::atomic<bool> quitRequested{false};
    std::mutex wakeUpLock;             // guards quitWakeUp
    std::function<void()> quitWakeUp;  // the engine's, while it is registered
    mutable std::mutex errorLock;      // guards the error triple
    std::string errorCode;             // not empty: an error is pending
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

    // Main thread only, below.
    int32_t installFormStatus = 0;  // status of the last install form
    std::string statusText;         // localised status line of the progress screens
    std::string installFolderName;  // folder name of the last install form
    std::unordered_map<std::string, std::unique_ptr<ui::Screen>> screens;  // the screen cache
    ui::Screen* activeScreen = nullptr;                                    // owned by `screens`
    std::string activeScreenName;
    // Held by the install-form operations; the progress refresh only tries it.
    std::recursive_mutex formLock;
    std::function<void()> continuation;  // what "continue_install" runs
    bool interstitialDone = false;       // the interstitial screen has been passed
    int32_t modalDepth = 0;              // modal operations open (RunModal)
    bool quitDeferred = false;           // Quit was reached inside a modal operation
};

}  // namespace Bootstrapper
