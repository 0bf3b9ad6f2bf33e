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
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "bootstrapper/engine_window.h"
#include "bootstrapper/log/log.h"
#include "core/util/thread_safe_queue.h"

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

    // ---- For the engine (see bootstrapper/engine_window.h) ----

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

    // This base only requests the update-form UI state; a front end with screens fills the form.
    void DisplayUpdateForm() override { SetRequestedUiState(UISTATE_RUNNING_UPDATE_INIT); }
    // Likewise only the interstitial UI state; the front end draws the install form.
    void DisplayInterstitial(const InstallFormInfo& /*form*/) override {
        SetRequestedUiState(UISTATE_RUNNING_INTERSTITIAL);
    }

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
    // Sets the quit flag and calls the engine's wake-up; the flag's previous value.
    bool SetQuitFlag();

    std::shared_ptr<Bootstrap> bootstrap;  // the engine; this controller is its only owner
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
};

}  // namespace Bootstrapper
