/*
 * Removes a product with one DELETE and then polls the returned address until the agent says the
 * removal is done. The reply handlers set the state and the interval, and RaiseEvents reports from
 * the state and the installed flag, not from the pending events. Once complete or gone, Begin
 * sends nothing more, and Start leads back only from complete.
 */
#include "agent/operations/uninstall_operation.h"

#include "agent/json/getters.h"
#include "agent/manager/agent_error_data.h"
#include "agent/protocol/reply_readers.h"

namespace Agent {

UninstallOperation::UninstallOperation(const std::string& uid, const Scoped<GameData>& data,
                                       bool createdToStart)
    : Operation(uid, createdToStart, /*exemptFromCancelAll=*/true),
      path_(MakeProductPath(kGamePath, uid)),
      data_(data ? data : MakeScoped<GameData>(uid)) {}

UninstallOperation::~UninstallOperation() = default;

AgentOpType UninstallOperation::GetType() const {
    return OPTYPE_UNINSTALL;
}

std::string UninstallOperation::GetName() const {
    return "Uninstall";
}

std::string UninstallOperation::GetPath() const {
    return kGamePath;
}

void UninstallOperation::ClearProductData() {
    // Only the records inside data_ are exchanged, so everyone sharing this GameData sees the
    // product as cleared.
    data_->ReplaceServerData(MakeScoped<ServerData>());
    data_->SetLocalRequest(MakeScoped<LocalRequestInfo>());
}

MessageState UninstallOperation::OnNotFound() {
    SetState(OPSTATE_GONE);
    ClearProductData();
    return MESSAGE_EVENTS;
}

void UninstallOperation::OnStartResponse(int64_t status, const ParsedData& reply) {
    std::string uri;
    // The address counts whatever the status is. Without one, a 202 leaves the operation new,
    // while a 200 completes it with the product's data untouched, so RaiseEvents reports no
    // removal yet.
    if (ReadResponseUri(reply.object, &uri)) {
        SetResponseUri(uri);
        SetState(OPSTATE_RUNNING);
        SetPolicyInterval(kUninstallPollIntervalMs);
    } else if (status == 200) {
        Complete();
    }
    AddPendingEvents(EVENT_GAME_DATA);
}

void UninstallOperation::OnPollResponse(int64_t /*status*/, const ParsedData& reply) {
    bool complete = false;
    // A missing or non-bool value, such as the number 1, changes nothing and polling goes on.
    if (!json::GetJsonBool(reply.object, "uninstall_complete", complete))
        return;
    if (complete) {
        SetState(OPSTATE_COMPLETE);
        // Clearing makes installed false, which RaiseEvents requires before it reports
        // OnGameRemoved.
        ClearProductData();
        SetPolicyInterval(GetRepeatInterval());
    }
    SetPendingEvents(EVENT_PROGRESS);
}

void UninstallOperation::PrepareStartRequest(AgentRequest* request) {
    Apply(MakeUninstallRequest(GetUid()), request);
}

MessageState UninstallOperation::Begin() {
    const OperationState state = GetState();
    if (state == OPSTATE_COMPLETE || state == OPSTATE_GONE)
        return MESSAGE_DONE;
    return MESSAGE_PREPARE;
}

void UninstallOperation::RaiseEvents(AgentEvents& events) {
    const OperationState state = GetState();
    if (state == OPSTATE_GONE) {
        AgentErrorData error;
        error.target = GetUid();
        error.code = kUninstallUnknownProductError;
        error.flag = true;
        events.OnError(error);
    } else if (state == OPSTATE_COMPLETE && !data_->GetServerData()->installed) {
        events.OnGameRemoved(GetUid());
    }
}

void UninstallOperation::Start() {
    if (GetState() != OPSTATE_COMPLETE)
        return;
    SetState(OPSTATE_NEW);
    MakeDue();
}

}  // namespace Agent
