// Agent::Message: the full interface of one request to the update agent together with the
// handling of its reply. The manager schedules messages through their root Agent::BaseMessage
// (agent/manager/base_message.h); the send loop drives them through the virtual operations
// below, one step at a time, in the states of MessageState:
//
//   Begin -> PrepareRequest -> (send) -> OnResponse | OnErrorReply | OnNotFound | ShouldRetry
//         -> RaiseEvents (GetKind 2) -> OnFinished once IsDone
//
// The base behaviour of each operation is given beside it; subclasses override what they need.
// Operations that change the state say which state they leave.
//
// Threads: a message is driven by one thread at a time, the "Policy Handler Thread" (or, before
// the manager starts, a thread without a core thread record); Reset runs under the policy
// handler's mutex after each send. The state is atomic so that a reader elsewhere (tests, the
// engine) sees a whole value, but nothing but the sending thread writes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "agent/connection/agent_request.h"
#include "agent/connection/parsed_data.h"
#include "agent/manager/agent_events.h"
#include "agent/manager/base_message.h"

namespace Agent {

enum MessageState : int32_t {
    MESSAGE_NEW = 0,      // not begun; Reset returns a message here
    MESSAGE_PREPARE = 1,  // build the request
    MESSAGE_SEND = 2,     // send it and read the status
    MESSAGE_PARSE = 3,    // parse the reply body
    MESSAGE_HANDLE = 4,   // hand the reply to the message
    MESSAGE_EVENTS = 5,   // let the message raise its events
    MESSAGE_DONE = 6,     // finished
    MESSAGE_FAILED = 7,   // finished without a usable reply; MESSAGE_DONE at the next step
};

// What the send loop does in MESSAGE_EVENTS, by GetKind.
inline constexpr int32_t kMessageKindNone = 0;      // nothing to raise
inline constexpr int32_t kMessageKindGameList = 1;  // the manager's OnGameList with the uid list
inline constexpr int32_t kMessageKindEvents = 2;    // the message's RaiseEvents

class Message : public BaseMessage {
public:
    Message() = default;
    ~Message() override = default;

    // "/".
    virtual std::string GetPath() const;
    // Method "GET", path GetPath(), no body. The descriptor was reset by the caller; a body the
    // message sets must stay valid (held by the message) until the send returns.
    virtual void PrepareRequest(AgentRequest* request);
    // A 2xx reply without an agent error: MESSAGE_DONE.
    virtual void OnResponse(int64_t status, const ParsedData& reply);
    // A 2xx reply with an agent error code: reports one error record to events.OnError (target
    // "__system__", the code, the "error_details", no message, flag true). The loop then ends
    // the message.
    virtual void OnErrorReply(AgentEvents& events, const ParsedData& reply);
    // kMessageKindNone.
    virtual int32_t GetKind() const;
    // MESSAGE_NEW.
    void Reset() override;
    // MESSAGE_PREPARE.
    virtual void Begin();
    // Nothing.
    virtual void RaiseEvents(AgentEvents& events);
    // HTTP 404: MESSAGE_FAILED.
    virtual void OnNotFound();
    // MESSAGE_FAILED; nothing in this system calls it.
    virtual void Cancel();
    // HTTP 400 or 405: whether to send the request again. False.
    virtual bool ShouldRetry();
    // The name text (empty for every message of this system).
    virtual const std::string& GetName() const;
    // The agent could not be reached: MESSAGE_FAILED, and false (true asks the loop to raise
    // the events once more).
    virtual bool Abort();
    // Whether a send of this message that failed too often (send_loop.h) counts as an agent
    // that cannot be reached, which is reported to the listeners. True; a message whose failure
    // has an outcome of its own (a one-off request's result) or matters to no one (the game
    // list, asked for again later) answers false and just fails (MESSAGE_FAILED).
    virtual bool ReportsUnusableAgent() const;
    // Whom that report is about: "agent" (the base), or the product whose request it was.
    virtual std::string GetErrorTarget() const;
    // The state is MESSAGE_DONE.
    virtual bool IsDone() const;
    // Called once the message is done; nothing.
    virtual void OnFinished();

    MessageState GetState() const { return state_.load(std::memory_order_acquire); }
    void SetState(MessageState state) { state_.store(state, std::memory_order_release); }

private:
    std::atomic<MessageState> state_{MESSAGE_NEW};
    std::string name_;
};

}  // namespace Agent
