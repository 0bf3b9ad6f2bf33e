// Agent::AgentEvents: how messages, operations and the sending machinery report what they learnt.
// They never call listeners themselves; the manager (AgentManagerImpl) implements this interface
// and decides what its listeners see (which events are dropped for the excluded uids, which go to
// an install context instead).
//
// Threads: raised on the thread that processes the reply, normally the "Policy Handler Thread";
// an implementation runs its listeners on that same thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/manager/agent_error_data.h"
#include "agent/manager/agent_types.h"
#include "agent/manager/scoped.h"

namespace Agent {

class AgentEvents {
public:
    virtual ~AgentEvents() = default;

    virtual void OnError(const AgentErrorData& error) = 0;
    virtual void OnRegisterResult(const std::string& uid, int32_t code) = 0;
    virtual void OnErrorResolved(const std::string& uid, int32_t code) = 0;
    virtual void OnProgress(const std::string& uid, AgentOpType type,
                            const Scoped<InstallProgressInfo>& progress) = 0;
    virtual void OnGameData(const std::string& uid, const Scoped<GameData>& data) = 0;
    virtual void OnPlayableChanged(const std::string& uid) = 0;
    virtual void OnVersion(const std::string& uid, const std::string& version) = 0;
    virtual void OnInstallFormAccepted(const std::string& uid) = 0;
    virtual void OnOperationStatus(const std::string& uid, AgentOpType type,
                                   OperationStatus status) = 0;
    virtual void OnOperationStarted(const std::string& uid, bool newInstall) = 0;
    virtual void OnInstallComplete(const std::string& uid, const std::string& version,
                                   bool newInstall) = 0;
    virtual void OnInstallFailed(const std::string& uid, bool newInstall) = 0;
    virtual void OnUpdatePhaseEntered(const std::string& uid) = 0;
    virtual void OnUpdatePhaseLeft(const std::string& uid) = 0;
    virtual void OnBackfillStarted(const std::string& uid) = 0;
    virtual void OnBackfillComplete(const std::string& uid) = 0;
    virtual void OnInstallFormRequest(const std::string& uid, const Scoped<InstallForm>& form) = 0;
    virtual void OnInstallParametersNeeded(const std::string& uid) = 0;
    virtual void OnGameRemoved(const std::string& uid) = 0;
    virtual void OnGameList(const std::vector<std::string>& uids) = 0;
    // A product's game data was reported for the first time.
    virtual void OnGameReported(const std::string& uid) = 0;
    virtual void OnRepairStarted(const std::string& uid) = 0;
    virtual void OnRepairComplete(const std::string& uid, bool success) = 0;
    virtual void OnRepairFailed(const std::string& uid) = 0;
};

}  // namespace Agent
