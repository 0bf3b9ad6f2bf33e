/*
 * Runs an install or update job as a state machine. Reply handlers store what the agent sent,
 * collect event bits and may leave a state in accepted_ to be entered later. Begin applies that
 * state and decides whether to prepare a request, raise events or finish, and RaiseEvents turns
 * the bits and the current progress into callbacks. Complete resets the job's figures, so whatever
 * is to be reported from them must go out before it runs. AgentUpdateOperation reuses all this for
 * the agent's own update, with a fixed path and its own handling of a missing job.
 */
#include "agent/operations/install_operation.h"

#include "agent/json/getters.h"
#include "agent/protocol/agent_protocol.h"
#include "agent/protocol/reply_readers.h"

namespace Agent {
namespace {

bool IsFinishedState(int32_t progressState) {
    return progressState == kProgressComplete || progressState == kProgressDone;
}

bool IsActiveState(int32_t progressState) {
    return progressState == kProgressActive1 || progressState == kProgressUpdating ||
           progressState == kProgressActive3 || progressState == kProgressActive5;
}

}  // namespace

// --- InstallOperation --------------------------------------------------------------------------

InstallOperation::InstallOperation(const std::string& uid, const Scoped<GameData>& data,
                                   bool createdToStart)
    : Operation(uid, createdToStart, false),
      data_(data ? data : MakeScoped<GameData>(uid)),
      form_(MakeScoped<InstallForm>()),
      progress_(MakeScoped<InstallProgressInfo>()) {
    // Remembers whether the job began as a first install. Poll replies can set the installed flag
    // while the job runs, so events use this copy; Complete and Start refresh it.
    newInstall_ = !IsInstalled();
}

InstallOperation::~InstallOperation() = default;

bool InstallOperation::IsInstalled() const {
    return data_->GetServerData()->installed;
}

AgentOpType InstallOperation::GetType() const {
    return OPTYPE_INSTALL;
}

std::string InstallOperation::GetName() const {
    return "Update";
}

std::string InstallOperation::GetPath() const {
    return IsInstalled() ? kUpdatePath : kInstallPath;
}

bool InstallOperation::OnErrorReply(AgentEvents& events, const ParsedData& /*reply*/,
                                    int32_t /*code*/) {
    // Must come before Complete, which recomputes newInstall_ and could turn a failed first
    // install into an update if the installed flag was set meanwhile.
    events.OnInstallFailed(GetUid(), newInstall_);
    Complete();
    // The status event is sent by hand here, so it is also recorded as the last one for
    // ReportStatusIfChanged to compare with.
    lastStatus_ = OPSTATUS_ENDED;
    events.OnOperationStatus(GetUid(), GetType(), OPSTATUS_ENDED);
    // Sent after Complete on purpose or not, listeners receive the reset figures: idle state and
    // zero progress.
    events.OnProgress(GetUid(), GetType(), progress_);
    return false;
}

void InstallOperation::OnStartResponse(int64_t status, const ParsedData& reply) {
    if (status == 201) {
        SetState(OPSTATE_FORM_PENDING);
        ReadInstallForm(reply.object, *form_);
    } else if (status == 200) {
        // The state itself does not change yet. Begin enters it on its next call, whereas a 201
        // moves to the form state at once.
        accepted_ = OPSTATE_RUNNING;
        SetPolicyInterval(kPollIntervalMs);
    }
    std::string uri;
    if (ReadResponseUri(reply.object, &uri))
        SetResponseUri(uri);
    AddPendingEvents(EVENT_REPLY);
}

void InstallOperation::OnAttachResponse(int64_t status, const ParsedData& reply) {
    if (status == 200) {
        SetState(OPSTATE_RUNNING);
        SetPolicyInterval(kPollIntervalMs);
        // The reply to an attach already carries progress, so it is read like a poll reply. The
        // state is set to running first because RaiseEvents reports progress only in that state.
        OnPollResponse(status, reply);
    } else if (status == 201) {
        SetState(OPSTATE_FORM_PENDING);
        ReadInstallForm(reply.object, *form_);
    }
    AddPendingEvents(EVENT_REPLY);
}

void InstallOperation::OnFormResponse(int64_t status, const ParsedData& reply) {
    if (status == 200) {
        accepted_ = OPSTATE_RUNNING;
        AddPendingEvents(EVENT_FORM_ACCEPTED);
        SetPolicyInterval(kPollIntervalMs);
    } else {
        // A corrected form; nothing goes out until a new answer makes the policy due.
        ReadInstallForm(reply.object, *form_);
        SetPolicyInterval(kNeverMs);
    }
    AddPendingEvents(EVENT_REPLY);
}

void InstallOperation::OnPollResponse(int64_t /*status*/, const ParsedData& reply) {
    if (UpdateProgressInfo(reply.object, *progress_))
        AddPendingEvents(EVENT_PROGRESS);
    Scoped<ServerData> server = data_->GetServerData();
    bool playable = false;
    // Compared before UpdateGameData gets the same record to update; afterwards old and new would
    // be equal. With false stored and true received, both the playable and the game-data bit are
    // set. A reply without the member raises no playable event.
    if (json::GetJsonBool(reply.object, "playable", playable) && playable != server->playable)
        AddPendingEvents(EVENT_PLAYABLE);
    if (UpdateGameData(reply.object, *server))
        AddPendingEvents(EVENT_GAME_DATA);
}

void InstallOperation::OnStopResponse(int64_t /*status*/, const ParsedData& /*reply*/) {
    // Complete zeroes both figures, so they are saved and put back: a job stopped at 0.4 still
    // shows 0.4 until Complete runs again.
    const double progress = progress_->progress;
    const double playableProgress = progress_->playableProgress;
    Complete();
    progress_->progress = progress;
    progress_->playableProgress = playableProgress;
    // Replaces the mask instead of adding to it, which drops any bits collected before the stop.
    SetPendingEvents(EVENT_GAME_DATA);
}

void InstallOperation::PrepareStartRequest(AgentRequest* request) {
    if (IsInstalled()) {
        Apply(MakeUidRequest(GetPath(), GetUid()), request);
    } else {
        Apply(MakeInstallRequest(GetPath(), GetUid(), patchUrl_, product_, installType_, locale_),
              request);
    }
}

void InstallOperation::PrepareFormRequest(AgentRequest* request) {
    // The answer is dereferenced unchecked, so a record must always be stored;
    // GameResource::SubmitLocalRequest puts an empty one in place of null.
    Scoped<LocalRequestInfo> answer = data_->GetLocalRequest();
    Apply(MakeFormAnswerRequest(GetResponseUri(), *answer), request);
}

MessageState InstallOperation::Begin() {
    // Applied once and then cleared. A state already at or beyond OPSTATE_RUNNING is left alone.
    if (accepted_ != 0 && GetState() < OPSTATE_RUNNING) {
        SetState(OPSTATE_RUNNING);
        accepted_ = 0;
    }
    const OperationState state = GetState();
    if (state == OPSTATE_COMPLETE) {
        Complete();
        return MESSAGE_DONE;
    }
    if (state != OPSTATE_RUNNING) {
        if (state != OPSTATE_NEW)
            return MESSAGE_PREPARE;
        // A new install cannot be asked for without its instructions; RaiseEvents asks the
        // install context for them.
        return IsInstalled() || !patchUrl_.empty() ? MESSAGE_PREPARE : MESSAGE_EVENTS;
    }
    if (IsFinishedState(progress_->state)) {
        // Only the state changes here. Calling Complete would set the progress state to idle, and
        // RaiseEvents would no longer see a finished job to report.
        SetState(OPSTATE_COMPLETE);
        MakeProductDataDue(GetUid());
        return MESSAGE_EVENTS;
    }
    return MESSAGE_PREPARE;
}

void InstallOperation::RaiseEvents(AgentEvents& events) {
    const std::string& uid = GetUid();
    const uint32_t pending = GetPendingEvents();
    // Cleared before the first callback, so bits added while callbacks run are kept for the next
    // round.
    SetPendingEvents(0);

    if (GetState() == OPSTATE_NEW && patchUrl_.empty())
        events.OnInstallParametersNeeded(uid);

    if (GetState() == OPSTATE_RUNNING) {
        if (pending & EVENT_PROGRESS)
            events.OnProgress(uid, GetType(), progress_);
        if (pending & EVENT_GAME_DATA)
            events.OnGameData(uid, data_);
        if (pending & EVENT_PLAYABLE)
            events.OnPlayableChanged(uid);

        // A first install never counts as an update phase, even in kProgressUpdating. Comparing
        // with the stored flag gives one event on entry and one on leaving, not one per poll.
        const bool updatePhase = progress_->state == kProgressUpdating && !newInstall_;
        if (updatePhase != updatePhase_) {
            updatePhase_ = updatePhase;
            if (updatePhase)
                events.OnUpdatePhaseEntered(uid);
            else
                events.OnUpdatePhaseLeft(uid);
        }

        if (progress_->state == kProgressActive3 && !IsInstalled())
            MakeProductDataDue(uid);

        // Going from error 5 to 7 first resolves 5 and then reports 7; from 5 to 0 only resolves;
        // from 0 to 7 only reports.
        if (progress_->error != progress_->previousError) {
            if (progress_->previousError != 0)
                events.OnErrorResolved(uid, progress_->previousError);
            if (progress_->error != 0) {
                AgentErrorData error;
                error.target = uid;
                error.code = progress_->error;
                error.details = progress_->errorDetails;
                error.message = TrimWhiteSpace(progress_->errorMessage);
                error.flag = IsInstalled();
                events.OnError(error);
            }
        }
    }

    if (GetState() == OPSTATE_FORM_PENDING)
        events.OnInstallFormRequest(uid, form_);

    if (pending & EVENT_FORM_ACCEPTED)
        events.OnInstallFormAccepted(uid);

    // Includes the complete state, since Begin may already have set it for a finished job whose
    // completion has yet to be reported here.
    if (GetState() >= OPSTATE_RUNNING) {
        if (IsFinishedState(progress_->state)) {
            SetState(OPSTATE_COMPLETE);
            const std::string version = std::to_string(data_->GetServerData()->currentVersion);
            events.OnInstallComplete(uid, version, newInstall_);
            MakeProductDataDue(uid);
        }
        ReportStatusIfChanged(events, &lastStatus_);
        if (IsActiveState(progress_->state) && ComputeStatus() == OPSTATUS_ACTIVE &&
            !startedReported_) {
            startedReported_ = true;
            events.OnOperationStarted(uid, newInstall_);
        }
    }

    // Comes last because it wipes the progress and recomputes newInstall_, both used above. The
    // idle state it leaves also keeps a later pass from reporting completion again.
    if (GetState() == OPSTATE_COMPLETE || GetState() == OPSTATE_STOP_REQUESTED)
        Complete();
}

void InstallOperation::Complete() {
    accepted_ = 0;
    SetState(OPSTATE_COMPLETE);
    progress_->state = kProgressIdle;
    progress_->downloadRemaining = 0;
    progress_->updateApplied = false;
    progress_->criticalUpdate = false;
    progress_->downloadRate = 0;
    progress_->timePlayable = 0;
    progress_->timeComplete = 0;
    progress_->playableProgress = 0;
    progress_->progress = 0;
    newInstall_ = !IsInstalled();
    updatePhase_ = false;
    // The repeat interval is virtual, so the agent's own update returns to its own pace here.
    SetPolicyInterval(GetRepeatInterval());
}

// Other instruction types are ignored without making the policy due. A non-empty patch address is
// what lets Begin send the start request of a new install.
void InstallOperation::SetInstructions(InstructionsDataType type, const std::string& patchUrl,
                                       const std::string& product) {
    if (type != INSTRUCTIONS_URL)
        return;
    patchUrl_ = patchUrl;
    product_ = product;
    MakeDue();
}

void InstallOperation::SetLocale(const std::string& locale) {
    locale_ = locale;
    MakeDue();
}

void InstallOperation::SetRegion(const std::string& region) {
    region_ = region;
    MakeDue();
}

// Unlike the other setters this does not make the policy due; the value goes out with the next
// start request for a product not yet installed.
void InstallOperation::SetInstallType(InstallType type) {
    installType_ = type;
}

void InstallOperation::Start() {
    SetCancelled(false);
    switch (GetState()) {
        case OPSTATE_FORM_PENDING:
            MakeDue();
            break;
        case OPSTATE_STOP_REQUESTED:
            // Without a response address the agent was never told of the job (the stop came
            // before the start request): back to the start request, not to polling an address
            // that does not exist.
            SetState(GetResponseUri().empty() ? OPSTATE_NEW : OPSTATE_RUNNING);
            MakeDue();
            break;
        case OPSTATE_COMPLETE:
            // A repeated first install starts from nothing: old answer, form and progress are
            // replaced by new objects, and the cleared patch address makes RaiseEvents ask for
            // instructions again. An installed product keeps them.
            if (!IsInstalled()) {
                data_->SetLocalRequest(MakeScoped<LocalRequestInfo>());
                form_ = MakeScoped<InstallForm>();
                patchUrl_.clear();
                progress_ = MakeScoped<InstallProgressInfo>();
                newInstall_ = true;
                updatePhase_ = false;
            }
            SetState(OPSTATE_NEW);
            MakeDue();
            break;
        case OPSTATE_NEW:
        case OPSTATE_ATTACHED:
            // A first request the agent could not take (a 503, an unreachable agent) leaves the
            // operation here with nothing due; the repeated command sends it again. Making an
            // already due policy due changes nothing.
            MakeDue();
            break;
        default:
            break;
    }
}

// --- AgentUpdateOperation ----------------------------------------------------------------------

AgentUpdateOperation::AgentUpdateOperation()
    : InstallOperation(kAgentUpdateUid, MakeScoped<GameData>(kAgentUpdateUid), false) {
    // The address is known in advance, so it is in place before any reply has supplied one.
    SetResponseUri(kAgentPath);
}

std::string AgentUpdateOperation::GetPath() const {
    return kAgentPath;
}

uint32_t AgentUpdateOperation::GetRepeatInterval() const {
    return kAgentUpdateRepeatMs;
}

// No job at the agent means there is no update to wait for, so this ends as a completion and not
// as a failure. The flag carries that to RaiseEvents.
MessageState AgentUpdateOperation::OnNotFound() {
    SetPendingEvents(0);
    Complete();
    noJobPending_ = true;
    return MESSAGE_EVENTS;
}

void AgentUpdateOperation::RaiseEvents(AgentEvents& events) {
    if (noJobPending_) {
        // Cleared before the callback so that one missing job is reported once. There is no
        // version to name, hence "0".
        noJobPending_ = false;
        events.OnInstallComplete(GetUid(), "0", false);
    }
    InstallOperation::RaiseEvents(events);
}

// --- the form helpers --------------------------------------------------------------------------

bool FormHasError(const InstallFormValues& form) {
    return form.gameDir.error != 0 || form.authenticationKey.error != 0 || form.tome.error != 0 ||
           form.language.error != 0 || form.eula.error != 0;
}

// Overwrites just these six fields; others in the answer, such as the locale, stay. The first
// language becomes the primary one, so {"deDE", "enUS"} gives "deDE", and an empty list gives an
// empty string because front() needs an element.
void FillAnswerFromForm(const InstallFormValues& form, LocalRequestInfoValues& answer) {
    answer.eulaAccepted = form.eula.accepted;
    answer.authenticationKey = form.authenticationKey.key;
    answer.languages = form.language.languages;
    answer.primaryLanguage = form.language.languages.empty() ? "" : form.language.languages.front();
    answer.gameDir = form.gameDir.gameDir;
    answer.expansionLevel = 0;
}

}  // namespace Agent
