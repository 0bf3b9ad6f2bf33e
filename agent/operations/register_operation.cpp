/*
 * Carries a registration from its instructions to its end. Begin checks that a body can be made,
 * PrepareStartRequest builds it, and the reply either completes the operation or sets it polling
 * the address it was given. The reply handlers only change state and mark events as pending;
 * RaiseEvents then decides from the state and the last result code what is reported. Completion
 * through a reply with a result address also makes the game list and product data due, and new
 * instructions can start a completed operation again.
 */
#include "agent/operations/register_operation.h"

#include <utility>

#include "agent/json/getters.h"
#include "agent/manager/agent_manager_impl.h"
#include "agent/protocol/reply_readers.h"

namespace Agent {

// Replacing null data here keeps data_ usable for CompleteWithResult, which dereferences it
// without a check.
RegisterOperation::RegisterOperation(const std::string& uid, const Scoped<GameData>& data,
                                     bool createdToStart)
    : Operation(uid, createdToStart, /*exemptFromCancelAll=*/false),
      data_(data ? data : MakeScoped<GameData>(uid)) {}

RegisterOperation::~RegisterOperation() = default;

AgentOpType RegisterOperation::GetType() const {
    return OPTYPE_REGISTER;
}

std::string RegisterOperation::GetName() const {
    return "Register";
}

std::string RegisterOperation::GetPath() const {
    return kRegisterPath;
}

// Raises the ended status directly instead of marking it pending, and goes through Complete rather
// than CompleteWithResult, so an agent error refreshes neither the list nor the product data.
bool RegisterOperation::OnErrorReply(AgentEvents& events, const ParsedData& /*reply*/,
                                     int32_t /*code*/) {
    Complete();
    events.OnOperationStatus(GetUid(), OPTYPE_REGISTER, OPSTATUS_ENDED);
    return true;
}

void RegisterOperation::OnStartResponse(int64_t /*status*/, const ParsedData& reply) {
    std::string uri;
    if (ReadResponseUri(reply.object, &uri)) {
        SetResponseUri(uri);
        SetState(OPSTATE_RUNNING);
        SetPolicyInterval(kPollIntervalMs);
    } else {
        CompleteWithResult(reply);
    }
    // Pending in both branches, but RaiseEvents reports the end only if the reply completed the
    // operation; a first start that goes on to polling has no result code yet and raises nothing.
    SetPendingEvents(EVENT_PROGRESS);
}

void RegisterOperation::OnPollResponse(int64_t /*status*/, const ParsedData& reply) {
    int status = 0;
    if (!json::GetJsonInt(reply.object, "status", status))
        return;
    if (status == kProgressFinished) {
        CompleteWithResult(reply);
        // Leaves the polling interval, so the finished operation no longer comes due every 500 ms.
        SetPolicyInterval(GetRepeatInterval());
        SetPendingEvents(EVENT_PROGRESS);
    } else if (status == kProgressRegisterResult) {
        resultCode_ = kProgressRegisterResult;
        SetPendingEvents(EVENT_REPLY);
    }
}

bool RegisterOperation::BuildStartRequest(ProtocolRequest* request) const {
    const std::string path = GetState() == OPSTATE_NEW ? GetPath() : GetResponseUri();
    return MakeRegisterRequest(path, instructionsUrl_, instructionsText_, includeUid_, GetUid(),
                               request);
}

void RegisterOperation::PrepareStartRequest(AgentRequest* request) {
    // Begin has already turned instructions without a body into a completed operation, so a
    // failure here leaves the descriptor empty only if the fields changed in between.
    ProtocolRequest start;
    if (BuildStartRequest(&start))
        Apply(std::move(start), request);
}

// Builds the request only to learn whether it can be built; PrepareStartRequest makes the one that
// is sent. On failure the pending event lets RaiseEvents report the end, though nothing went out.
MessageState RegisterOperation::Begin() {
    if (GetState() == OPSTATE_NEW) {
        ProtocolRequest start;
        if (!BuildStartRequest(&start)) {
            Complete();
            SetPendingEvents(EVENT_REPLY);
            return MESSAGE_EVENTS;
        }
    }
    return Operation::Begin();
}

// Completion is tested first because resultCode_ keeps 1008 after the end; the other order would
// report a finished registration as active.
void RegisterOperation::RaiseEvents(AgentEvents& events) {
    if (GetState() == OPSTATE_COMPLETE) {
        events.OnOperationStatus(GetUid(), OPTYPE_REGISTER, OPSTATUS_ENDED);
    } else if (resultCode_ == kProgressRegisterResult) {
        events.OnRegisterResult(GetUid(), kProgressRegisterResult);
        events.OnOperationStatus(GetUid(), OPTYPE_REGISTER, OPSTATUS_ACTIVE);
    }
}

void RegisterOperation::SetInstructions(InstructionsDataType type, const std::string& text) {
    const OperationState state = GetState();
    if (state != OPSTATE_NEW && state != OPSTATE_COMPLETE)
        return;
    // Both texts are cleared, since an address left from the last run would take precedence over
    // new inline instructions.
    if (state == OPSTATE_COMPLETE) {
        instructionsUrl_.clear();
        instructionsText_.clear();
        resultUri_.clear();
        SetState(OPSTATE_NEW);
    }
    if (type == INSTRUCTIONS_URL)
        instructionsUrl_ = text;
    else if (type == INSTRUCTIONS_INLINE)
        instructionsText_ = text;
    MakeDue();
}

// Completes before looking for "result_uri", so a reply without one still ends the registration
// and merely skips the refresh.
void RegisterOperation::CompleteWithResult(const ParsedData& reply) {
    Complete();
    std::string uri;
    if (!json::GetJsonString(reply.object, "result_uri", uri))
        return;
    resultUri_ = uri;
    // The registration changed what the agent knows of the product: have both the list and the
    // product's data reported afresh.
    data_->GetServerData()->filled = false;
    if (const Scoped<PolicyHandler>& policies = GetPolicyHandler())
        policies->TriggerNow(MakeRequestKey(kGameListPolicyKey));
    MakeProductDataDue(GetUid());
}

}  // namespace Agent
