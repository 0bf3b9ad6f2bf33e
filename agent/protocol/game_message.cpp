/*
 * Polls one product and turns each reply into changes on its resource plus a set of event flags.
 * OnResponse and OnNotFound start from zero flags, apply their changes and end in FinishReply,
 * which picks the next state. RaiseEvents later reads the flags without clearing them, so the
 * events follow the finished update.
 */
#include "agent/protocol/game_message.h"

#include "agent/protocol/reply_readers.h"

namespace Agent {

GameMessage::GameMessage(const Scoped<ProductResource>& resource) : resource_(resource) {}

std::string GameMessage::GetPath() const {
    return resource_->GetLink();
}

void GameMessage::OnResponse(int64_t /*status*/, const ParsedData& reply) {
    flags_ = 0;

    // The reply goes into a separate record, which leaves the held one intact until the two are
    // compared.
    Scoped<GameData> scratch = MakeScoped<GameData>(kScratchUid);
    Scoped<ServerData> reported = scratch->GetServerData();
    reported->installed = true;
    ReadGameData(reply.object, *reported);
    const auto jobs = ReadGameOperations(reply.object);

    const bool newlyInstalled = resource_->SetInstalled(true);

    bool becamePlayable = false;
    // A reply that meets an unfilled record sets no playable flag. Later only a change to playable
    // counts: held false and reported true gives 2 and 1, together 3.
    if (resource_->GetGameData()->GetServerData()->filled) {
        becamePlayable = resource_->SetPlayable(reported->playable) && reported->playable;
        if (becamePlayable)
            flags_ |= kFlagPlayable;
    }

    const bool changed = resource_->CreateOperationByName(scratch, jobs);
    if (newlyInstalled || becamePlayable || changed)
        flags_ |= kFlagGameData;

    if (newlyInstalled &&
        resource_->GetGameData()->GetServerData()->updateMethod != kUpdateMethodUnknown) {
        resource_->TriggerVersionCheck();
    }
    FinishReply();
}

int32_t GameMessage::GetKind() const {
    return kMessageKindEvents;
}

void GameMessage::OnNotFound() {
    flags_ = 0;
    Scoped<GameData> data = resource_->GetGameData();
    // Read before the swap, because afterwards the old flag is gone from the held record.
    const bool wasInstalled = data->GetServerData()->installed;
    Scoped<ServerData> fresh = MakeScoped<ServerData>();
    fresh->filled = true;
    data->ReplaceServerData(fresh);
    if (wasInstalled)
        flags_ |= kFlagRemoved;
    FinishReply();
}

void GameMessage::FinishReply() {
    // Both reply paths end here, so a 404 counts as a first report too, and flag 16 alone is
    // enough for MESSAGE_EVENTS.
    if (resource_->IsFirstReportPending()) {
        flags_ |= kFlagFirstReport;
        resource_->ClearFirstReportPending();
    }
    SetState(flags_ != 0 ? MESSAGE_EVENTS : MESSAGE_DONE);
}

void GameMessage::RaiseEvents(AgentEvents& events) {
    const std::string& uid = resource_->GetUid();
    if (flags_ & kFlagGameData)
        events.OnGameData(uid, resource_->GetGameData());
    if (flags_ & kFlagPlayable)
        events.OnPlayableChanged(uid);
    if (flags_ & kFlagRemoved)
        events.OnGameRemoved(uid);
    if (flags_ & kFlagFirstReport)
        events.OnGameReported(uid);
}

std::string GameMessage::GetErrorTarget() const {
    return resource_->GetUid();
}

bool GameMessage::ShouldRetry() {
    ++retries_;
    return retries_ < 2;
}

}  // namespace Agent
