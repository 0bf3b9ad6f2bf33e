// Bootstrapper::Bootstrap: the setup program's engine.
//
// The GUI controller creates exactly one bootstrap in its own constructor, owns it through a
// shared pointer and starts its thread ("Bootstrapper") once the window exists. The thread
// prepares the run's log, announces itself, then runs the main loop: each pending state that
// differs from the current one is made current, logged, handed to the analytics and its handler
// runs once. A handler reports failure only by throwing BootstrapperException; what ends the run
// reaches the window's error screen through EngineWindow::SetError (PostException).
//
// The state graph is one table (bootstrap_state_table.cpp; bootstrapper/README.md draws it):
// each state's handler and the states that may follow it. The main loop checks every change
// against it before taking it: a pending state the table does not allow after the current one
// is logged and ends the run with kUnexpectedErrorCode, and its handler never runs.
//
// Threads:
// - Main thread (the window): the constructor, the destructor and the window operations below
//   (Start, IsRunning, RequestExit, OnLanguageSelected, the Set*/Confirm*/Request* setters). They
//   store without waiting and return at once.
// - "Bootstrapper" thread: Run, the main loop and every state handler.
// The state word (current and pending state) is one 64-bit atomic: the loop reads both halves
// in one load; the main thread writes only the pending half. The window's flags are atomics
// read by the engine's waits; the selected list item has its own lock.
//
// Lifetime: the destructor joins the thread, so the engine must be on its way out (finished,
// or told to exit or quit) when the controller releases it; the controller asks it to quit
// before releasing it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bootstrapper/bootstrap_state.h"
#include "bootstrapper/errors/bootstrapper_exception.h"
#include "bootstrapper/exception_recovery.h"
#include "bootstrapper/locator/locator.h"
#include "bootstrapper/window/engine_window.h"

namespace Corvalen::Thread {
struct ThreadRecord;
}
namespace qva::analytics {
class AnalyticsManager;
}

namespace Bootstrapper {

class AgentManager;
class InstallerCommandLine;
class UpdateHandler;

// The version text of this program, as the start banner shows it.
inline constexpr char kProgramVersionText[] = "1.0.0.2955";

class Bootstrap {
public:
    // Main thread, from the window's constructor. `controller` is not owned (it owns this
    // bootstrap). Builds the analytics, decides the mode (mode option, else the IsLauncher
    // setting), loads the error tables, sets up crash reporting, takes the start locale and
    // chooses the first pending state; last, registers with the window the wake-up of its waits.
    // Reads the global setup options, so the command line must have been parsed before (an
    // unparsed one reads as all defaults). Throws what a step throws; members built so far are
    // released.
    explicit Bootstrap(EngineWindow* controller);
    // Main thread. Joins the "Bootstrapper" thread, clears the wake-up it registered, then shuts
    // the run down: releases the settings reader, logs "Bootstrapper work completed. Shutting
    // down.", frees the error tables, finishes logging, releases the analytics.
    ~Bootstrap();
    Bootstrap(const Bootstrap&) = delete;
    Bootstrap& operator=(const Bootstrap&) = delete;

    // ---- Window operations (main thread) ----

    // True while the thread exists and has not finished.
    bool IsRunning() const;
    // Creates the "Bootstrapper" thread running Run. False when it could not be created or was
    // started already.
    bool Start();
    // Makes STATE_EXITING pending; true when the thread body has ended or never started.
    bool RequestExit();
    // The language screen was answered: the error messages follow the current language and
    // STATE_CHECK_ENVIRONMENT becomes pending. Only while the language state is pending: a
    // later answer is logged and changes nothing.
    void OnLanguageSelected();
    void SetShortcutChecked(bool checked) { shortcutChecked.store(checked); }
    // The user's answers that the engine waits for: each wakes the engine's wait.
    void SetLaunchRequested(bool requested);
    void RequestRepair();
    void ConfirmUpdate();
    // The install form's answers, forwarded to the agent glue (AgentManager::ConfirmInstall,
    // SetInstallLocation, SetCreateShortcut); nothing while the engine has no agent glue. The
    // form is shown only after the glue exists, and the glue lives until the destructor.
    void ConfirmInstall();
    void SetInstallLocation(const std::string& path);
    void SetCreateShortcut(bool create);
    // The value of the list item the user chose; handed to the client launch.
    void SetSelectedListItem(const std::string& value);
    std::string GetSelectedListItem() const;
    // Decided once by the constructor: true in setup mode, false in launcher mode.
    bool IsSetupMode() const { return setupMode != 0; }
    // The run's Locator, made by the constructor; it locks itself, so any thread may ask it.
    std::shared_ptr<Locator> GetLocator() const { return locator; }

    // ---- For the state handlers ("Bootstrapper" thread) ----

    // Logs "Restart triggered with reason: <name>" (level D), makes STATE_TRIGGER_RESTART
    // pending and keeps the reason.
    void TriggerRestart(RestartReason reason);
    RestartReason GetRestartReason() const { return static_cast<RestartReason>(restartReason); }

    int32_t GetCurrentState() const;
    int32_t GetPendingState() const;
    // Any thread: replaces the pending half of the state word.
    void SetPendingState(int32_t state);

    // The folder of this run's log file, computed once (engine thread): the Locator's, "Logs" in
    // the product setup folder, unless kLogFolderVariable names another.
    std::string GetLogFolder();

    // Relaunches the program at `path` (an application bundle) with `commandLine`'s arguments,
    // elevated (through the platform's elevator) when `elevate`; logs "Respawning bootstrapper:
    // path=... elevate=0|1 arguments={[0]=..., ...}". Whether the launch started.
    bool Respawn(const std::string& path, const InstallerCommandLine& commandLine, bool elevate);

    // Whether the state table lets `to` follow `from` (from STATE_INVALID_PROGRESS_STATE: the
    // first state of a run). Any thread.
    static bool IsLegalTransition(int32_t from, int32_t to);
    struct Transition {
        int32_t from;
        int32_t to;
        bool operator==(const Transition&) const = default;
    };
    // Every transition the state table allows, ordered by `from`, then `to`. Any thread.
    static std::vector<Transition> GetLegalTransitions();

    // Test seam: runs `handler` in place of the built-in handler of `state` (0 to 12) whenever
    // that state becomes current (the transitions into and out of it are checked as always).
    // Call before Start only.
    using StateHandler = std::function<void(Bootstrap&)>;
    void SetStateHandlerForTesting(int32_t state, StateHandler handler);
    // Test seam: what the client check sets when the desktop application needs an update or an
    // install (the update then shows its form). Engine thread (a test's state handler).
    void SetUpdateFormWantedForTesting(bool wanted) { updateFormWanted.store(wanted); }

private:
    static intptr_t ThreadMain(void* self);
    // The thread body: start-up, main loop, and the exception guard around both.
    void Run();
    // The start-up sequence before the main loop: the crash-test thread, the program path's
    // length, the product family's folder, the run's log file, the banner and configuration
    // lines, the crash reporter, the multi-game check, the embedded data, the session hash, the
    // analytics session and the errors the error and agenterror options ask for (thrown from
    // here, so they reach the error screen without any state running).
    void RunStartup();
    // The product family's folder: made when missing (error 14 for a file in its place, 12 for a
    // full disk, 15 when it cannot be made and elevation is no way out, else an elevated
    // restart is requested). Whether it is a folder afterwards.
    bool CreateProductFolder();
    // Creates `path` with its parents; throws 12 when the disk is full. Whether it is a folder.
    bool CreateDirectoryChecked(const std::string& path);
    // Repairs the tree at `path` to `depth`; true when an elevated restart is needed for it.
    bool CheckPermissions(const std::string& path, int32_t depth);
    // The embedded data, the session hash and the analytics session of the start-up.
    void ResolveEmbeddedDataAndSession();
    void OpenLogFile();

    // ---- The state handlers ("Bootstrapper" thread; each sets the next pending state or
    // throws) ----
    void CheckEnvironment();
    void ExtractAgent();
    void StartAgent();
    void CheckAgent();
    void UpdateAgent();
    void CheckPreExistingClient();
    void UpdateClient();
    void LaunchClient();
    void CheckUnregisteredClient();
    void InstallClient();
    void PerformRestart();
    // Saves the run's locale and region in the product family's preferences.
    void WriteLocalePreferences();
    // The agent glue, made on first use (the state that starts the agent).
    AgentManager& Agent();
    void RunStateMachine();
    // Sleeps until the state word differs from `seen` or the quit flag is set (WaitForAnswer).
    void WaitForStateChange(uint64_t seen);
    // Any thread. Wakes the engine's waits so that they read the state word, the window's
    // answers and the quit flag again.
    void WakeUp();
    // Any thread (the quit wake-up): ends what the agent glue waits for (AgentManager::
    // Interrupt), made or not yet.
    void InterruptAgent();
    // Logs and refuses the change from `from` to `to`, which the state table does not allow:
    // throws BootstrapperException kUnexpectedErrorCode with the detail "message".
    [[noreturn]] void RefuseTransition(int32_t from, int32_t to);
    // Runs the handler of `state`; throws std::runtime_error for a value outside the table.
    void RunStateHandler(int32_t state);
    // The state table: one row a state (and one for the start, before any state ran).
    using Handler = void (Bootstrap::*)();
    struct StateRow {
        int32_t state;
        Handler handler;  // null: never run (the start; STATE_EXITING ends the main loop)
        uint32_t next;    // bit s: state s may follow this one
    };
    // The row of `state`; null for a value the table has no row for.
    static const StateRow* FindStateRow(int32_t state);
    // STATE_RUN_AS_TEMPORARY: nothing to do but go on to the agent's extraction.
    void RunAsTemporary();
    // STATE_SELECT_LANGUAGE: asks the window for the language screen; the window's answer
    // (OnLanguageSelected) makes the next state pending.
    void SelectLanguage();
    // Waits until `answered` is true or the quit flag is set (true when answered). Woken by
    // what changes the answer: SetPendingState, the window's answers and the quit request; it
    // never polls.
    bool WaitForAnswer(const std::function<bool()>& answered);
    // Sleeps `ms` milliseconds unless the quit flag is set before or meanwhile; false then.
    bool PauseUnlessQuit(uint32_t ms);
    // The recovery rules (exception_recovery.h) for a handler's exception: returns when the run
    // goes on, with the state they chose pending; throws what the run ends with otherwise.
    // Called only from the main loop's catch handler.
    void HandleException(const BootstrapperException& exception);
    // The product family's folder, whose volume the recovery rules measure: the Locator's
    // ostravelFolder ("" when it could not be found, which measures as unknown).
    std::string GetProductFolder() const;
    // Shows `exception` on the window's error screen (SetError with its code text, message and
    // fatal flag), after logging it.
    void PostException(const BootstrapperException& exception);
    void SetCurrentState(int32_t state);

    // The engine's side of the agent client, made with the run's Locator; deleted by the
    // destructor right after the thread has been joined. Null while the engine has none.
    std::unique_ptr<AgentManager> agentManager;
    // Between the making of agentManager (engine thread) and InterruptAgent (any thread).
    std::mutex agentManagerLock;
    bool agentInterrupted = false;  // under agentManagerLock
    // Made by the constructor with the Locator; decides on and installs the agent.
    std::unique_ptr<UpdateHandler> updateHandler;
    std::shared_ptr<qva::analytics::AnalyticsManager> analytics;  // created by the constructor
    // Created by the constructor, on the main thread; shared with the update handler and the
    // agent glue.
    std::shared_ptr<Locator> locator;
    EngineWindow* controller;  // not owned; owns this

    // currentState in the low half, pendingState in the high half; -1 in both before the
    // constructor's first choice. currentState is written by the engine thread only.
    std::atomic<uint64_t> states;
    // The engine's waits for the window (a new pending state, the update form's answer, launch
    // or repair) and its pauses sleep here; SetPendingState, the window's answers and the quit
    // request (through the wake-up the window calls) wake them.
    std::mutex idleLock;
    std::condition_variable idleWake;
    int32_t restartReason = RESTART_RUN_SETUP;  // engine thread only

    // Flags of the state handlers and the recovery rules. The window writes the four it has
    // setters for; the engine's waits poll them.
    std::atomic<bool> updateFormWanted{false};
    std::atomic<bool> shortcutChecked{false};
    std::atomic<bool> updateConfirmed{false};
    std::atomic<bool> repairRequested{false};
    std::atomic<bool> launchRequested{false};
    bool unregisteredChecked = false;
    bool agentUpdateStarted = false;
    // What the recovery rules read and set (engine thread); agentUpdateWanted starts set in
    // setup mode.
    RecoveryFlags recovery;

    std::string logFolder;  // engine thread; computed on first use
    mutable std::mutex selectedListItemLock;
    std::string selectedListItem;  // under selectedListItemLock
    std::string sessionHash;       // engine thread
    std::string embeddedData;      // engine thread

    Corvalen::Thread::ThreadRecord* thread = nullptr;  // the creator's reference; null before Start
    std::atomic<bool> running{false};                  // true while the thread body runs
    int32_t setupMode = 1;                             // 1 setup mode, 0 launcher mode

    std::map<int32_t, StateHandler> testHandlers;  // written before Start only
};

}  // namespace Bootstrapper
