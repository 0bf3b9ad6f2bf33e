/*
 * Sends the shortcut request anew in each cycle that reaches Begin, with the uid and whatever
 * title was stored last. The title has to be set before the policy comes due, since it is read
 * only when the request is built.
 */
#include "agent/operations/create_shortcut_operation.h"

namespace Agent {

CreateShortcutOperation::CreateShortcutOperation(const std::string& uid,
                                                 const Scoped<GameData>& /*data*/,
                                                 bool createdToStart)
    : Operation(uid, createdToStart, /*exemptFromCancelAll=*/true) {}

CreateShortcutOperation::~CreateShortcutOperation() = default;

AgentOpType CreateShortcutOperation::GetType() const {
    return OPTYPE_CREATE_SHORTCUT;
}

std::string CreateShortcutOperation::GetName() const {
    return "CreateShortcut";
}

std::string CreateShortcutOperation::GetPath() const {
    return kCreateShortcutPath;
}

void CreateShortcutOperation::PrepareStartRequest(AgentRequest* request) {
    Apply(MakeCreateShortcutRequest(GetPath(), GetUid(), title_), request);
}

// Without the reset, a completed operation would still count as complete while its request is
// being prepared again.
MessageState CreateShortcutOperation::Begin() {
    if (GetState() == OPSTATE_COMPLETE)
        SetState(OPSTATE_NEW);
    return MESSAGE_PREPARE;
}

void CreateShortcutOperation::RaiseEvents(AgentEvents& /*events*/) {}

}  // namespace Agent
