// Agent::Testing::EventRecorder: the one recorder of the agent client's events for every agent
// test. It is both an Agent::AgentEvents (what messages and operations report, handed to it by a
// manager of the canned exchange, canned_agent.h) and an Agent::AgentListener (what a real
// manager tells its listeners), and writes every callback of either as one line, in arrival
// order:
//
//   OnGamesLoaded()                       OnRegisterResult(<uid>,<code>)
//   OnError(<target>,<code>)              OnErrorResolved(<uid>,<code>)
//   OnInstallFormAccepted(<uid>)          OnProgress(<uid>,<kind>)
//   OnOperationStatus(<uid>,<kind>,<status>)
//   OnGameList(<uid>,<uid>,...)           OnGameData(<uid>)
//   OnGameRemoved(<uid>)                  OnVersion(<uid>,<version>)
//   OnOperationStarted(<uid>,<newInstall>)
//   OnInstallComplete(<uid>,<newInstall>)             (the listener's)
//   OnInstallComplete(<uid>,<version>,<newInstall>)   (the events')
//   OnInstallCompleteVersion(<uid>,<version>)
//   OnInstallFailed(<uid>,<newInstall>)   OnUpdatePhaseEntered(<uid>)
//   OnUpdatePhaseLeft(<uid>)              OnBackfillStarted(<uid>)
//   OnBackfillComplete(<uid>)             OnPlayableChanged(<uid>)
//   OnRepairStarted(<uid>)                OnRepairComplete(<uid>,<success>)
//   OnRepairFailed(<uid>)                 OnReserved()
//   OnInstallFormRequest(<uid>)           OnInstallParametersNeeded(<uid>)
//   OnGameReported(<uid>)
//
// Numbers are decimal, flags "true"/"false". What a line leaves out is kept beside it: every
// error record, a copy of every progress record and form as it was when raised, and the objects
// of the last progress, form and game data. Install contexts and other doubles may write lines
// of their own into the same recorder (Add), so the order between them shows.
//
// Threads: any thread may raise or read at once; one mutex guards everything, and the waits are
// bounded. A recorder given a journal (SetJournal) also appends "<name>:<line>" to it under the
// journal's own mutex, so that the order across several recorders shows.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/manager/agent_error_data.h"
#include "agent/manager/agent_events.h"
#include "agent/manager/agent_listener.h"
#include "agent/manager/scoped.h"
#include "agent/protocol/game_data.h"
#include "agent/protocol/product_records.h"

namespace Agent::Testing {

// The longest any wait of the agent tests lasts: generous, since the suites run in parallel and
// under the sanitizers.
inline constexpr int kWaitMs = 20000;

class EventRecorder : public AgentEvents, public AgentListener {
public:
    explicit EventRecorder(std::string name = "");
    EventRecorder(const EventRecorder&) = delete;
    EventRecorder& operator=(const EventRecorder&) = delete;

    // --- both interfaces ---
    void OnError(const AgentErrorData& error) override;
    void OnRegisterResult(const std::string& uid, int32_t code) override;
    void OnErrorResolved(const std::string& uid, int32_t code) override;
    void OnProgress(const std::string& uid, AgentOpType type,
                    const Scoped<InstallProgressInfo>& progress) override;
    void OnGameData(const std::string& uid, const Scoped<GameData>& data) override;
    void OnPlayableChanged(const std::string& uid) override;
    void OnVersion(const std::string& uid, const std::string& version) override;
    void OnInstallFormAccepted(const std::string& uid) override;
    void OnOperationStatus(const std::string& uid, AgentOpType type,
                           OperationStatus status) override;
    void OnOperationStarted(const std::string& uid, bool newInstall) override;
    void OnInstallFailed(const std::string& uid, bool newInstall) override;
    void OnUpdatePhaseEntered(const std::string& uid) override;
    void OnUpdatePhaseLeft(const std::string& uid) override;
    void OnBackfillStarted(const std::string& uid) override;
    void OnBackfillComplete(const std::string& uid) override;
    void OnGameRemoved(const std::string& uid) override;
    void OnGameList(const std::vector<std::string>& uids) override;
    void OnRepairStarted(const std::string& uid) override;
    void OnRepairComplete(const std::string& uid, bool success) override;
    void OnRepairFailed(const std::string& uid) override;

    // --- AgentEvents only ---
    void OnInstallComplete(const std::string& uid, const std::string& version,
                           bool newInstall) override;
    void OnInstallFormRequest(const std::string& uid, const Scoped<InstallForm>& form) override;
    void OnInstallParametersNeeded(const std::string& uid) override;
    void OnGameReported(const std::string& uid) override;

    // --- AgentListener only ---
    void OnGamesLoaded() override;
    void OnInstallComplete(const std::string& uid, bool newInstall) override;
    void OnInstallCompleteVersion(const std::string& uid, const std::string& version) override;
    void OnReserved() override;

    // Appends one line of the caller's own, with the calling thread's core thread name.
    void Add(const std::string& line);
    // Also appends "<name>:<line>" for each line to `journal` under `journalMutex` (both not
    // owned; null stops it). Set before anything is raised.
    void SetJournal(std::vector<std::string>* journal, std::mutex* journalMutex);

    // --- what was recorded ---
    std::vector<std::string> Calls() const;
    // The core thread name of each line's raiser ("" for a thread without one).
    std::vector<std::string> Threads() const;
    std::vector<AgentErrorData> Errors() const;
    // The last error; a default record and a test failure when there was none.
    AgentErrorData LastError() const;
    // Copies of the progress records and forms as they were when raised, in order.
    std::vector<InstallProgressInfoValues> Progress() const;
    std::vector<InstallFormValues> Forms() const;
    // The last of them (zeroes when none).
    InstallProgressInfoValues LastProgress() const;
    InstallFormValues LastForm() const;
    // The objects of the last OnProgress, OnInstallFormRequest and OnGameData (null when none).
    Scoped<InstallProgressInfo> LastProgressRecord() const;
    Scoped<InstallForm> LastFormRecord() const;
    Scoped<GameData> LastGameData() const;

    // How many lines are exactly `line`.
    size_t Count(const std::string& line) const;
    // How many lines are of the callback `name` ("OnError" counts every OnError line).
    size_t CountOf(std::string_view name) const;
    // The lines of the callbacks in `names`, in order.
    std::vector<std::string> Of(const std::vector<std::string>& names) const;
    // The lines that begin with `prefix`, in order.
    std::vector<std::string> Matching(const std::string& prefix) const;
    // Every line followed by a newline, for failure messages.
    std::string Text() const;
    // Forgets everything recorded so far.
    void Clear();

    // Bounded waits: until `done` holds for the lines so far, until `line` has come `count`
    // times, until any of `lines` has come (the first found, "" when none came).
    bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                   int ms = kWaitMs) const;
    bool WaitFor(const std::string& line, size_t count = 1, int ms = kWaitMs) const;
    std::string WaitForAny(const std::vector<std::string>& lines, int ms = kWaitMs) const;

private:
    void Record(std::string line);

    const std::string name_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> calls_;  // guarded by mutex_, like all below
    std::vector<std::string> threads_;
    std::vector<AgentErrorData> errors_;
    std::vector<InstallProgressInfoValues> progress_;
    std::vector<InstallFormValues> forms_;
    Scoped<InstallProgressInfo> lastProgress_;
    Scoped<InstallForm> lastForm_;
    Scoped<GameData> lastGameData_;
    std::vector<std::string>* journal_ = nullptr;  // not owned
    std::mutex* journalMutex_ = nullptr;           // not owned
};

// The callback name of a recorded line: the text before its "(".
std::string CallbackName(const std::string& line);

// Success when every line of `expected` appears in `calls` in this order (others may come
// between them); else the first one missing, with every call.
::testing::AssertionResult InOrder(const std::vector<std::string>& calls,
                                   const std::vector<std::string>& expected);

}  // namespace Agent::Testing
