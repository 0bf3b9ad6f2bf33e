/*
 * Launches a product through the agent and tracks the sessions that result. QueueLaunch and then
 * Start make a request due; Begin decides whether there is anything to send, PrepareStartRequest
 * posts the front launch, and the reply handlers move the state on. Launches go out one per cycle,
 * and only a 200 reply takes one off the queue.
 */
#include "agent/operations/execute_operation.h"

#include "agent/protocol/reply_readers.h"

namespace Agent {

ExecuteOperation::ExecuteOperation(const std::string& uid, const Scoped<GameData>& /*data*/,
                                   bool createdToStart)
    : Operation(uid, createdToStart, /*exemptFromCancelAll=*/true) {}

ExecuteOperation::~ExecuteOperation() = default;

AgentOpType ExecuteOperation::GetType() const {
    return OPTYPE_GAME_SESSION;
}

std::string ExecuteOperation::GetName() const {
    return "Execute";
}

std::string ExecuteOperation::GetPath() const {
    return kGameSessionPath;
}

MessageState ExecuteOperation::OnNotFound() {
    sessions_.clear();
    SetState(OPSTATE_COMPLETE);
    SetPolicyInterval(GetRepeatInterval());
    return MESSAGE_EVENTS;
}

// With launches A and B queued, the 200 for A pops it and leaves B, so the state goes from RUNNING
// back to NEW and B is posted in the next cycle. The 200 for B empties the queue, and polling
// every 5000 ms begins. Any other status leaves the queue and state alone.
void ExecuteOperation::OnStartResponse(int64_t status, const ParsedData& reply) {
    if (status == 200) {
        if (!launchQueue_.empty())
            launchQueue_.pop_front();
        SetState(OPSTATE_RUNNING);
        SetPolicyInterval(kSessionPollIntervalMs);
        if (!launchQueue_.empty()) {
            SetState(OPSTATE_NEW);
            MakeDue();
            // The policy is in flight while its reply is handled, and the scheduler clears a
            // trigger given then once the send returns. A short interval for the one cycle that
            // sends the next launch has it go out right after; Begin restores the poll interval
            // so a refusing agent is not asked again at that pace.
            SetPolicyInterval(kMinimumIntervalMs);
            chainedLaunch_ = true;
        }
    }
    std::string uri;
    if (ReadResponseUri(reply.object, &uri))
        SetResponseUri(uri);
    AddPendingEvents(EVENT_REPLY);
}

void ExecuteOperation::ReadSessions(const ParsedData& reply) {
    sessions_ = ReadGameSessions(reply.object);
}

void ExecuteOperation::OnAttachResponse(int64_t status, const ParsedData& reply) {
    if (status != 200)
        return;
    ReadSessions(reply);
    // An empty list changes neither state nor interval, and no event is added.
    if (sessions_.empty())
        return;
    SetState(OPSTATE_RUNNING);
    SetPolicyInterval(kSessionPollIntervalMs);
    AddPendingEvents(EVENT_GAME_DATA);
}

// The status is not consulted: a reply that yields no sessions completes the operation.
void ExecuteOperation::OnPollResponse(int64_t /*status*/, const ParsedData& reply) {
    ReadSessions(reply);
    if (!sessions_.empty())
        return;
    SetState(OPSTATE_COMPLETE);
    AddPendingEvents(EVENT_REPLY);
}

void ExecuteOperation::PrepareStartRequest(AgentRequest* request) {
    if (launchQueue_.empty())
        return;
    const GameSession& launch = *launchQueue_.front();
    Apply(MakeGameSessionRequest(GetPath(), GetUid(), launch.arguments, launch.binaryType,
                                 launch.run64bit),
          request);
}

// The poll interval is restored before the empty-queue check, so that the repeat interval set
// there is the one that stays.
MessageState ExecuteOperation::Begin() {
    if (chainedLaunch_) {
        chainedLaunch_ = false;
        SetPolicyInterval(kSessionPollIntervalMs);
    }
    if (GetState() == OPSTATE_NEW && launchQueue_.empty()) {
        Complete();
        SetPolicyInterval(GetRepeatInterval());
        return MESSAGE_DONE;
    }
    return Operation::Begin();
}

// A chained launch has already put the state back to NEW here, so it is still reported as active.
void ExecuteOperation::RaiseEvents(AgentEvents& events) {
    events.OnOperationStatus(GetUid(), OPTYPE_GAME_SESSION,
                             GetState() == OPSTATE_COMPLETE ? OPSTATUS_ENDED : OPSTATUS_ACTIVE);
}

void ExecuteOperation::QueueLaunch(const std::vector<std::string>& arguments,
                                   const std::string& binaryType, bool run64bit) {
    Scoped<GameSession> launch = MakeScoped<GameSession>();
    launch->arguments = arguments;
    launch->binaryType = binaryType;
    launch->run64bit = run64bit;
    launchQueue_.push_back(launch);
}

void ExecuteOperation::Start() {
    if (launchQueue_.empty())
        return;
    SetState(OPSTATE_NEW);
    MakeDue();
}

}  // namespace Agent
