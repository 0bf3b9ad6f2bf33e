/*
 * Supplies the default behaviour of a request: a GET of the root path without a body, done after a
 * response and failed when not found, cancelled or aborted. Derived messages override the steps in
 * which they differ.
 */
#include "agent/protocol/message.h"

#include "agent/protocol/agent_protocol.h"
#include "agent/protocol/reply_readers.h"

namespace Agent {

std::string Message::GetPath() const {
    return "/";
}

void Message::PrepareRequest(AgentRequest* request) {
    request->method = kMethodGet;
    // GetPath is virtual, so a message that overrides it alone still sends its own path.
    request->path = GetPath();
    request->body = nullptr;
    request->bodyLength = 0;
}

void Message::OnResponse(int64_t /*status*/, const ParsedData& /*reply*/) {
    SetState(MESSAGE_DONE);
}

void Message::OnErrorReply(AgentEvents& events, const ParsedData& reply) {
    int32_t code = 0;
    // The code only tells whether the reply holds an error; the event is built from the reply
    // object itself.
    if (!GetReplyErrorCode(reply.object, &code))
        return;
    events.OnError(MakeReplyError(reply.object, "__system__", false));
}

int32_t Message::GetKind() const {
    return kMessageKindNone;
}

void Message::Reset() {
    SetState(MESSAGE_NEW);
}

void Message::Begin() {
    SetState(MESSAGE_PREPARE);
}

void Message::RaiseEvents(AgentEvents& /*events*/) {}

void Message::OnNotFound() {
    SetState(MESSAGE_FAILED);
}

void Message::Cancel() {
    SetState(MESSAGE_FAILED);
}

bool Message::ShouldRetry() {
    return false;
}

const std::string& Message::GetName() const {
    return name_;
}

bool Message::Abort() {
    SetState(MESSAGE_FAILED);
    return false;
}

bool Message::ReportsUnusableAgent() const {
    return true;
}

std::string Message::GetErrorTarget() const {
    return "agent";
}

bool Message::IsDone() const {
    // A failed message, or one in MESSAGE_EVENTS, does not count as done.
    return GetState() == MESSAGE_DONE;
}

void Message::OnFinished() {}

}  // namespace Agent
