#include "agent/operations/operation.h"

#include <utility>

#include "agent/manager/policy.h"
#include "agent/protocol/game_data.h"
#include "agent/protocol/reply_readers.h"

namespace Agent {

// --- Operation ---------------------------------------------------------------------------------

Operation::Operation(std::string productUid, bool createdToStart, bool exemptFromCancelAll)
    : state_(createdToStart ? OPSTATE_NEW : OPSTATE_ATTACHED),
      uid_(std::move(productUid)),
      exemptFromCancelAll_(exemptFromCancelAll) {}

Operation::~Operation() = default;

AgentOpType Operation::GetType() const {
    return OPTYPE_NONE;
}

MessageState Operation::OnNotFound() {
    SetState(OPSTATE_NEW);
    return MESSAGE_NEW;
}

bool Operation::OnErrorReply(AgentEvents& /*events*/, const ParsedData& /*reply*/,
                             int32_t /*code*/) {
    return false;
}

void Operation::OnStartResponse(int64_t /*status*/, const ParsedData& /*reply*/) {}
void Operation::OnAttachResponse(int64_t /*status*/, const ParsedData& /*reply*/) {}
void Operation::OnFormResponse(int64_t /*status*/, const ParsedData& /*reply*/) {}
void Operation::OnPollResponse(int64_t /*status*/, const ParsedData& /*reply*/) {}

void Operation::OnStopResponse(int64_t /*status*/, const ParsedData& /*reply*/) {
    SetPolicyInterval(GetRepeatInterval());
    Complete();
    SetPendingEvents(EVENT_REPLY);
}

bool Operation::Finish() {
    SetPolicyInterval(GetRepeatInterval());
    Complete();
    return true;
}

void Operation::PrepareStartRequest(AgentRequest* request) {
    Apply(MakeUidRequest(GetPath(), uid_), request);
}

void Operation::PrepareAttachRequest(AgentRequest* request) {
    PreparePollRequest(request);
}

void Operation::PrepareFormRequest(AgentRequest* /*request*/) {}

void Operation::PreparePollRequest(AgentRequest* request) {
    Apply(MakePollRequest(GetState() == OPSTATE_NEW ? GetPath() : responseUri_), request);
}

void Operation::PrepareStopRequest(AgentRequest* request) {
    Apply(MakeStopRequest(GetState() == OPSTATE_NEW ? GetPath() : responseUri_), request);
}

MessageState Operation::Begin() {
    return GetState() == OPSTATE_COMPLETE ? MESSAGE_DONE : MESSAGE_PREPARE;
}

bool Operation::Cancel() {
    cancelled_ = true;
    return Stop();
}

bool Operation::Stop() {
    if (GetState() == OPSTATE_COMPLETE)
        return false;
    SetState(OPSTATE_STOP_REQUESTED);
    return true;
}

bool Operation::ShouldRetry() {
    const int32_t tries = retryCount_;
    ++retryCount_;
    if (tries <= retryLimit_)
        return true;
    SetPolicyInterval(GetRepeatInterval());
    Complete();
    return false;
}

void Operation::Complete() {
    SetState(OPSTATE_COMPLETE);
}

uint32_t Operation::GetRepeatInterval() const {
    return kNeverMs;
}

const RequestKey& Operation::GetRequestKey() {
    if (!requestKeyMade_) {
        Agent::GetRequestKey(&requestKey_, uid_, GetName());
        requestKeyMade_ = true;
    }
    return requestKey_;
}

void Operation::SetPolicyInterval(uint32_t ms) {
    if (policies_)
        policies_->SetInterval(GetRequestKey(), ms);
}

void Operation::MakeDue() {
    if (policies_)
        policies_->TriggerNow(GetRequestKey());
}

void Operation::MakeProductDataDue(const std::string& uid) {
    if (policies_)
        policies_->TriggerNow(MakeGameDataKey(uid));
}

void Operation::Apply(ProtocolRequest request, AgentRequest* descriptor) {
    ApplyRequest(std::move(request), descriptor, &requestBody_);
}

OperationStatus Operation::ComputeStatus() const {
    const OperationState state = GetState();
    if (state == OPSTATE_COMPLETE || state == OPSTATE_STOP_REQUESTED)
        return cancelled_ ? OPSTATUS_CANCELLED : OPSTATUS_ENDED;
    return OPSTATUS_ACTIVE;
}

bool Operation::ReportStatusIfChanged(AgentEvents& events, OperationStatus* lastReported) {
    const OperationStatus status = ComputeStatus();
    if (status == *lastReported)
        return false;
    *lastReported = status;
    events.OnOperationStatus(uid_, GetType(), status);
    return true;
}

// --- OperationMessage --------------------------------------------------------------------------
//
// | message operation | what it does                                                          |
// |-------------------|-----------------------------------------------------------------------|
// | GetPath           | the operation's GetPath while OPSTATE_NEW, else its response address  |
// | PrepareRequest    | by state: NEW start, ATTACHED attach, FORM_PENDING form, RUNNING poll, |
// |                   | STOP_REQUESTED stop; any other state prepares nothing                  |
// | OnResponse        | clears the pending events; the handler of the state (as above); then  |
// |                   | MESSAGE_EVENTS when a pending bit is set, else MESSAGE_DONE           |
// | OnErrorReply      | the operation's OnErrorReply, else OnError for the uid and Complete    |
// | GetKind           | kMessageKindEvents                                                    |
// | Begin             | the operation's Begin                                                 |
// | RaiseEvents       | the operation's RaiseEvents                                           |
// | OnNotFound        | the operation's OnNotFound, bounded for the start request (below)     |
// | ShouldRetry       | the operation's ShouldRetry                                           |
// | Abort             | MESSAGE_DONE; the operation's Finish                                  |

OperationMessage::OperationMessage(const Scoped<Operation>& operation) : operation_(operation) {}

std::string OperationMessage::GetPath() const {
    return operation_->GetState() == OPSTATE_NEW ? operation_->GetPath()
                                                 : operation_->GetResponseUri();
}

void OperationMessage::PrepareRequest(AgentRequest* request) {
    preparedIn_ = operation_->GetState();
    switch (preparedIn_) {
        case OPSTATE_NEW:
            operation_->PrepareStartRequest(request);
            break;
        case OPSTATE_ATTACHED:
            operation_->PrepareAttachRequest(request);
            break;
        case OPSTATE_FORM_PENDING:
            operation_->PrepareFormRequest(request);
            break;
        case OPSTATE_RUNNING:
            operation_->PreparePollRequest(request);
            break;
        case OPSTATE_STOP_REQUESTED:
            operation_->PrepareStopRequest(request);
            break;
        default:
            break;
    }
}

void OperationMessage::OnResponse(int64_t status, const ParsedData& reply) {
    operation_->SetPendingEvents(0);
    switch (operation_->GetState()) {
        case OPSTATE_NEW:
            operation_->OnStartResponse(status, reply);
            break;
        case OPSTATE_ATTACHED:
            operation_->OnAttachResponse(status, reply);
            break;
        case OPSTATE_FORM_PENDING:
            operation_->OnFormResponse(status, reply);
            break;
        case OPSTATE_RUNNING:
            operation_->OnPollResponse(status, reply);
            break;
        case OPSTATE_STOP_REQUESTED:
            operation_->OnStopResponse(status, reply);
            break;
        default:
            break;
    }
    SetState(operation_->GetPendingEvents() != 0 ? MESSAGE_EVENTS : MESSAGE_DONE);
}

void OperationMessage::OnErrorReply(AgentEvents& events, const ParsedData& reply) {
    int32_t code = 0;
    GetReplyErrorCode(reply.object, &code);
    if (!operation_->OnErrorReply(events, reply, code)) {
        events.OnError(MakeReplyError(reply.object, operation_->GetUid(), true));
        operation_->Complete();
    }
    SetState(MESSAGE_DONE);
}

int32_t OperationMessage::GetKind() const {
    return kMessageKindEvents;
}

void OperationMessage::Begin() {
    MessageState next = operation_->Begin();
    // A stop of a job the agent was never told of (no response address is known yet, as when
    // the stop comes before the start request went out): there is nothing to delete, and the
    // address to delete would be empty, which no transport sends, so the loop would resend it
    // for ever. The stop is taken as answered at once, without a request (status 0).
    if (next == MESSAGE_PREPARE && operation_->GetState() == OPSTATE_STOP_REQUESTED &&
        operation_->GetResponseUri().empty()) {
        operation_->SetPendingEvents(0);
        operation_->OnStopResponse(0, ParsedData{});
        next = operation_->GetPendingEvents() != 0 ? MESSAGE_EVENTS : MESSAGE_DONE;
    }
    SetState(next);
}

void OperationMessage::RaiseEvents(AgentEvents& events) {
    operation_->RaiseEvents(events);
}

void OperationMessage::OnNotFound() {
    MessageState next = operation_->OnNotFound();
    if (next == MESSAGE_NEW && preparedIn_ == OPSTATE_NEW) {
        // The default answer to a 404 sends the start request again within the same cycle. When
        // the 404 answered the start request itself, that would repeat for as long as the agent
        // answers 404; the cycle ends instead, and the operation starts again when its policy
        // next falls due.
        next = MESSAGE_DONE;
    } else if (next == MESSAGE_NEW && preparedIn_ == OPSTATE_STOP_REQUESTED) {
        // A 404 to the stop request: the job is already gone, which is what the stop asked for.
        // Starting it again (the default) would undo a stop or cancel; the stop is answered.
        operation_->SetPendingEvents(0);
        operation_->OnStopResponse(404, ParsedData{});
        next = operation_->GetPendingEvents() != 0 ? MESSAGE_EVENTS : MESSAGE_DONE;
    }
    SetState(next);
}

bool OperationMessage::ShouldRetry() {
    return operation_->ShouldRetry();
}

std::string OperationMessage::GetErrorTarget() const {
    return operation_->GetUid();
}

bool OperationMessage::Abort() {
    SetState(MESSAGE_DONE);
    return operation_->Finish();
}

// --- scheduling --------------------------------------------------------------------------------

void ScheduleOperation(const Scoped<PolicyHandler>& policies, const Scoped<Operation>& operation,
                       uint32_t intervalMs) {
    if (!policies || !operation)
        return;
    Scoped<BaseMessage> message = MakeScoped<OperationMessage>(operation);
    Scoped<Policy> policy = MakeScoped<Policy>(message, intervalMs);
    policies->AddPolicy(operation->GetRequestKey(), policy);
}

// --- IgnoredOperation --------------------------------------------------------------------------

IgnoredOperation::IgnoredOperation(const std::string& uid, AgentOpType reportedKind)
    : Operation(uid, false, true), reportedKind_(reportedKind) {
    SetState(OPSTATE_COMPLETE);
}

std::string IgnoredOperation::GetName() const {
    return "Ignored";
}

std::string IgnoredOperation::GetPath() const {
    return "";
}

void IgnoredOperation::RaiseEvents(AgentEvents& /*events*/) {}

}  // namespace Agent
