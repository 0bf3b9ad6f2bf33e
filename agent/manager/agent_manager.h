// Agent::AgentManager: the public face of the agent client, through which the engine drives the
// update agent: its commands ask the agent to do something, its queries read what the agent
// reported, and its listeners (the ListenerRegistry base) hear everything that follows.
//
// Commands never report failure to their caller: the outcome arrives later through listener
// callbacks. The manager is not reference counted; its owner deletes it through the virtual
// destructor, which stops it.
//
// Threads: see AgentManagerImpl for which operations run on the calling thread and which are
// handed to the "Policy Handler Thread".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/connection/parsed_data.h"
#include "agent/manager/agent_listener.h"
#include "agent/manager/agent_types.h"
#include "agent/manager/install_context.h"
#include "agent/manager/listener_registry.h"
#include "agent/manager/scoped.h"

namespace Agent {

class AgentManager : public ListenerRegistry<AgentListener> {
public:
    ~AgentManager() override = default;

    // Registers the game-list policy and starts the policy thread.
    virtual void Start() = 0;
    // Stops and joins the policy thread, then shuts the agent down.
    virtual void Stop() = 0;

    virtual void RefreshGameList() = 0;
    virtual void UpdateAgent() = 0;
    virtual void StartInstall(const std::string& uid, bool stopAll) = 0;
    virtual void CancelInstall(const std::string& uid) = 0;
    virtual void StopInstall(const std::string& uid) = 0;
    // LaunchGame(uid, "", {}).
    virtual void LaunchGame(const std::string& uid) = 0;
    virtual void LaunchGame(const std::string& uid, const std::string& binaryType,
                            const std::vector<std::string>& arguments) = 0;
    virtual void StartBackfill(const std::string& uid, bool backgroundDownload) = 0;
    virtual void CancelBackfill(const std::string& uid) = 0;
    virtual void StopBackfill(const std::string& uid) = 0;
    virtual void RequestVersion(const std::string& uid) = 0;
    virtual void Uninstall(const std::string& uid) = 0;
    virtual void StartRepair(const std::string& uid, bool stopAll) = 0;
    virtual void CancelRepair(const std::string& uid) = 0;
    virtual void StopRepair(const std::string& uid) = 0;
    virtual void CreateShortcut(const std::string& uid, const std::string& title) = 0;
    virtual void CancelOperations(const std::string& uid) = 0;
    virtual void SubmitFormValues(const std::string& uid, const ParsedData& values) = 0;
    // Always queued, also on the policy thread.
    virtual void SubmitLocalRequest(const std::string& uid,
                                    const Scoped<LocalRequestInfo>& answer) = 0;
    // Posts {"opt_in_feedback": flag} to "/agent" unless the agent has accepted it already.
    virtual void SetBetaOptIn(bool flag) = 0;
    virtual void RegisterWithInstructions(const std::string& product, const std::string& patchUrl,
                                          const std::string& primaryLocaleHint,
                                          const std::string& patchRegionHint,
                                          const std::string& installFolder,
                                          const std::string& uid) = 0;
    virtual void Register(const std::string& uid, const std::string& instructions) = 0;
    // Registers `context` (not owned) under its uid and starts its install. False, and nothing
    // done, when a context is registered for the uid already or the product is installed.
    virtual bool AddInstallContext(InstallContext* context) = 0;
    // Unregisters `context` when it is the one registered under its uid.
    virtual void RemoveInstallContext(InstallContext* context) = 0;
    virtual void Install(const std::string& uid, const std::string& patchUrl,
                         const std::string& product, const std::string& locale,
                         const std::string& region, InstallType type) = 0;
    // The product's resource, created when missing (null only when none can be made).
    virtual Scoped<GameResource> GetGameResource(const std::string& uid) = 0;
    // The product's resource or null; never creates.
    virtual Scoped<GameResource> FindGameResource(const std::string& uid) = 0;
    // Reconnect to the agent, then its version / session as they stand; a failure to reach or
    // launch the agent is reported to the listeners (OnError) on the calling thread, not thrown.
    virtual std::string GetAgentVersion() = 0;
    virtual std::string GetAgentSession() = 0;
    // The agent's user id as last read; no reconnect.
    virtual std::string GetAgentUserId() = 0;
    // Non-zero makes the manager passive: no game-list polling, no product polling, and
    // Uninstall keeps the install resource.
    virtual void SetOption(int32_t value) = 0;
    // Sends one request (POST with a body, GET without) to `path`; `callback` (may be empty)
    // gets the result: 0 handled, the agent's error code, or 2400 when no reply was handled.
    virtual void SendLocalRequest(const std::string& path, const std::string& body,
                                  std::function<void(int)> callback) = 0;
};

}  // namespace Agent
