// What the listeners see of the events that messages, operations and the sending machinery
// report. Each closure binds the listener's callback with copies of the event's arguments, made
// once and shared by every listener; Scoped records add a reference instead of being copied.
#include <string>
#include <utility>
#include <vector>

#include "agent/manager/agent_manager_impl.h"

namespace Agent {

void AgentManagerImpl::OnError(const AgentErrorData& error) {
    Notify([error](AgentListener* listener) { listener->OnError(error); });
}

// Not filtered by IsExcluded, so a result for an excluded product reaches the listeners too. The
// same holds for OnErrorResolved, OnProgress, OnGameData, OnOperationStatus and OnGameRemoved.
void AgentManagerImpl::OnRegisterResult(const std::string& uid, int32_t code) {
    Notify([uid, code](AgentListener* listener) { listener->OnRegisterResult(uid, code); });
}

void AgentManagerImpl::OnErrorResolved(const std::string& uid, int32_t code) {
    Notify([uid, code](AgentListener* listener) { listener->OnErrorResolved(uid, code); });
}

void AgentManagerImpl::OnProgress(const std::string& uid, AgentOpType type,
                                  const Scoped<InstallProgressInfo>& progress) {
    Notify([uid, type, progress](AgentListener* listener) {
        listener->OnProgress(uid, type, progress);
    });
}

void AgentManagerImpl::OnGameData(const std::string& uid, const Scoped<GameData>& data) {
    Notify([uid, data](AgentListener* listener) { listener->OnGameData(uid, data); });
}

// Drops the event for the two excluded uids before a closure is built, so listeners see nothing at
// all for them. The other methods that begin with this check work the same way.
void AgentManagerImpl::OnPlayableChanged(const std::string& uid) {
    if (IsExcluded(uid))
        return;
    Notify([uid](AgentListener* listener) { listener->OnPlayableChanged(uid); });
}

void AgentManagerImpl::OnVersion(const std::string& uid, const std::string& version) {
    if (IsExcluded(uid))
        return;
    Notify([uid, version](AgentListener* listener) { listener->OnVersion(uid, version); });
}

void AgentManagerImpl::OnInstallFormAccepted(const std::string& uid) {
    // The context hears of the start before the listeners do. FindInstallContext has released its
    // mutex by the time it returns, so the callback runs without that lock and may itself remove
    // the context. A uid without a context skips this step, and the listeners are still told.
    if (InstallContext* context = FindInstallContext(uid))
        context->OnInstallStarted();
    Notify([uid](AgentListener* listener) { listener->OnInstallFormAccepted(uid); });
}

void AgentManagerImpl::OnOperationStatus(const std::string& uid, AgentOpType type,
                                         OperationStatus status) {
    Notify([uid, type, status](AgentListener* listener) {
        listener->OnOperationStatus(uid, type, status);
    });
}

void AgentManagerImpl::OnOperationStarted(const std::string& uid, bool newInstall) {
    if (IsExcluded(uid))
        return;
    Notify([uid, newInstall](AgentListener* listener) {
        listener->OnOperationStarted(uid, newInstall);
    });
}

void AgentManagerImpl::OnInstallComplete(const std::string& uid, const std::string& version,
                                         bool newInstall) {
    // This uid has to be tested by itself, ahead of the client's: it is excluded elsewhere, but
    // its completion is reported through a separate callback that carries the version. The closure
    // names the constant, so it copies the version and no uid, and newInstall is not passed on.
    if (uid == kExcludedGameUid) {
        Notify([version](AgentListener* listener) {
            listener->OnInstallCompleteVersion(kExcludedGameUid, version);
        });
        return;
    }
    if (uid == kExcludedClientUid)
        return;
    // Ordinary products get the newInstall flag but not the version.
    Notify([uid, newInstall](AgentListener* listener) {
        listener->OnInstallComplete(uid, newInstall);
    });
}

void AgentManagerImpl::OnInstallFailed(const std::string& uid, bool newInstall) {
    if (IsExcluded(uid))
        return;
    Notify(
        [uid, newInstall](AgentListener* listener) { listener->OnInstallFailed(uid, newInstall); });
}

void AgentManagerImpl::OnUpdatePhaseEntered(const std::string& uid) {
    if (IsExcluded(uid))
        return;
    Notify([uid](AgentListener* listener) { listener->OnUpdatePhaseEntered(uid); });
}

void AgentManagerImpl::OnUpdatePhaseLeft(const std::string& uid) {
    if (IsExcluded(uid))
        return;
    Notify([uid](AgentListener* listener) { listener->OnUpdatePhaseLeft(uid); });
}

void AgentManagerImpl::OnBackfillStarted(const std::string& uid) {
    if (IsExcluded(uid))
        return;
    Notify([uid](AgentListener* listener) { listener->OnBackfillStarted(uid); });
}

void AgentManagerImpl::OnBackfillComplete(const std::string& uid) {
    if (IsExcluded(uid))
        return;
    Notify([uid](AgentListener* listener) { listener->OnBackfillComplete(uid); });
}

// Goes to the product's context alone and builds no listener closure. With no context registered
// for the uid, the form is dropped.
void AgentManagerImpl::OnInstallFormRequest(const std::string& uid,
                                            const Scoped<InstallForm>& form) {
    if (InstallContext* context = FindInstallContext(uid))
        context->OnInstallFormRequest(form);
}

void AgentManagerImpl::OnInstallParametersNeeded(const std::string& uid) {
    if (InstallContext* context = FindInstallContext(uid))
        context->OnInstallParametersNeeded();
}

void AgentManagerImpl::OnGameRemoved(const std::string& uid) {
    Notify([uid](AgentListener* listener) { listener->OnGameRemoved(uid); });
}

// The order matters. The uids to wait for are filed first, then listeners get the list, and the
// check comes last, so OnGamesLoaded cannot arrive before the list it refers to. For a first list
// of just "client" nothing is filed, and listeners see OnGameList followed at once by
// OnGamesLoaded.
void AgentManagerImpl::OnGameList(const std::vector<std::string>& uids) {
    InitReportedGames(uids);
    Notify([uids](AgentListener* listener) { listener->OnGameList(uids); });
    CheckAllGamesReported();
}

// Listeners are not told of the single report. They hear of it as OnGamesLoaded, when it was the
// last one that the first list was waiting for.
void AgentManagerImpl::OnGameReported(const std::string& uid) {
    MarkGameReported(uid);
}

void AgentManagerImpl::OnRepairStarted(const std::string& uid) {
    if (IsExcluded(uid))
        return;
    Notify([uid](AgentListener* listener) { listener->OnRepairStarted(uid); });
}

void AgentManagerImpl::OnRepairComplete(const std::string& uid, bool success) {
    if (IsExcluded(uid))
        return;
    Notify([uid, success](AgentListener* listener) { listener->OnRepairComplete(uid, success); });
}

void AgentManagerImpl::OnRepairFailed(const std::string& uid) {
    if (IsExcluded(uid))
        return;
    Notify([uid](AgentListener* listener) { listener->OnRepairFailed(uid); });
}

}  // namespace Agent
