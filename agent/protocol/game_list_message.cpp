/*
 * Turns each game list reply into a stored uid list and passes every link to the sink during the
 * same walk.
 */
#include "agent/protocol/game_list_message.h"

#include <utility>

#include "agent/protocol/agent_protocol.h"
#include "agent/protocol/reply_readers.h"

namespace Agent {

GameListMessage::GameListMessage(LinkSink linkSink) : linkSink_(std::move(linkSink)) {}

std::string GameListMessage::GetPath() const {
    return kGamePath;
}

void GameListMessage::OnResponse(int64_t /*status*/, const ParsedData& reply) {
    uids_.clear();
    for (auto& [uid, link] : ReadGameList(reply.object)) {
        uids_.push_back(uid);
        if (linkSink_)
            linkSink_(uid, link);
    }
    // Set for an empty list too, so that a reply without products is reported like any other.
    SetState(MESSAGE_EVENTS);
}

int32_t GameListMessage::GetKind() const {
    return kMessageKindGameList;
}

void GameListMessage::RaiseEvents(AgentEvents& /*events*/) {}

bool GameListMessage::ReportsUnusableAgent() const {
    return false;
}

}  // namespace Agent
