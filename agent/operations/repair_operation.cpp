/*
 * Carries one repair from its start request through polling to its end, as hooks called around
 * each message to the agent. Begin decides whether a message is prepared, the response hooks
 * update the state and mark pending events, and RaiseEvents turns these into calls on AgentEvents.
 * Progress and product data are shared objects that the poll handler fills and the events hand
 * out. Complete clears the progress, so whatever depends on a reply's progress has to be dealt
 * with before that call.
 */
#include "agent/operations/repair_operation.h"

#include "agent/operations/backfill_operation.h"
#include "agent/protocol/reply_readers.h"

namespace Agent {

RepairOperation::RepairOperation(const std::string& uid, const Scoped<GameData>& data,
                                 bool createdToStart)
    : Operation(uid, createdToStart, /*exemptFromCancelAll=*/true),
      data_(data ? data : MakeScoped<GameData>(uid)),
      progress_(MakeScoped<InstallProgressInfo>()) {}

RepairOperation::~RepairOperation() = default;

AgentOpType RepairOperation::GetType() const {
    return OPTYPE_REPAIR;
}

std::string RepairOperation::GetName() const {
    return "repair";
}

std::string RepairOperation::GetPath() const {
    return kRepairPath;
}

bool RepairOperation::OnErrorReply(AgentEvents& events, const ParsedData& /*reply*/,
                                   int32_t /*code*/) {
    events.OnRepairFailed(GetUid());
    Complete();
    // Recorded by hand because the ended status is raised directly below, without
    // ReportStatusIfChanged.
    lastStatus_ = OPSTATUS_ENDED;
    events.OnProgress(GetUid(), OPTYPE_REPAIR, progress_);
    events.OnOperationStatus(GetUid(), OPTYPE_REPAIR, OPSTATUS_ENDED);
    return false;
}

void RepairOperation::OnStartResponse(int64_t status, const ParsedData& reply) {
    if (status == 200) {
        SetState(OPSTATE_RUNNING);
        SetPolicyInterval(kPollIntervalMs);
    }
    std::string uri;
    if (ReadResponseUri(reply.object, &uri))
        SetResponseUri(uri);
    AddPendingEvents(EVENT_REPLY);
}

void RepairOperation::OnPollResponse(int64_t /*status*/, const ParsedData& reply) {
    // Each helper's result decides its own event, so a reply with only progress fields does not
    // raise OnGameData.
    if (UpdateProgressInfo(reply.object, *progress_))
        AddPendingEvents(EVENT_PROGRESS);
    if (UpdateGameData(reply.object, *data_->GetServerData()))
        AddPendingEvents(EVENT_GAME_DATA);
    // Ends the operation without OnRepairComplete, which RaiseEvents ties to the finished and done
    // states.
    if (progress_->state == kProgressOver)
        SetState(OPSTATE_COMPLETE);
}

void RepairOperation::OnStopResponse(int64_t /*status*/, const ParsedData& /*reply*/) {
    Complete();
    AddPendingEvents(EVENT_GAME_DATA | EVENT_PROGRESS);
}

MessageState RepairOperation::Begin() {
    if (!data_->GetServerData()->installed)
        return MESSAGE_DONE;
    if (GetState() == OPSTATE_COMPLETE)
        SetState(OPSTATE_NEW);
    return MESSAGE_PREPARE;
}

void RepairOperation::RaiseEvents(AgentEvents& events) {
    // Relies on the order of the enum: a completed operation passes too, which is how a stop's
    // cleared progress still gets reported.
    if (GetState() >= OPSTATE_RUNNING) {
        const uint32_t pending = GetPendingEvents();
        if (pending & EVENT_PROGRESS)
            events.OnProgress(GetUid(), OPTYPE_REPAIR, progress_);
        if (pending & EVENT_GAME_DATA)
            events.OnGameData(GetUid(), data_);
        if (progress_->state == kProgressFinished || progress_->state == kProgressDone) {
            SetState(OPSTATE_COMPLETE);
            // OnPollResponse has already stored the reply's playable flag: true at start and false
            // now gives true, false at both ends gives false.
            const bool lostPlayable = playableAtStart_ && !data_->GetServerData()->playable;
            events.OnRepairComplete(GetUid(), lostPlayable);
            MakeProductDataDue(GetUid());
        }
    }
    // The call updates lastStatus_, so it has to stand left of the comparison that reads it.
    if (ReportStatusIfChanged(events, &lastStatus_) && lastStatus_ == OPSTATUS_ACTIVE)
        events.OnRepairStarted(GetUid());
    ReportPausedProgressErrors(events, GetUid(), *progress_);
    // Read afresh, because the block above may just have completed the operation.
    const OperationState state = GetState();
    if (state == OPSTATE_COMPLETE || state == OPSTATE_STOP_REQUESTED)
        Complete();
}

void RepairOperation::Complete() {
    // Only transfer values are reset; the error and the size stay as last received.
    progress_->state = kProgressIdle;
    progress_->downloadRemaining = 0;
    progress_->updateApplied = false;
    progress_->criticalUpdate = false;
    progress_->downloadRate = 0;
    progress_->timePlayable = 0;
    progress_->timeComplete = 0;
    progress_->playableProgress = 0;
    progress_->progress = 0;
    Operation::Complete();
    SetPolicyInterval(GetRepeatInterval());
}

void RepairOperation::PrepareRepairRequest(AgentRequest* request) {
    Operation::PrepareStartRequest(request);
}

void RepairOperation::Start() {
    SetCancelled(false);
    // Noted before any poll, since replies overwrite the flag in the shared record.
    playableAtStart_ = data_->GetServerData()->playable;
    if (GetState() == OPSTATE_COMPLETE)
        SetState(OPSTATE_NEW);
    // Also when still new: a first cycle the agent could not take (a 503, an unreachable
    // agent) leaves the operation new with nothing due, and only a repeated command sends it.
    // Making an already due policy due changes nothing.
    MakeDue();
}

}  // namespace Agent
