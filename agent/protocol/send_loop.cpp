#include "agent/protocol/send_loop.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "agent/connection/agent_server.h"
#include "agent/connection/agent_transport.h"
#include "agent/manager/agent_error_data.h"
#include "agent/protocol/game_list_message.h"
#include "agent/protocol/reply_readers.h"
#include "bootstrapper/log/log.h"

namespace Agent {
namespace {

// The agent refused the request (HTTP 400 or 405) more often than the message allows.
constexpr int32_t kRejectedErrorCode = 2300;

// How often one send is made again after a 401 (each time with a new token) before it fails.
constexpr uint32_t kMaxUnauthorizedResends = 3;

// How much of a refused path goes into the log.
constexpr size_t kLoggedPathBytes = 256;

bool IsSuccess(int64_t status) {
    return status >= 200 && status <= 299;
}

AgentErrorData MakeRejectedError() {
    AgentErrorData error;
    error.target = "agent";
    error.code = kRejectedErrorCode;
    error.flag = true;
    return error;
}

// A send whose attempts all failed: the agent is there (it answered the probe) but gives
// nothing usable; reported as an agent that cannot be reached.
class UnusableAgent : public std::exception {
public:
    explicit UnusableAgent(std::string agentPath) : agentPath_(std::move(agentPath)) {}
    const char* what() const noexcept override { return agentPath_.c_str(); }

private:
    std::string agentPath_;
};

// Marks the manager's records as taken by one send for its lifetime, so that a send begun from
// within it gets records of its own.
class SendScope {
public:
    explicit SendScope(AgentManagerImpl* manager) : manager_(manager) { manager_->BeginSend(); }
    ~SendScope() { manager_->EndSend(); }
    SendScope(const SendScope&) = delete;
    SendScope& operator=(const SendScope&) = delete;

private:
    AgentManagerImpl* manager_;  // not owned
};

// One more failed attempt of the current send (no reply, an unusable status, a body that is not
// JSON). True when the send may try again, after the back-off wait (the message is made ready
// to be sent again); false when the manager stopped meanwhile or the send failed for good. A send
// that failed kMaxFailedSendAttempts times ends here: for a message that ReportsUnusableAgent it
// counts as an agent that cannot be reached (UnusableAgent with the agent's path, which
// SendMessageWithRetry reports); any other message just fails (MESSAGE_FAILED).
bool RetryAfterFailure(AgentManagerImpl* manager, Message& message,
                       const Scoped<AgentServer>& server, SendRecords& records) {
    if (++records.failedAttempts >= kMaxFailedSendAttempts) {
        const bool reported = message.ReportsUnusableAgent();
        OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_ERROR)
            << "Agent request " << records.request.method << " "
            << records.request.path.substr(0, kLoggedPathBytes) << " failed "
            << records.failedAttempts << " times"
            << (reported ? "; the agent is taken for unreachable" : "");
        if (reported)
            throw UnusableAgent(server->GetAgentPath());
        message.SetState(MESSAGE_FAILED);
        return false;
    }
    message.SetState(MESSAGE_PREPARE);
    return !manager->WaitUnlessQuitting(manager->TakeSendBackoffMs());
}

// An unusable status (5xx and the like) after the last attempt: a body that carries an agent
// error is the agent's own report, which the message hands on; anything else fails the send as
// RetryAfterFailure does.
void HandleUnusableReply(AgentManagerImpl* manager, Message& message,
                         const Scoped<AgentServer>& server, SendRecords& records) {
    if (records.failedAttempts + 1 >= kMaxFailedSendAttempts) {
        records.parsed.Clear();
        if (server->ParseResponseBody(records.response, &records.parsed) &&
            IsErrorReply(records.parsed.object, nullptr)) {
            message.OnErrorReply(*manager, records.parsed);
            message.SetState(MESSAGE_DONE);
            return;
        }
    }
    RetryAfterFailure(manager, message, server, records);
}

// MESSAGE_SEND: one request out, and the next state from what came back.
void SendStep(AgentManagerImpl* manager, Message& message, const Scoped<AgentServer>& server,
              SendRecords& records) {
    records.response.Clear();
    const int result = server->SendRequest(&records.request, &records.response);
    if (result != kSendDelivered) {
        // No reply at all (or a mode no transport knows): try the other transport, after a wait
        // that keeps a failing agent from being hammered; a stopping manager skips the
        // reconnect and its loop ends before the next step.
        if (manager->IsQuitting())
            return;
        server->ToggleTransport();
        if (!RetryAfterFailure(manager, message, server, records))
            return;
        server->Reconnect();
        return;
    }
    const int64_t status = records.response.status;
    if (status == 401) {
        // A new token is normally all it takes. An agent that refuses every token must not be
        // asked again at once, over and over, so the wait of a failed send comes first and
        // keeps growing (only another reply starts it again); and after a few such resends the
        // send fails, so that the messages and policies behind it get their turn.
        message.SetState(MESSAGE_PREPARE);
        if (manager->WaitUnlessQuitting(manager->TakeSendBackoffMs()))
            return;
        server->Reconnect();  // a new authorization token, for this send or the next
        if (++records.unauthorizedResends > kMaxUnauthorizedResends)
            message.SetState(MESSAGE_FAILED);
        return;
    }
    if (IsSuccess(status)) {
        message.SetState(MESSAGE_PARSE);  // the back-off starts again once the body is usable
    } else if (status == 400 || status == 405) {
        manager->ResetSendBackoff();
        if (message.ShouldRetry()) {
            message.SetState(MESSAGE_PREPARE);
        } else {
            static_cast<AgentEvents&>(*manager).OnError(MakeRejectedError());
            message.SetState(MESSAGE_DONE);
        }
    } else if (status == 404) {
        manager->ResetSendBackoff();
        message.OnNotFound();
    } else {
        // The agent answered, but with nothing to go on (503 while it is busy, 500): asked
        // again after the back-off wait, a bounded number of times.
        HandleUnusableReply(manager, message, server, records);
    }
}

}  // namespace

bool StepMessage(AgentManagerImpl* manager, Message& message) {
    SendRecords& records = manager->CurrentSendRecords();
    AgentEvents& events = *manager;
    switch (message.GetState()) {
        case MESSAGE_NEW:
            message.Begin();
            return false;
        case MESSAGE_PREPARE: {
            // Held for the step: Stop may let go of the manager's reference meanwhile.
            const Scoped<AgentServer> server = manager->GetServer();
            ResetRequest(&records.request);
            message.PrepareRequest(&records.request);
            if (!IsAgentPath(records.request.path)) {
                // The transports refuse it (no address known yet, or one that is not on the
                // agent): it can never be delivered, and sending it again and again would hold
                // the sending thread for good.
                OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_WARNING)
                    << "Agent request not sent: \""
                    << records.request.path.substr(0, kLoggedPathBytes)
                    << "\" is not a path on the agent";
                message.SetState(MESSAGE_FAILED);
                return false;
            }
            if (!server) {
                message.SetState(MESSAGE_FAILED);  // stopped, or made without a connection
                return false;
            }
            server->PrepareAgentRequest(&records.request);
            message.SetState(MESSAGE_SEND);
            return false;
        }
        case MESSAGE_SEND: {
            const Scoped<AgentServer> server = manager->GetServer();
            if (!server) {
                message.SetState(MESSAGE_FAILED);
                return false;
            }
            SendStep(manager, message, server, records);
            return false;
        }
        case MESSAGE_PARSE: {
            const Scoped<AgentServer> server = manager->GetServer();
            if (!server) {
                message.SetState(MESSAGE_FAILED);
                return false;
            }
            records.parsed.Clear();
            if (server->ParseResponseBody(records.response, &records.parsed)) {
                manager->ResetSendBackoff();
                message.SetState(MESSAGE_HANDLE);
            } else {
                // A reply cut short or garbled on its way: asked again, a bounded number of
                // times, as a reply that never came.
                RetryAfterFailure(manager, message, server, records);
            }
            return false;
        }
        case MESSAGE_HANDLE: {
            const int64_t status = records.response.status;
            if (IsSuccess(status) && IsErrorReply(records.parsed.object, nullptr)) {
                message.OnErrorReply(events, records.parsed);
                message.SetState(MESSAGE_DONE);
            } else {
                message.OnResponse(status, records.parsed);
            }
            return false;
        }
        case MESSAGE_EVENTS: {
            const int32_t kind = message.GetKind();
            if (kind == kMessageKindEvents) {
                message.RaiseEvents(events);
            } else if (kind == kMessageKindGameList) {
                if (auto* list = dynamic_cast<GameListMessage*>(&message)) {
                    events.OnGameList(list->GetUids());
                }
            }
            message.SetState(MESSAGE_DONE);
            return false;
        }
        case MESSAGE_DONE:
            if (message.IsDone())
                message.OnFinished();
            return true;
        case MESSAGE_FAILED:
            message.SetState(MESSAGE_DONE);
            return false;
    }
    // A state no message sets: nothing could drive it further.
    message.SetState(MESSAGE_DONE);
    return true;
}

void SendMessageWithRetry(AgentManagerImpl* manager, const Scoped<Message>& message) {
    const Scoped<Message> held = message;  // the message lives until the send is over
    if (!held)
        return;
    SendScope scope(manager);
    try {
        try {
            while (!manager->IsQuitting()) {
                if (StepMessage(manager, *held))
                    break;
            }
        } catch (const AgentLaunchException& exception) {
            // A connection or send ended by the stop request is no failure of the agent's.
            if (manager->IsQuitting())
                return;
            static_cast<AgentEvents&>(*manager).OnError(MakeLaunchError(exception));
            if (held->Abort())
                held->RaiseEvents(*manager);
        } catch (const UnusableAgent& exception) {
            if (manager->IsQuitting())
                return;
            AgentErrorData error = MakeLaunchError(AgentLaunchException(exception.what()));
            error.target = held->GetErrorTarget();
            static_cast<AgentEvents&>(*manager).OnError(error);
            if (held->Abort())
                held->RaiseEvents(*manager);
        }
    } catch (const std::exception& exception) {
        OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_ERROR)
            << "Agent request " << held->GetPath() << " failed: " << exception.what();
        held->SetState(MESSAGE_DONE);
    } catch (...) {
        OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_ERROR)
            << "Agent request " << held->GetPath() << " failed with an unknown exception";
        held->SetState(MESSAGE_DONE);
    }
}

}  // namespace Agent
