// Agent::GameListMessage: GET "/game", polled by the manager's "games list policy". Each reply
// replaces the uid list (the products the agent manages, in reply order, without "client") and
// hands every product's link to that product's resource; the send loop then passes the uid list
// to the manager's OnGameList (GetKind 1).
//
// Threads: as Agent::Message; the link sink runs on the sending thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/protocol/message.h"

namespace Agent {

class GameListMessage : public Message {
public:
    // Gives a product's link to its resource (made when missing), which keeps it when it
    // differs: normally the manager's GetGameResource(uid) and the resource's SetLink. The
    // manager owns the message through its policy, so whatever the sink refers to outlives it.
    using LinkSink = std::function<void(const std::string& uid, const std::string& link)>;

    explicit GameListMessage(LinkSink linkSink);

    std::string GetPath() const override;
    void OnResponse(int64_t status, const ParsedData& reply) override;
    int32_t GetKind() const override;
    void RaiseEvents(AgentEvents& events) override;
    // False: nothing waits on the list, and its policy asks again after its interval.
    bool ReportsUnusableAgent() const override;

    // The uids of the last reply.
    const std::vector<std::string>& GetUids() const { return uids_; }

private:
    std::vector<std::string> uids_;
    const LinkSink linkSink_;
};

}  // namespace Agent
