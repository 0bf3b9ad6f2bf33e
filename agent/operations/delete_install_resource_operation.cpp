/*
 * Asks the agent to drop a product's install resource, and can do so repeatedly because Begin
 * reopens a completed operation. The request is built from the uid, while GetPath yields only the
 * common prefix; the full product path is computed once, at construction, for GetDeletePath.
 */
#include "agent/operations/delete_install_resource_operation.h"

namespace Agent {

DeleteInstallResourceOperation::DeleteInstallResourceOperation(const std::string& uid,
                                                               const Scoped<GameData>& /*data*/,
                                                               bool createdToStart)
    : Operation(uid, createdToStart, /*exemptFromCancelAll=*/true),
      path_(MakeProductPath(kInstallPath, uid)) {}

DeleteInstallResourceOperation::~DeleteInstallResourceOperation() = default;

AgentOpType DeleteInstallResourceOperation::GetType() const {
    return OPTYPE_DELETE_INSTALL_RESOURCE;
}

std::string DeleteInstallResourceOperation::GetName() const {
    return "delinstallres";
}

std::string DeleteInstallResourceOperation::GetPath() const {
    return kInstallPath;
}

// Leaves the state as it is and raises no events: a resource that is already absent needs no
// further work.
MessageState DeleteInstallResourceOperation::OnNotFound() {
    return MESSAGE_DONE;
}

void DeleteInstallResourceOperation::PrepareStartRequest(AgentRequest* request) {
    Apply(MakeDeleteInstallResourceRequest(GetUid()), request);
}

MessageState DeleteInstallResourceOperation::Begin() {
    if (GetState() == OPSTATE_COMPLETE)
        SetState(OPSTATE_NEW);
    return MESSAGE_PREPARE;
}

void DeleteInstallResourceOperation::RaiseEvents(AgentEvents& /*events*/) {}

}  // namespace Agent
