// Agent::MessageLayer: what the manager needs of the layer above it, which defines the messages,
// the send loop and the product resources. The manager makes its own two messages (the game list
// it polls, and the one-off requests of SendLocalRequest) and its product resources through it,
// and hands every due message to its send loop.
//
// The layer is not owned by the manager and must outlive it.
//
// Threads: NewGameListMessage runs on the thread that calls AgentManagerImpl::Start;
// NewGameResource and IsInstalled on the thread that asks for the resource, under the manager's
// resources mutex; NewSimpleMessage and SendMessageWithRetry on the policy thread (or, before
// Start, a thread without a core thread record).
#pragma once

#include <functional>
#include <string>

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
};

}  // namespace Agent
