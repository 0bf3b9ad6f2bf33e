// Bootstrapper::SimpleInstallContext: the engine's side of one install of the desktop
// application (Agent::InstallContext). It supplies the install's parameters, keeps the answer to
// the agent's install form, fills in what the agent leaves open, shows the form in the window
// when the user has to decide, takes the user's choices, and sends the answer from the engine's
// thread until the agent reports that the install has started.
//
// Ownership: made and owned by Bootstrapper::AgentManager (at most one a run). The agent client
// is not owned; the owner destroys the agent client first, so no callback arrives after the
// context is gone.
//
// Threads:
// - the agent client's "Policy Handler Thread": OnInstallFormRequest, OnInstallStarted (and the
//   empty callbacks); the getters are read on the thread that registers the context;
// - the window's main thread (through the bootstrap) or the engine's thread (the automatic
//   answer): SetInstallLocation, SetCreateShortcut, ConfirmInstall;
// - the engine's "Bootstrapper" thread: AddLanguage, WaitForInstallForm.
// The answer is guarded by one lock; each send hands the agent client a copy taken under it, so
// the client never reads a record that a setter is changing. Every change of `answered` or
// `started` is followed by a signal of the context's event.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "agent/manager/agent_manager.h"
#include "agent/operations/operation_types.h"
#include "agent/protocol/product_records.h"
#include "bootstrapper/agent/progress_record.h"
#include "bootstrapper/agent/wake_event.h"
#include "bootstrapper/window/engine_window.h"

namespace Bootstrapper {

// After this long without any change (just over five seconds, nanoseconds) the wait sends the
// answer again, as not final, so that the agent's form stays alive.
inline constexpr int64_t kFormResendIntervalNs = 5000000001LL;
// How long one pass of the wait sleeps on the context's event.
inline constexpr uint32_t kFormWaitStepMs = 100;

class SimpleInstallContext : public Agent::InstallContext {
public:
    // `agentClient` and `window` are not owned. A non-empty `archivePath` installs from that
    // setup archive (tome kind 1), else from the network (tome kind 0). The shortcut starts at
    // "all".
    SimpleInstallContext(Agent::AgentManager* agentClient, EngineWindow* window, std::string uid,
                         std::string patchUrl, std::string product, std::string locale,
                         std::string region, const std::string& archivePath);
    ~SimpleInstallContext() override;
    SimpleInstallContext(const SimpleInstallContext&) = delete;
    SimpleInstallContext& operator=(const SimpleInstallContext&) = delete;

    // ---- Agent::InstallContext ----
    std::string GetUid() override { return uid; }
    std::string GetInstructionsPatchUrl() override { return patchUrl; }
    std::string GetInstructionsProduct() override { return product; }
    std::string GetLocale() override { return locale; }
    std::string GetRegion() override { return region; }
    // The answer's tome kind: network (0) or setup archive (1).
    Agent::InstallType GetInstallType() override;
    void OnAdded() override {}
    // Fills the defaults into the answer; when that changed it, the answer goes back without
    // asking the user; otherwise the window is asked to show the form (and an answer given
    // before the form goes back).
    void OnInstallFormRequest(const Agent::Scoped<Agent::InstallForm>& form) override;
    void OnInstallParametersNeeded() override {}
    // Moves the window to the install-progress screen and ends the wait.
    void OnInstallStarted() override;

    // ---- the user's choices ----
    // A folder that differs, ignoring letter case, from the answer's replaces it and is sent.
    void SetInstallLocation(const std::string& path);
    // "all" or "none"; sent when it changes.
    void SetCreateShortcut(bool create);
    // The answer is final; sent at once.
    void ConfirmInstall();
    // Adds `language` to the answer's list unless it is there in any letter case; it becomes
    // the answer's language when that is still empty.
    void AddLanguage(const std::string& language);

    // Engine thread. Sends the answer whenever it changed, and again as not final every
    // kFormResendIntervalNs without a change, until the agent reports the start, the window's
    // quit flag is set, or (on a pass without a change) `record` holds an error code. Nothing is
    // sent before the agent has asked for the form: an answer given earlier (the automatic one)
    // goes out with the form's defaults once it has. Raises nothing: an error stays in the
    // record for the caller.
    void WaitForInstallForm(const ProgressRecord& record);

    // Copies of the state, for the owner and tests.
    Agent::LocalRequestInfoValues GetAnswer() const;
    bool IsStarted() const { return started.load(); }

    // Test seam: the nanosecond clock of the re-send (empty restores Corvalen::Time::GetTime).
    // Call before WaitForInstallForm.
    void SetClockForTesting(std::function<int64_t()> clock);

private:
    // Sends a copy of the answer to the agent client.
    void SendAnswer();
    int64_t Now() const;

    EngineWindow* window;  // not owned
    const std::string uid;
    const std::string patchUrl;
    const std::string product;
    const std::string locale;
    const std::string region;
    std::atomic<bool> answered{false};
    std::atomic<bool> started{false};
    std::atomic<bool> formRequested{false};  // the agent has asked for the form once
    mutable std::mutex answerLock;
    Agent::LocalRequestInfoValues answer;  // under answerLock
    Agent::AgentManager* agentClient;      // not owned
    WakeEvent event;
    std::function<int64_t()> clock;  // empty: Corvalen::Time::GetTime
    bool lastSendKnown = false;      // engine thread
    int64_t lastSend = 0;            // engine thread: when the wait last re-sent the answer
};

// The answer's folder when the agent proposes `defaultFolder` and the application's folder
// name `folderName`: the two joined with exactly one separator; either one alone when the
// other is empty.
std::string JoinInstallFolder(const std::string& defaultFolder, const std::string& folderName);

}  // namespace Bootstrapper
