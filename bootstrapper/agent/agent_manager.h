// Bootstrapper::AgentManager: the engine's one object between its state machine and the agent
// client. It starts the agent client and connects to the agent, listens to everything the
// client reports (Agent::AgentListener), keeps two progress records (the agent's update of
// itself, and the desktop application's product), owns the install context of the run, and
// drives the agent's self-update and the operations on the desktop application: the waits
// feed the window's progress zones and turn errors the agent reports into
// Bootstrapper::AgentException on the engine's thread.
//
// Ownership: the bootstrap owns the manager; the manager owns the agent client (made by
// StartAgent) and the install context (made by InstallClient), and shares the locator. The
// window is never owned. The destructor stops the agent client (its "Policy Handler Thread"
// ends and a connected agent is told goodbye), unregisters the listener, destroys the client
// and only then the install context, which that thread may call until it has stopped.
//
// Threads:
// - the engine's "Bootstrapper" thread: every operation (StartAgent, the waits, the product
//   operations);
// - any thread: Interrupt (the user's quit);
// - the agent client's "Policy Handler Thread": the listener callbacks (OnError also on the
//   engine's thread, for a failed connection during StartAgent); they only store into a record
//   and signal its event;
// - the window's main thread (through the bootstrap): ConfirmInstall, SetInstallLocation,
//   SetCreateShortcut, which only reach the install context, under a lock.
// Failures reported by the agent are raised at the next wake-up of a wait on the affected
// record; StartAgent itself never throws for an agent it cannot reach.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/manager/agent_listener.h"
#include "agent/manager/agent_manager.h"
#include "agent/operations/client_layer.h"
#include "bootstrapper/agent/locator_view.h"
#include "bootstrapper/agent/progress_record.h"
#include "bootstrapper/agent/simple_install_context.h"
#include "bootstrapper/cmdline/installer_command_line.h"
#include "bootstrapper/window/engine_window.h"

namespace Agent {
class AgentManagerImpl;
class AgentServer;
class GameResource;
}  // namespace Agent

namespace Bootstrapper {

class AppCommandLine;

// The uid under which the agent updates itself, and the target of errors about the agent.
inline constexpr char kAgentUpdateUid[] = "corvalen_update_agent";
inline constexpr char kAgentTarget[] = "agent";
// The uid of a product whose registration has not settled on a uid yet.
inline constexpr char kUndeterminedUid[] = "qva_undetermined_";
// One step of every wait on a record.
inline constexpr uint32_t kRecordWaitStepMs = 100;
// How long the launch waits for the agent to report the desktop application running before it
// gives up (error 93). The agent polls a started game every 5 s, so this is generous.
inline constexpr uint32_t kLaunchWaitLimitMs = 120000;
// Test seams of the agent's waits (environment variables, milliseconds): the limit of the probe
// loops and the final probe's time-out (30000 unless set), and every request's idle time-out
// (15000 unless set; connecting waits at most as long). Runs of the whole program against a
// stand-in that stalls set them short.
inline constexpr char kAgentWaitVariable[] = "OSTV_AGENT_WAIT_MS";
inline constexpr char kAgentRequestTimeoutVariable[] = "OSTV_AGENT_REQUEST_TIMEOUT_MS";
// Agent codes of an impediment: the agent waits for something the user must do.
inline constexpr int32_t kFirstImpedimentCode = 800;
inline constexpr int32_t kLastImpedimentCode = 810;
// Agent code thrown by a second install in one run.
inline constexpr int32_t kInstallInProgressAgentCode = 2600;

class AgentManager : public Agent::AgentListener {
public:
    // Copies the product uid from `locator` (never refreshed). `setupCommandLine` (not owned,
    // must outlive the manager) is the setup program's own command line, whose `gamepath`
    // option and unrecognised arguments go into the desktop application's command line.
    explicit AgentManager(std::shared_ptr<LocatorView> locator,
                          const InstallerCommandLine& setupCommandLine = GetInstallerCommandLine());
    ~AgentManager() override;
    AgentManager(const AgentManager&) = delete;
    AgentManager& operator=(const AgentManager&) = delete;

    // ---- the agent ----

    // Creates the agent client on first use (server from the locator's process path, else its
    // bundle path; its current language; the channel "default"; `transportMode`; `sessionHash`),
    // starts it, resets the agent record and connects to the agent on this thread, launching it
    // when nothing answers; keeps the agent's session and user id. A failure to reach or launch
    // the agent arrives as an error for target "agent" in both records.
    void StartAgent(int32_t transportMode, const std::string& sessionHash);
    // Whether the last StartAgent reached the agent (false before, and when it could not).
    bool IsAgentReached() const { return agentReached.load(); }
    // The user's quit: ends every request to the agent and every wait for it under way (the
    // engine's connection in StartAgent included) and sends nothing more but the goodbye, so
    // the engine's thread is never held by a silent agent. A StartAgent that follows does the
    // same at once. Any thread (the window's, through the engine's quit wake-up); never taken
    // back.
    void Interrupt();
    void ResetAgentRecord() { agentRecord.Reset(); }
    // Has the agent update itself, shows its progress in ZONE_UPDATEAGENT and waits until it
    // completes or the window quits; then opts in to the agent's feedback (not after a throw).
    void UpdateAgent(EngineWindow* window);
    // Waits on `record` in 100 ms steps until it is complete or the window quits. Each wake-up
    // checks the record (HandleImpediment, which may throw) and moves `zone` to `progress`.
    void TrackProgress(EngineWindow* window, uint32_t zone, ProgressRecord& record,
                       const std::atomic<double>& progress);
    // One wake-up's check: an impediment (800-810) is logged once and not raised; any other
    // error is thrown (ThrowIfAgentError); an impediment that went away is logged with its time.
    void HandleImpediment(ProgressRecord& record);
    // Throws AgentException (the record's code and details) when the record holds an error.
    void ThrowIfAgentError(const ProgressRecord& record);
    // The agent's user id and session as StartAgent read them; empty before.
    std::string GetAgentUserId() const;
    std::string GetAgentSession() const;

    // ---- the install form's answers (window's main thread; nothing without a context) ----
    void ConfirmInstall();
    void SetInstallLocation(const std::string& path);
    void SetCreateShortcut(bool create);

    // ---- the desktop application ----

    // Whether the agent knows the product as installed. Waits until the agent has reported on
    // it and no registration of it is running, or the window quits; raises a recorded error.
    bool IsClientKnown(EngineWindow* window);
    // Whether the installed build is the current one; has the agent check the version first
    // when it has none. Raises a recorded error.
    bool IsClientCurrent(EngineWindow* window);
    bool IsRegisterActive(const Agent::Scoped<Agent::GameResource>& resource) const;
    bool IsLaunchActive();
    bool IsInstallActive();
    // Update and repair, tracked in their zones until complete or the window quits.
    void UpdateClient(EngineWindow* window);
    void RepairClient(EngineWindow* window);
    // Registers the installation in `folder` with the agent; waits until the registration
    // ended, an error arrived (not raised) or the window quits.
    void SendInstallRequest(EngineWindow* window, const std::string& folder);
    // Has the agent register the product from the patch service; shows the update-waiting
    // indication while the agent reports 1008.
    void SendPatchRequest(EngineWindow* window);
    // Installs the product: one install context a run (a second call throws agent code 2600),
    // the install form answered through the window (or automatically in the product family's
    // folder), then the install tracked until complete or the window quits. `archivePath` empty
    // installs from the network.
    void InstallClient(EngineWindow* window, const std::string& patchUrl, const std::string& locale,
                       const std::string& region, bool automaticAnswer,
                       const std::string& archivePath);
    // Has the agent launch the desktop application with its command line (install or launch
    // arguments) and `binaryType`; waits until the launch became active. Throws engine error 94
    // for a conflict, 93 for any other failure or when the wait runs past kLaunchWaitLimitMs;
    // returns quietly when the window quits meanwhile.
    void LaunchClientViaAgent(EngineWindow* window, bool forInstall, const std::string& binaryType);
    void LaunchClientToInstall(EngineWindow* window, const std::string& binaryType);
    void LaunchClientToLaunch(EngineWindow* window, const std::string& binaryType);
    void LaunchViaAgent(EngineWindow* window, const std::vector<std::string>& arguments,
                        const std::string& binaryType);
    // The desktop application's command line for an install, and for a launch.
    std::vector<std::string> BuildInstallArguments();
    std::vector<std::string> BuildLaunchArguments();

    // 0 until InstallClient ran; then 1 for an install from a setup archive, 2 from the network.
    int32_t GetClientInstallKind() const { return clientInstallKind; }

    // ---- Agent::AgentListener (the agent client's threads) ----
    void OnRegisterResult(const std::string& uid, int32_t code) override;
    void OnError(const Agent::AgentErrorData& error) override;
    void OnErrorResolved(const std::string& uid, int32_t code) override;
    void OnProgress(const std::string& uid, Agent::AgentOpType type,
                    const Agent::Scoped<Agent::InstallProgressInfo>& progress) override;
    void OnOperationStatus(const std::string& uid, Agent::AgentOpType type,
                           Agent::OperationStatus status) override;
    void OnGameData(const std::string& uid, const Agent::Scoped<Agent::GameData>& data) override;
    void OnGameRemoved(const std::string& uid) override;
    void OnInstallComplete(const std::string& uid, bool newInstall) override;
    void OnInstallCompleteVersion(const std::string& uid, const std::string& version) override;
    void OnRepairComplete(const std::string& uid, bool success) override;

    // ---- for the state machine's tests and the glue's own ----
    ProgressRecord& GetClientRecord() { return clientRecord; }
    ProgressRecord& GetAgentRecord() { return agentRecord; }
    Agent::AgentManager* GetAgentClient() const;
    // Test seams, called before StartAgent: `hook` sees each new agent server before it
    // connects (probe timing, request time-outs); the launch wait's limit.
    void SetServerHookForTesting(std::function<void(Agent::AgentServer&)> hook);
    void SetLaunchWaitLimitForTesting(uint32_t ms) { launchWaitLimitMs = ms; }

private:
    bool IsProduct(const std::string& uid) const;
    // The product's game resource (made when missing); null without an agent client.
    Agent::Scoped<Agent::GameResource> ProductResource();
    // Whether the agent has reported on the product and no new report of it is due or under
    // way. Once it is, the fields of the product's record are the policy thread's finished
    // writes: the first report clears an atomic flag, and a report asked for later is done
    // when the scheduler (under its mutex) no longer holds it due or in flight.
    bool IsProductDataSettled(const Agent::Scoped<Agent::GameResource>& resource);
    void ResetClientRecord() { clientRecord.Reset(); }
    // setlanguage and setregion, when an install context exists.
    void ApplySetLanguageAndRegion(AppCommandLine& line);
    // The setup program's unrecognised arguments parsed over the engine's values, then the
    // built list.
    std::vector<std::string> FinishArguments(AppCommandLine& line);

    std::mutex startMutex;  // held for the whole of StartAgent
    // Guards the agentClient and agentServer pointers between StartAgent, which makes them, and
    // Interrupt (any thread); the engine's thread reads them without the lock, being their only
    // writer.
    std::mutex clientLock;
    bool interrupted = false;  // under clientLock
    std::atomic<bool> agentReached{false};
    const std::string productUid;
    mutable std::mutex agentInfoLock;  // guards agentSession and agentUserId
    std::string agentSession;
    std::string agentUserId;
    std::atomic<double> agentProgress{0.0};
    std::atomic<double> clientProgress{0.0};
    ProgressRecord clientRecord;
    ProgressRecord agentRecord;
    int32_t clientInstallKind = 0;  // engine thread
    std::shared_ptr<LocatorView> locator;
    const InstallerCommandLine& setupCommandLine;  // not owned
    Agent::AgentClientLayer layer;                 // stateless; outlives the agent client
    std::unique_ptr<Agent::AgentManagerImpl> agentClient;
    // The client's connection, kept from before the client is made (under clientLock).
    Agent::Scoped<Agent::AgentServer> agentServer;
    mutable std::mutex contextLock;  // guards the installContext pointer against the window
    std::unique_ptr<SimpleInstallContext> installContext;
    // The impediment last logged and since when (nanoseconds); engine thread only.
    int32_t lastImpediment = 0;
    int64_t impedimentSince = 0;
    std::function<void(Agent::AgentServer&)> serverHook;  // before StartAgent only
    uint32_t launchWaitLimitMs = kLaunchWaitLimitMs;
};

// Whether an agent that reports `agentUserId` runs as the user `currentUserId` (the decimal
// real user id): equal byte for byte. An empty id does not match: an agent that cannot say who
// it runs as is not trusted with this user's files.
bool AgentRunsAsUser(const std::string& agentUserId, const std::string& currentUserId);

}  // namespace Bootstrapper
