// Agent::MessageLayer: what the manager needs of the layer above it, which defines the messages,
// the send loop, the product resources and their operations. The manager makes its own two
// messages (the game list it polls, and the one-off requests of SendLocalRequest) and its product
// resources through it, hands every due message to its send loop, and has it carry out the
// commands that act on the products' operations (the manager itself knows no operation class).
//
// The layer is not owned by the manager and must outlive it.
//
// Threads: NewGameListMessage runs on the thread that calls AgentManagerImpl::Start;
// NewGameResource and IsInstalled on the thread that asks for the resource, under the manager's
// resources mutex; NewSimpleMessage, SendMessageWithRetry and the command workers on the policy
// thread (or, before Start, a thread without a core thread record); MakeRegisterInstructions on
// the thread that calls RegisterWithInstructions.
//
// The command workers: one per manager command that acts on operations, with the command's
// arguments and the manager (not owned) whose resources, policy handler, passive flag and
// agent-update slot they use. Each answers false when this layer has no operations, and the
// manager then logs the command as unavailable; the base versions do exactly that, so a layer
// that only sends messages (a test double) need not know them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/connection/parsed_data.h"
#include "agent/manager/agent_types.h"
#include "agent/manager/base_message.h"
#include "agent/manager/scoped.h"

namespace Agent {

class AgentManagerImpl;
class PolicyHandler;

class MessageLayer {
public:
    virtual ~MessageLayer() = default;

    // GET "/game"; its replies go to `manager` (not owned by the message), whose game resources
    // take the products' links and whose OnGameList event gets the uids.
    virtual Scoped<BaseMessage> NewGameListMessage(AgentManagerImpl* manager) = 0;
    // A request sent once. `callback` (may be empty) is called with the result when the message
    // finishes: 0 handled, the agent's error code, or 2400 when no reply was handled; not when
    // the send is abandoned because the agent could not be launched.
    virtual Scoped<BaseMessage> NewSimpleMessage(const std::string& path, const std::string& method,
                                                 const std::string& body,
                                                 std::function<void(int)> callback) = 0;
    // Drives `message` to its end, or until the manager's quit flag is set, on the calling
    // thread. Failures go to the manager's events; nothing is thrown.
    virtual void SendMessageWithRetry(AgentManagerImpl* manager,
                                      const Scoped<BaseMessage>& message) = 0;
    // A new resource for the product, filing its policies in `policies` (none when `passive`).
    virtual Scoped<GameResource> NewGameResource(const std::string& uid,
                                                 const Scoped<PolicyHandler>& policies,
                                                 bool passive) = 0;
    // Whether the resource's game data shows the product installed.
    virtual bool IsInstalled(const GameResource& resource) = 0;

    // --- command workers (see above; policy thread) ---
    virtual bool UpdateAgent(AgentManagerImpl* manager);
    virtual bool StartInstall(AgentManagerImpl* manager, const std::string& uid, bool stopAll);
    virtual bool CancelInstall(AgentManagerImpl* manager, const std::string& uid);
    virtual bool StopInstall(AgentManagerImpl* manager, const std::string& uid);
    virtual bool LaunchGame(AgentManagerImpl* manager, const std::string& uid,
                            const std::string& binaryType,
                            const std::vector<std::string>& arguments);
    virtual bool StartBackfill(AgentManagerImpl* manager, const std::string& uid,
                               bool backgroundDownload);
    virtual bool CancelBackfill(AgentManagerImpl* manager, const std::string& uid);
    virtual bool StopBackfill(AgentManagerImpl* manager, const std::string& uid);
    virtual bool RequestVersion(AgentManagerImpl* manager, const std::string& uid);
    virtual bool Uninstall(AgentManagerImpl* manager, const std::string& uid);
    virtual bool StartRepair(AgentManagerImpl* manager, const std::string& uid, bool stopAll);
    virtual bool CancelRepair(AgentManagerImpl* manager, const std::string& uid);
    virtual bool StopRepair(AgentManagerImpl* manager, const std::string& uid);
    virtual bool CreateShortcut(AgentManagerImpl* manager, const std::string& uid,
                                const std::string& title);
    virtual bool CancelOperations(AgentManagerImpl* manager, const std::string& uid);
    virtual bool SubmitFormValues(AgentManagerImpl* manager, const std::string& uid,
                                  const ParsedData& values);
    virtual bool SubmitLocalRequest(AgentManagerImpl* manager, const std::string& uid,
                                    const Scoped<LocalRequestInfo>& answer);
    // The register operation of `uid` with inline instructions `text`; `includeUid` adds the
    // member "uid" to the register body.
    virtual bool Register(AgentManagerImpl* manager, const std::string& uid,
                          const std::string& text, bool includeUid);
    virtual bool Install(AgentManagerImpl* manager, const std::string& uid,
                         const std::string& patchUrl, const std::string& product,
                         const std::string& locale, const std::string& region, InstallType type);

    // The inline instructions of RegisterWithInstructions into *text (a one-line JSON object;
    // the patch URL is not empty). False when this layer cannot build them. Calling thread.
    virtual bool MakeRegisterInstructions(const std::string& product, const std::string& patchUrl,
                                          const std::string& primaryLocaleHint,
                                          const std::string& patchRegionHint,
                                          const std::string& installFolder, std::string* text);
};

}  // namespace Agent
