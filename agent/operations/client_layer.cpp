/*
 * Turns the client's commands into work on the manager's game resources and their operations, and
 * builds the messages and resources the manager needs. A command normally finds the product's
 * resource, takes the operation of one kind from it, sets its values and then starts it or
 * triggers its policy. Commands that start an install, a repair or a game session first sweep the
 * resources to stop what conflicts. Nothing is kept here between calls: operations live in their
 * resources, and the agent's own update operation in the manager. A false result means that a
 * needed resource or operation was not obtained, not that the agent refused.
 */
#include "agent/operations/client_layer.h"

#include <utility>

#include "agent/manager/policy_handler.h"
#include "agent/operations/backfill_operation.h"
#include "agent/operations/create_shortcut_operation.h"
#include "agent/operations/delete_install_resource_operation.h"
#include "agent/operations/execute_operation.h"
#include "agent/operations/game_resource.h"
#include "agent/operations/install_operation.h"
#include "agent/operations/operation.h"
#include "agent/operations/register_operation.h"
#include "agent/operations/repair_operation.h"
#include "agent/operations/uninstall_operation.h"
#include "agent/operations/version_operation.h"
#include "agent/protocol/agent_protocol.h"
#include "agent/protocol/game_list_message.h"
#include "agent/protocol/message.h"
#include "agent/protocol/send_loop.h"
#include "agent/protocol/simple_message.h"
#include "bootstrapper/log/log.h"

namespace Agent {
namespace {

// The operation of `kind` for `uid` as class T (the class the resource's factory makes for that
// kind); null only when the manager gives no resource.
template <typename T>
Scoped<T> OperationOf(AgentManagerImpl* manager, const std::string& uid, AgentOpType kind) {
    Scoped<GameResource> resource = manager->GetGameResource(uid);
    if (!resource)
        return Scoped<T>();
    Scoped<Operation> operation = resource->GetOrCreateOperation(kind);
    // The resource hands out the base class, so the cast checks that `kind` and T belong together.
    // On a mismatch the error is logged and the caller gets an empty Scoped, which it handles just
    // like a missing resource.
    auto* typed = dynamic_cast<T*>(operation.Get());
    if (typed == nullptr) {
        OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_ERROR)
            << "Agent client: the operation of kind " << static_cast<int32_t>(kind) << " of " << uid
            << " is not of the expected class";
    }
    // Built from the raw pointer while `operation` still holds the object, so the object is alive
    // at this point.
    return Scoped<T>(typed);
}

// The policy is found by the operation's request key, so the operation itself is not passed on.
void Trigger(AgentManagerImpl* manager, Operation& operation) {
    manager->GetPolicyHandler()->TriggerNow(operation.GetRequestKey());
}

// Only the two sweeps below use this test; a command that names a uid does not check for it here.
bool IsExcludedGame(const Scoped<GameResource>& resource) {
    return resource->GetUid() == kExcludedGameUid;
}

// Cancels the operations of every listed resource, including the product the command is for. A
// caller must therefore sweep before it starts its own operation, or it would cancel that too.
void StopEverything(AgentManagerImpl* manager) {
    manager->ForEachGameResource([](const Scoped<GameResource>& resource) {
        if (!IsExcludedGame(resource))
            resource->CancelAll();
    });
}

// Milder than StopEverything: each resource is only told which kind is about to start, and picks
// what has to stop for it.
void StopConflicts(AgentManagerImpl* manager, AgentOpType kind) {
    manager->ForEachGameResource([kind](const Scoped<GameResource>& resource) {
        if (!IsExcludedGame(resource))
            resource->StopConflicting(kind);
    });
}

// Cancel (or Stop) of an operation, with a trigger when the operation agreed.
template <typename T>
bool CancelOrStop(AgentManagerImpl* manager, const std::string& uid, AgentOpType kind,
                  bool cancel) {
    Scoped<T> operation = OperationOf<T>(manager, uid, kind);
    if (!operation)
        return false;
    // Cancel and Stop return whether the operation agreed. Only then is its policy triggered, so
    // that the change is acted on now and not at the next scheduled time.
    if (cancel ? operation->Cancel() : operation->Stop())
        Trigger(manager, *operation);
    // True even when the operation declined: the result says that the operation was found, not
    // that it was cancelled or stopped.
    return true;
}

}  // namespace

Scoped<BaseMessage> AgentClientLayer::NewGameListMessage(AgentManagerImpl* manager) {
    // The manager owns the message (through its policy), so it outlives every call.
    return MakeScoped<GameListMessage>([manager](const std::string& uid, const std::string& link) {
        // A uid the manager gives no resource for is skipped and its link dropped; the rest of the
        // list is still handled.
        Scoped<GameResource> resource = manager->GetGameResource(uid);
        if (resource)
            resource->SetLink(link);
    });
}

Scoped<BaseMessage> AgentClientLayer::NewSimpleMessage(const std::string& path,
                                                       const std::string& method,
                                                       const std::string& body,
                                                       std::function<void(int)> callback) {
    return MakeScoped<SimpleMessage>(path, method, body, std::move(callback));
}

void AgentClientLayer::SendMessageWithRetry(AgentManagerImpl* manager,
                                            const Scoped<BaseMessage>& message) {
    if (!message)
        return;
    // The manager deals in BaseMessage while the send loop needs a Message. Anything else is
    // logged and dropped, with no error returned to the caller.
    auto* typed = dynamic_cast<Message*>(message.Get());
    if (typed == nullptr) {
        OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_ERROR)
            << "Agent client: a scheduled message is not an agent message; not sent";
        return;
    }
    // The namespace must be written out: inside this method the plain name finds the member
    // itself, which hides the send loop's function.
    Agent::SendMessageWithRetry(manager, Scoped<Message>(typed));
}

Scoped<GameResource> AgentClientLayer::NewGameResource(const std::string& uid,
                                                       const Scoped<PolicyHandler>& policies,
                                                       bool passive) {
    return MakeScoped<GameResource>(uid, policies, passive);
}

// Without game data the answer is false, so a product that has not reported yet looks the same as
// one that is not installed.
bool AgentClientLayer::IsInstalled(const GameResource& resource) {
    const Scoped<GameData> data = resource.GetGameData();
    return data && data->GetServerData()->installed;
}

// --- command workers ----------------------------------------------------------------------------

bool AgentClientLayer::UpdateAgent(AgentManagerImpl* manager) {
    Scoped<Operation> operation = manager->GetAgentUpdateOperation();
    // Created and scheduled on the first call only. Later calls find the stored operation and just
    // trigger it, so two calls leave one schedule and not two.
    if (!operation) {
        operation = MakeScoped<AgentUpdateOperation>();
        operation->SetPolicyHandler(manager->GetPolicyHandler());
        ScheduleOperation(manager->GetPolicyHandler(), operation, kAgentUpdateRepeatMs);
        manager->SetAgentUpdateOperation(operation);
    }
    Trigger(manager, *operation);
    return true;
}

bool AgentClientLayer::StartInstall(AgentManagerImpl* manager, const std::string& uid,
                                    bool stopAll) {
    // Either sweep runs before the operation is looked up, so a false result can still have
    // stopped other work.
    if (stopAll) {
        StopEverything(manager);
    } else {
        StopConflicts(manager, OPTYPE_INSTALL);
    }
    Scoped<InstallOperation> install = OperationOf<InstallOperation>(manager, uid, OPTYPE_INSTALL);
    if (!install)
        return false;
    install->Start();
    return true;
}

bool AgentClientLayer::CancelInstall(AgentManagerImpl* manager, const std::string& uid) {
    return CancelOrStop<InstallOperation>(manager, uid, OPTYPE_INSTALL, true);
}

bool AgentClientLayer::StopInstall(AgentManagerImpl* manager, const std::string& uid) {
    return CancelOrStop<InstallOperation>(manager, uid, OPTYPE_INSTALL, false);
}

bool AgentClientLayer::LaunchGame(AgentManagerImpl* manager, const std::string& uid,
                                  const std::string& binaryType,
                                  const std::vector<std::string>& arguments) {
    StopConflicts(manager, OPTYPE_GAME_SESSION);
    Scoped<ExecuteOperation> session =
        OperationOf<ExecuteOperation>(manager, uid, OPTYPE_GAME_SESSION);
    if (!session)
        return false;
    // The launch is queued before Start, so the session has its arguments and binary type when it
    // begins.
    session->QueueLaunch(arguments, binaryType, false);
    session->Start();
    // A launch also checks the version again. If this lookup fails the result is false although
    // the session has already been started.
    Scoped<VersionOperation> version = OperationOf<VersionOperation>(manager, uid, OPTYPE_VERSION);
    if (!version)
        return false;
    version->Start();
    return true;
}

// Unlike an install or a repair, this stops no conflicting operations before it starts.
bool AgentClientLayer::StartBackfill(AgentManagerImpl* manager, const std::string& uid,
                                     bool backgroundDownload) {
    Scoped<BackfillOperation> backfill =
        OperationOf<BackfillOperation>(manager, uid, OPTYPE_BACKFILL);
    if (!backfill)
        return false;
    backfill->Start(backgroundDownload);
    return true;
}

bool AgentClientLayer::CancelBackfill(AgentManagerImpl* manager, const std::string& uid) {
    return CancelOrStop<BackfillOperation>(manager, uid, OPTYPE_BACKFILL, true);
}

bool AgentClientLayer::StopBackfill(AgentManagerImpl* manager, const std::string& uid) {
    return CancelOrStop<BackfillOperation>(manager, uid, OPTYPE_BACKFILL, false);
}

bool AgentClientLayer::RequestVersion(AgentManagerImpl* manager, const std::string& uid) {
    Scoped<VersionOperation> version = OperationOf<VersionOperation>(manager, uid, OPTYPE_VERSION);
    if (!version)
        return false;
    version->Start();
    return true;
}

bool AgentClientLayer::Uninstall(AgentManagerImpl* manager, const std::string& uid) {
    Scoped<UninstallOperation> uninstall =
        OperationOf<UninstallOperation>(manager, uid, OPTYPE_UNINSTALL);
    if (!uninstall)
        return false;
    uninstall->Start();
    // A passive manager stops after the uninstall; otherwise the delete operation is triggered as
    // well, without waiting here for the uninstall to end.
    if (manager->IsPassive())
        return true;
    Scoped<DeleteInstallResourceOperation> remove =
        OperationOf<DeleteInstallResourceOperation>(manager, uid, OPTYPE_DELETE_INSTALL_RESOURCE);
    if (!remove)
        return false;
    Trigger(manager, *remove);
    return true;
}

bool AgentClientLayer::StartRepair(AgentManagerImpl* manager, const std::string& uid,
                                   bool stopAll) {
    if (stopAll) {
        StopEverything(manager);
    } else {
        // The kind passed is the repair's, so the resources may stop a different set of operations
        // than for an install.
        StopConflicts(manager, OPTYPE_REPAIR);
    }
    Scoped<RepairOperation> repair = OperationOf<RepairOperation>(manager, uid, OPTYPE_REPAIR);
    if (!repair)
        return false;
    repair->Start();
    return true;
}

bool AgentClientLayer::CancelRepair(AgentManagerImpl* manager, const std::string& uid) {
    return CancelOrStop<RepairOperation>(manager, uid, OPTYPE_REPAIR, true);
}

bool AgentClientLayer::StopRepair(AgentManagerImpl* manager, const std::string& uid) {
    return CancelOrStop<RepairOperation>(manager, uid, OPTYPE_REPAIR, false);
}

bool AgentClientLayer::CreateShortcut(AgentManagerImpl* manager, const std::string& uid,
                                      const std::string& title) {
    Scoped<CreateShortcutOperation> shortcut =
        OperationOf<CreateShortcutOperation>(manager, uid, OPTYPE_CREATE_SHORTCUT);
    if (!shortcut)
        return false;
    // Set before the trigger, because the request may go out as soon as the policy runs.
    shortcut->SetTitle(title);
    Trigger(manager, *shortcut);
    return true;
}

// Covers this one product, where StopEverything goes through the others too.
bool AgentClientLayer::CancelOperations(AgentManagerImpl* manager, const std::string& uid) {
    Scoped<GameResource> resource = manager->GetGameResource(uid);
    if (!resource)
        return false;
    resource->CancelAll();
    return true;
}

// The resource decides what to do with the values; true only means that there was a resource to
// hand them to.
bool AgentClientLayer::SubmitFormValues(AgentManagerImpl* manager, const std::string& uid,
                                        const ParsedData& values) {
    Scoped<GameResource> resource = manager->GetGameResource(uid);
    if (!resource)
        return false;
    resource->SubmitFormValues(values);
    return true;
}

bool AgentClientLayer::SubmitLocalRequest(AgentManagerImpl* manager, const std::string& uid,
                                          const Scoped<LocalRequestInfo>& answer) {
    Scoped<GameResource> resource = manager->GetGameResource(uid);
    if (!resource)
        return false;
    resource->SubmitLocalRequest(answer);
    return true;
}

// Sets up the registration and goes no further: this method calls neither Start nor Trigger on it.
bool AgentClientLayer::Register(AgentManagerImpl* manager, const std::string& uid,
                                const std::string& text, bool includeUid) {
    Scoped<RegisterOperation> registration =
        OperationOf<RegisterOperation>(manager, uid, OPTYPE_REGISTER);
    if (!registration)
        return false;
    registration->SetIncludeUid(includeUid);
    registration->SetInstructions(INSTRUCTIONS_INLINE, text);
    return true;
}

bool AgentClientLayer::Install(AgentManagerImpl* manager, const std::string& uid,
                               const std::string& patchUrl, const std::string& product,
                               const std::string& locale, const std::string& region,
                               InstallType type) {
    Scoped<InstallOperation> install = OperationOf<InstallOperation>(manager, uid, OPTYPE_INSTALL);
    if (!install)
        return false;
    // The operation may be left from an earlier call, so an empty argument leaves its present
    // value alone instead of clearing it. The product travels with the URL: with an empty
    // `patchUrl` and the product "osv", neither is set.
    if (!patchUrl.empty())
        install->SetInstructions(INSTRUCTIONS_URL, patchUrl, product);
    if (!locale.empty())
        install->SetLocale(locale);
    if (!region.empty())
        install->SetRegion(region);
    install->SetInstallType(type);
    // Here the operation is looked up first, so nothing is stopped when there is none. The sweep
    // must still come before Start, or it could reach the install just started.
    StopConflicts(manager, OPTYPE_INSTALL);
    install->Start();
    return true;
}

// Overwrites `*text`, so the pointer must not be null, and the result is true in every case. The
// namespace is written out because the plain name would find this method instead of the free
// function.
bool AgentClientLayer::MakeRegisterInstructions(
    const std::string& product, const std::string& patchUrl, const std::string& primaryLocaleHint,
    const std::string& patchRegionHint, const std::string& installFolder, std::string* text) {
    *text = Agent::MakeRegisterInstructions(product, patchUrl, primaryLocaleHint, patchRegionHint,
                                            installFolder);
    return true;
}

}  // namespace Agent
