// Agent::AgentClientLayer: the message layer of the real agent client. It gives the manager its
// messages (the game list, one-off requests), the send loop (agent/protocol/send_loop.h), the
// product resources (Agent::GameResource) and the workers of the commands that act on the
// products' operations. The engine makes one, hands it to the AgentManagerImpl constructor and
// keeps it until the manager is destroyed; the layer itself holds no state.
//
// The workers, on the manager's policy thread, use these common steps:
// - the operation of a kind: the manager's GetGameResource for the uid (created when missing),
//   then the resource's GetOrCreateOperation (created, and due at once, when missing);
// - stop everything: CancelAll on every game resource except "quarnvale";
// - stop conflicts with a kind: StopConflicting on every game resource except "quarnvale";
// - trigger: TriggerNow of the operation's request key on the manager's policy handler.
// The request itself goes out in the same pass of the policy thread; its outcome reaches the
// listeners through the operation's events.
//
// Threads: as Agent::MessageLayer; the object is stateless, so several managers may share one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/connection/parsed_data.h"
#include "agent/manager/agent_manager_impl.h"
#include "agent/manager/message_layer.h"
#include "agent/manager/scoped.h"
#include "agent/operations/operation_types.h"

namespace Agent {

class AgentClientLayer : public MessageLayer {
public:
    // A GameListMessage whose links go to manager->GetGameResource(uid)->SetLink.
    Scoped<BaseMessage> NewGameListMessage(AgentManagerImpl* manager) override;
    // A SimpleMessage.
    Scoped<BaseMessage> NewSimpleMessage(const std::string& path, const std::string& method,
                                         const std::string& body,
                                         std::function<void(int)> callback) override;
    // The send loop; `message` must be an Agent::Message (anything else is logged and dropped).
    void SendMessageWithRetry(AgentManagerImpl* manager,
                              const Scoped<BaseMessage>& message) override;
    // An Agent::GameResource.
    Scoped<GameResource> NewGameResource(const std::string& uid,
                                         const Scoped<PolicyHandler>& policies,
                                         bool passive) override;
    bool IsInstalled(const GameResource& resource) override;

    // --- command workers, in the order each does its steps ---
    // First call: an AgentUpdateOperation with the manager's policy handler, filed with an
    // interval of kAgentUpdateRepeatMs and kept in the manager. Every call: trigger it.
    bool UpdateAgent(AgentManagerImpl* manager) override;
    // Stop everything (stopAll) or stop conflicts with install; install operation: Start.
    bool StartInstall(AgentManagerImpl* manager, const std::string& uid, bool stopAll) override;
    // Install operation: Cancel / Stop; trigger when it agreed.
    bool CancelInstall(AgentManagerImpl* manager, const std::string& uid) override;
    bool StopInstall(AgentManagerImpl* manager, const std::string& uid) override;
    // Stop conflicts with game session; game session: QueueLaunch(arguments, binaryType,
    // false), Start; then version operation: Start.
    bool LaunchGame(AgentManagerImpl* manager, const std::string& uid,
                    const std::string& binaryType,
                    const std::vector<std::string>& arguments) override;
    // Backfill operation: Start(backgroundDownload); Cancel / Stop with trigger when agreed.
    bool StartBackfill(AgentManagerImpl* manager, const std::string& uid,
                       bool backgroundDownload) override;
    bool CancelBackfill(AgentManagerImpl* manager, const std::string& uid) override;
    bool StopBackfill(AgentManagerImpl* manager, const std::string& uid) override;
    // Version operation: Start.
    bool RequestVersion(AgentManagerImpl* manager, const std::string& uid) override;
    // Uninstall operation: Start; then, unless the manager is passive, the delete-install-
    // resource operation: trigger (a passive manager does not even create it, since a new
    // operation is due at once).
    bool Uninstall(AgentManagerImpl* manager, const std::string& uid) override;
    // Stop everything (stopAll) or stop conflicts with repair; repair operation: Start.
    bool StartRepair(AgentManagerImpl* manager, const std::string& uid, bool stopAll) override;
    bool CancelRepair(AgentManagerImpl* manager, const std::string& uid) override;
    bool StopRepair(AgentManagerImpl* manager, const std::string& uid) override;
    // Create-shortcut operation: the title; trigger.
    bool CreateShortcut(AgentManagerImpl* manager, const std::string& uid,
                        const std::string& title) override;
    // The uid's resource: CancelAll ("quarnvale" included).
    bool CancelOperations(AgentManagerImpl* manager, const std::string& uid) override;
    bool SubmitFormValues(AgentManagerImpl* manager, const std::string& uid,
                          const ParsedData& values) override;
    bool SubmitLocalRequest(AgentManagerImpl* manager, const std::string& uid,
                            const Scoped<LocalRequestInfo>& answer) override;
    // Register operation: SetIncludeUid(includeUid), SetInstructions(inline, text).
    bool Register(AgentManagerImpl* manager, const std::string& uid, const std::string& text,
                  bool includeUid) override;
    // Install operation: SetInstructions(URL, patchUrl, product) when the URL is not empty,
    // SetLocale / SetRegion when not empty, the install type; stop conflicts with install;
    // Start.
    bool Install(AgentManagerImpl* manager, const std::string& uid, const std::string& patchUrl,
                 const std::string& product, const std::string& locale, const std::string& region,
                 InstallType type) override;

    // agent/protocol's MakeRegisterInstructions.
    bool MakeRegisterInstructions(const std::string& product, const std::string& patchUrl,
                                  const std::string& primaryLocaleHint,
                                  const std::string& patchRegionHint,
                                  const std::string& installFolder, std::string* text) override;
};

}  // namespace Agent
