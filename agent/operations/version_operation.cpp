/*
 * Asks the agent whether a product is current, polls until the answer is there and then rests
 * until the policy comes due again. The poll handler merges the answer into the shared product
 * data and marks pending events, which RaiseEvents reports from the updated record. Begin turns a
 * finished check back into a new one, and this is what makes it repeat.
 */
#include "agent/operations/version_operation.h"

#include "agent/json/getters.h"
#include "agent/protocol/reply_readers.h"

namespace Agent {

VersionOperation::VersionOperation(const std::string& uid, const Scoped<GameData>& data,
                                   bool createdToStart)
    : Operation(uid, createdToStart, /*exemptFromCancelAll=*/true),
      data_(data ? data : MakeScoped<GameData>(uid)) {}

VersionOperation::~VersionOperation() = default;

AgentOpType VersionOperation::GetType() const {
    return OPTYPE_VERSION;
}

std::string VersionOperation::GetName() const {
    return "Version";
}

std::string VersionOperation::GetPath() const {
    return kVersionPath;
}

uint32_t VersionOperation::GetRepeatInterval() const {
    return kVersionRepeatMs;
}

bool VersionOperation::OnErrorReply(AgentEvents& /*events*/, const ParsedData& /*reply*/,
                                    int32_t code) {
    Complete();
    if (code == kVersionUnavailableError)
        return true;
    SetPolicyInterval(kVersionRepeatMs);
    return false;
}

void VersionOperation::OnStartResponse(int64_t status, const ParsedData& reply) {
    // Any other status leaves the state and the interval alone, and its address is not read.
    if (status != 200)
        return;
    SetState(OPSTATE_RUNNING);
    SetPolicyInterval(kVersionPollIntervalMs);
    std::string uri;
    if (ReadResponseUri(reply.object, &uri))
        SetResponseUri(uri);
}

void VersionOperation::OnPollResponse(int64_t /*status*/, const ParsedData& reply) {
    int state = 0;
    // Until the done state arrives nothing is stored or completed, so the polling interval stays
    // in force.
    if (!json::GetJsonInt(reply.object, "state", state) || state != kProgressDone)
        return;

    bool playable = false;
    const bool hasPlayable = json::GetJsonBool(reply.object, "playable", playable);
    // Only an explicit false marks the event; a reply without the field does not.
    if (hasPlayable && !playable)
        AddPendingEvents(EVENT_PLAYABLE);
    bool needsRebase = false;
    json::GetJsonBool(reply.object, "needs_rebase", needsRebase);
    std::string localVersion;
    json::GetJsonString(reply.object, "local_version", localVersion);

    Scoped<ServerData> record = data_->GetServerData();
    // Has to run before UpdateGameData, which writes the reply into this same record and would
    // hide the difference. For example, playable true in the record and false in the reply makes
    // the product's data due.
    if (playable != record->playable || needsRebase != record->needsRebase ||
        localVersion != record->localVersion) {
        MakeProductDataDue(GetUid());
    }
    if (UpdateGameData(reply.object, *record))
        AddPendingEvents(EVENT_GAME_DATA);

    Complete();
    SetPolicyInterval(GetRepeatInterval());
}

MessageState VersionOperation::Begin() {
    Scoped<ServerData> record = data_->GetServerData();
    // Checked before the state is touched, so a check that may not run keeps the state it had.
    if (!record->installed || record->updateMethod == kUpdateMethodUnknown)
        return MESSAGE_DONE;
    if (GetState() == OPSTATE_COMPLETE)
        SetState(OPSTATE_NEW);
    return MESSAGE_PREPARE;
}

void VersionOperation::RaiseEvents(AgentEvents& events) {
    const uint32_t pending = GetPendingEvents();
    if (pending & EVENT_GAME_DATA)
        events.OnGameData(GetUid(), data_);
    // Pending only after an answer of not playable. The number comes from the record the poll has
    // already updated.
    if (pending & EVENT_PLAYABLE)
        events.OnVersion(GetUid(), std::to_string(data_->GetServerData()->currentVersion));
}

void VersionOperation::Start() {
    // A running check keeps its state, so making it due only brings the next poll forward.
    if (GetState() == OPSTATE_COMPLETE)
        SetState(OPSTATE_NEW);
    // Also when still new: a first cycle the agent could not take (a 503, an unreachable
    // agent) leaves the operation new with nothing due, and only a repeated command sends it.
    // Making an already due policy due changes nothing.
    MakeDue();
}

}  // namespace Agent
