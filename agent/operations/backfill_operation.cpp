#include "agent/operations/backfill_operation.h"

#include "agent/manager/agent_error_data.h"
#include "agent/protocol/reply_readers.h"

namespace Agent {

void ReportPausedProgressErrors(AgentEvents& events, const std::string& uid,
                                const InstallProgressInfoValues& progress) {
    if (progress.error == 0 && progress.previousError > 0)
        events.OnErrorResolved(uid, progress.previousError);
    if (progress.error >= 1 && progress.paused) {
        AgentErrorData error;
        error.target = uid;
        error.code = progress.error;
        error.flag = true;
        events.OnError(error);
    }
}

BackfillOperation::BackfillOperation(const std::string& uid, const Scoped<GameData>& data,
                                     bool createdToStart)
    : Operation(uid, createdToStart, /*exemptFromCancelAll=*/true),
      data_(data ? data : MakeScoped<GameData>(uid)),
      progress_(MakeScoped<InstallProgressInfo>()) {}

BackfillOperation::~BackfillOperation() = default;

AgentOpType BackfillOperation::GetType() const {
    return OPTYPE_BACKFILL;
}

std::string BackfillOperation::GetName() const {
    return "backfill";
}

std::string BackfillOperation::GetPath() const {
    return kBackfillPath;
}

bool BackfillOperation::OnErrorReply(AgentEvents& events, const ParsedData& /*reply*/,
                                     int32_t /*code*/) {
    Complete();
    lastStatus_ = OPSTATUS_ENDED;
    events.OnOperationStatus(GetUid(), OPTYPE_BACKFILL, OPSTATUS_ENDED);
    events.OnProgress(GetUid(), OPTYPE_BACKFILL, progress_);
    return false;
}

void BackfillOperation::OnStartResponse(int64_t status, const ParsedData& reply) {
    if (status == 200) {
        SetState(OPSTATE_RUNNING);
        SetPolicyInterval(kPollIntervalMs);
    }
    std::string uri;
    if (ReadResponseUri(reply.object, &uri))
        SetResponseUri(uri);
    AddPendingEvents(EVENT_REPLY);
}

void BackfillOperation::OnPollResponse(int64_t /*status*/, const ParsedData& reply) {
    // The previous poll already said the download is complete: this one only reports. The
    // reply usually repeats the last one and so changes nothing; EVENT_REPLY still has the
    // ended status reported.
    if (progress_->state == kProgressComplete) {
        Complete();
        AddPendingEvents(EVENT_REPLY);
    }
    if (UpdateProgressInfo(reply.object, *progress_))
        AddPendingEvents(EVENT_PROGRESS);
    if (UpdateGameData(reply.object, *data_->GetServerData()))
        AddPendingEvents(EVENT_GAME_DATA);
    if (progress_->state == kProgressOver) {
        // Over, but the errors of this reply are still to be reported, so not Complete (which
        // forgets the previous error). The poll interval must go, though: Begin turns a complete
        // download into a new one whenever the policy comes due, so keeping 500 ms would start
        // the finished download again half a second later.
        SetState(OPSTATE_COMPLETE);
        SetPolicyInterval(GetRepeatInterval());
    } else if (progress_->state == kProgressFinished) {
        MakeProductDataDue(GetUid());
        Complete();
    }
}

void BackfillOperation::PrepareStartRequest(AgentRequest* request) {
    if (progress_->error == 0) {
        const std::string path = GetState() == OPSTATE_NEW ? GetPath() : GetResponseUri();
        Apply(MakeBackfillRequest(path, GetUid(), background_), request);
    } else {
        Apply(MakeBackfillResumeRequest(GetResponseUri()), request);
    }
}

MessageState BackfillOperation::Begin() {
    if (!data_->GetServerData()->installed)
        return MESSAGE_DONE;
    if (GetState() == OPSTATE_COMPLETE)
        SetState(OPSTATE_NEW);
    return MESSAGE_PREPARE;
}

void BackfillOperation::RaiseEvents(AgentEvents& events) {
    if (ReportStatusIfChanged(events, &lastStatus_)) {
        if (lastStatus_ == OPSTATUS_ACTIVE)
            events.OnBackfillStarted(GetUid());
        if (GetState() == OPSTATE_COMPLETE)
            events.OnBackfillComplete(GetUid());
    }
    if (GetState() >= OPSTATE_RUNNING) {
        const uint32_t pending = GetPendingEvents();
        if (pending & EVENT_PROGRESS)
            events.OnProgress(GetUid(), OPTYPE_BACKFILL, progress_);
        if (pending & EVENT_GAME_DATA)
            events.OnGameData(GetUid(), data_);
    }
    ReportPausedProgressErrors(events, GetUid(), *progress_);
}

void BackfillOperation::Complete() {
    progress_->previousError = 0;
    Operation::Complete();
    SetPolicyInterval(GetRepeatInterval());
}

void BackfillOperation::Start(bool background) {
    SetCancelled(false);
    background_ = background;
    if (GetState() == OPSTATE_COMPLETE)
        SetState(OPSTATE_NEW);
    // Also when still new: a first cycle the agent could not take (a 503, an unreachable
    // agent) leaves the operation new with nothing due, and only a repeated command sends it.
    // Making an already due policy due changes nothing.
    MakeDue();
}

}  // namespace Agent
