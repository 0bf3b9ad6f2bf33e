/*
 * Fills an agent request from strings fixed at construction and turns the outcome into one number
 * for the caller's callback. result_ starts at kSimpleMessageNoReply; OnResponse and OnErrorReply
 * can overwrite it, while the other handlers that end the message touch the state alone, so
 * OnFinished reports the last value stored.
 */
#include "agent/protocol/simple_message.h"

#include <utility>

#include "agent/protocol/reply_readers.h"

namespace Agent {

SimpleMessage::SimpleMessage(std::string path, std::string method, std::string body,
                             std::function<void(int)> callback)
    : path_(std::move(path)),
      method_(std::move(method)),
      body_(std::move(body)),
      callback_(std::move(callback)) {}

std::string SimpleMessage::GetPath() const {
    return path_;
}

void SimpleMessage::PrepareRequest(AgentRequest* request) {
    request->method = method_;
    request->path = path_;
    request->SetBody(body_);
}

void SimpleMessage::OnResponse(int64_t /*status*/, const ParsedData& /*reply*/) {
    result_ = 0;
    SetState(MESSAGE_DONE);
}

void SimpleMessage::OnErrorReply(AgentEvents& events, const ParsedData& reply) {
    int32_t code = 0;
    // When no code can be read, result_ keeps the value it had, so the initial 0 of code is not
    // mistaken for success.
    if (GetReplyErrorCode(reply.object, &code))
        result_ = code;
    Message::OnErrorReply(events, reply);
}

int32_t SimpleMessage::GetKind() const {
    return kMessageKindEvents;
}

void SimpleMessage::Reset() {
    SetState(MESSAGE_DONE);
}

void SimpleMessage::RaiseEvents(AgentEvents& /*events*/) {}

void SimpleMessage::OnNotFound() {
    SetState(MESSAGE_DONE);
}

bool SimpleMessage::Abort() {
    SetState(MESSAGE_DONE);
    return false;
}

bool SimpleMessage::ReportsUnusableAgent() const {
    return false;
}

void SimpleMessage::OnFinished() {
    if (callback_)
        callback_(result_);
}

}  // namespace Agent
