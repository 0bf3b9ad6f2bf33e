// Agent::SimpleMessage: a one-shot request (SendLocalRequest, the beta opt-in): its method, path
// and body as given, and a result for the caller's callback: 0 after a 2xx reply without an
// agent error, the agent's error code after an error reply, 2400 in every other case (HTTP 404,
// 400, 405, any other status, a reply that does not parse). Every path leads to MESSAGE_DONE,
// and Reset keeps it there, so the message is sent once.
//
// Threads: as Agent::Message; the callback runs on the sending thread, from OnFinished.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agent/protocol/message.h"

namespace Agent {

// The result of a one-shot request that got no handled reply.
inline constexpr int32_t kSimpleMessageNoReply = 2400;

class SimpleMessage : public Message {
public:
    // `callback` may be empty.
    SimpleMessage(std::string path, std::string method, std::string body,
                  std::function<void(int)> callback);

    std::string GetPath() const override;
    // Its method and path, and its body when not empty (the message holds the bytes).
    void PrepareRequest(AgentRequest* request) override;
    // Result 0; MESSAGE_DONE.
    void OnResponse(int64_t status, const ParsedData& reply) override;
    // Result = the reply's error code, then the base report.
    void OnErrorReply(AgentEvents& events, const ParsedData& reply) override;
    int32_t GetKind() const override;
    void Reset() override;
    void RaiseEvents(AgentEvents& events) override;
    void OnNotFound() override;
    bool Abort() override;
    // False: a send that failed too often ends with the result of no usable reply.
    bool ReportsUnusableAgent() const override;
    // Calls the callback (when set) with the result.
    void OnFinished() override;

    int32_t GetResult() const { return result_; }
    const std::string& GetMethod() const { return method_; }
    const std::string& GetBody() const { return body_; }

private:
    const std::string path_;
    const std::string method_;
    const std::string body_;
    int32_t result_ = kSimpleMessageNoReply;
    const std::function<void(int)> callback_;
};

}  // namespace Agent
