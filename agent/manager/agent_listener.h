// Agent::AgentListener: the one interface through which the agent client tells the engine what it
// learnt about the agent and its products.
//
// Every callback has an empty default, so a listener overrides only what it handles. Uids are
// product uids; objects arrive in Agent::Scoped pointers that share the client's records (which
// the client changes only on the policy thread, so a listener that keeps one reads it there or
// copies what it needs).
//
// Threads: callbacks run on the thread that raised the event: the "Policy Handler Thread" for
// everything messages and operations report, and the calling thread for the launch error of the
// agent queries (AgentManager::GetAgentVersion, GetAgentSession). A callback may call the
// manager's commands; an exception it throws passes into the raiser.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/manager/agent_error_data.h"
#include "agent/manager/agent_types.h"
#include "agent/manager/scoped.h"

namespace Agent {

class AgentListener {
public:
    virtual ~AgentListener() = default;

    // Once per run: every product of the first game list (less "client" and "quarnvale") has
    // reported its data.
    virtual void OnGamesLoaded() {}
    virtual void OnRegisterResult(const std::string& /*uid*/, int32_t /*code*/) {}
    virtual void OnError(const AgentErrorData& /*error*/) {}
    // `code` is the error that went away.
    virtual void OnErrorResolved(const std::string& /*uid*/, int32_t /*code*/) {}
    virtual void OnInstallFormAccepted(const std::string& /*uid*/) {}
    virtual void OnProgress(const std::string& /*uid*/, AgentOpType /*type*/,
                            const Scoped<InstallProgressInfo>& /*progress*/) {}
    virtual void OnOperationStatus(const std::string& /*uid*/, AgentOpType /*type*/,
                                   OperationStatus /*status*/) {}
    virtual void OnGameList(const std::vector<std::string>& /*uids*/) {}
    virtual void OnGameData(const std::string& /*uid*/, const Scoped<GameData>& /*data*/) {}
    virtual void OnGameRemoved(const std::string& /*uid*/) {}
    virtual void OnVersion(const std::string& /*uid*/, const std::string& /*version*/) {}
    virtual void OnOperationStarted(const std::string& /*uid*/, bool /*newInstall*/) {}
    // Any product but "client" and "quarnvale" (see OnInstallCompleteVersion).
    virtual void OnInstallComplete(const std::string& /*uid*/, bool /*newInstall*/) {}
    virtual void OnInstallFailed(const std::string& /*uid*/, bool /*newInstall*/) {}
    virtual void OnUpdatePhaseEntered(const std::string& /*uid*/) {}
    virtual void OnUpdatePhaseLeft(const std::string& /*uid*/) {}
    virtual void OnBackfillStarted(const std::string& /*uid*/) {}
    virtual void OnBackfillComplete(const std::string& /*uid*/) {}
    virtual void OnPlayableChanged(const std::string& /*uid*/) {}
    // The install of "quarnvale" completed, with its version text.
    virtual void OnInstallCompleteVersion(const std::string& /*uid*/,
                                          const std::string& /*version*/) {}
    // Never called; it keeps its place among the callbacks.
    virtual void OnReserved() {}
    virtual void OnRepairStarted(const std::string& /*uid*/) {}
    virtual void OnRepairComplete(const std::string& /*uid*/, bool /*success*/) {}
    virtual void OnRepairFailed(const std::string& /*uid*/) {}
};

}  // namespace Agent
