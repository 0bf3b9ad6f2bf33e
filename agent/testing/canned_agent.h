// Agent::Testing::CannedAgent: the canned exchange through which the message and operation tests
// drive the real send loop (agent/protocol/send_loop.h), with no network and no thread.
//
// It holds a program and an agent bundle in a private temporary folder, a real AgentServer over
// them and a real AgentManagerImpl (no layer, not started). The server's probe is played by the
// status check's hooks (the agent answers with the token "t<n>", n counting the probes, or, while
// unreachable, not at all, and refuses to be launched), and its transport
// (AgentServer::SetTransportForTesting) answers each prepared request with the next canned reply,
// or the responder once the queue is empty. Everything else is the client's own: the loop's
// parse, error-reply and events steps, the 400/405 resends, the 401 reconnect, the transport
// toggle and back-off after a request no transport delivered, the launch error of an agent that
// cannot be reached.
//
// The manager's events go to `events` when one is given (its listeners then hear nothing), else
// to its listeners as usual. Its back-off waits are recorded (Waits) and take no time.
//
// A request with neither a canned reply nor a responder fails the test and ends the send at once
// (the loop ends a message whose step throws). While the agent is unreachable no request reaches
// it: each one fails in the transport and nothing is recorded.
//
// Threads: one test thread; sends run on it. The server must not outlive the canned agent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "agent/connection/agent_request.h"
#include "agent/manager/agent_events.h"
#include "agent/manager/agent_manager_impl.h"
#include "agent/manager/scoped.h"
#include "agent/protocol/message.h"
#include "testing/temp_folder.h"

namespace Agent {
class AgentServer;
}

namespace Agent::Testing {

// One request as it reached the canned agent: what the message chose and what the agent server
// added to it.
struct SentRequest {
    // A constructor, so that tables may give the first three alone without warnings.
    SentRequest(std::string method = {}, std::string path = {}, std::string body = {})
        : method(std::move(method)), path(std::move(path)), body(std::move(body)) {}

    std::string method;
    std::string path;
    std::string body;   // empty: no body
    std::string token;  // its "Authorization" header
    int32_t transportMode = kTransportHttp;

    // Requests compare by what the message chose: method, path and body.
    friend bool operator==(const SentRequest& a, const SentRequest& b) {
        return a.method == b.method && a.path == b.path && a.body == b.body;
    }
    friend std::ostream& operator<<(std::ostream& out, const SentRequest& request) {
        return out << request.method << " " << request.path << " " << request.body;
    }
};

// What the agent answers to one request: a status and a body, or no reply at all (no transport
// delivers the request).
struct CannedReply {
    CannedReply(int64_t status = 200, std::string body = {})
        : status(status), body(std::move(body)) {}
    static CannedReply NoReply() {
        CannedReply reply(0);
        reply.delivered = false;
        return reply;
    }

    int64_t status;
    std::string body;
    bool delivered = true;
};

class CannedAgent {
public:
    using Responder = std::function<CannedReply(const SentRequest& request)>;

    // `events` is not owned and must outlive the canned agent; null: the manager's listeners.
    explicit CannedAgent(AgentEvents* events = nullptr);
    ~CannedAgent();

    // Starts over as a new canned agent over the same folders (what a fuzz target does between
    // inputs, where making and removing the folders would take most of the time): a new server
    // and manager, nothing queued, no responder, no requests, probes and clock from the start,
    // reachable. Server() and Manager() give the new ones; the old ones must not be used.
    void Reset();
    CannedAgent(const CannedAgent&) = delete;
    CannedAgent& operator=(const CannedAgent&) = delete;

    // Queues the reply to a later request; chainable.
    CannedAgent& Reply(int64_t status, std::string body = "");
    CannedAgent& NoReply();
    // Replaces whatever is still queued.
    void SetReplies(std::vector<CannedReply> replies);
    // Answers every request that finds the queue empty.
    void SetResponder(Responder responder);
    // While false, probes fail, the agent cannot be launched and no request reaches it.
    void SetReachable(bool reachable);

    // Drives `message` from its current state with SendMessageWithRetry; the requests handed to
    // the transport meanwhile (those that got no reply included).
    std::vector<SentRequest> Send(const Scoped<Message>& message);
    // One cycle as the policy thread makes it: the message is Reset, then sent.
    std::vector<SentRequest> Cycle(const Scoped<Message>& message);

    AgentManagerImpl& Manager();
    const Scoped<AgentServer>& Server() const { return server_; }
    // Every request handed to the transport while the agent was reachable, over all sends.
    const std::vector<SentRequest>& AllRequests() const { return all_; }
    size_t RepliesLeft() const { return replies_.size() - next_; }
    // The back-off waits the loop asked for, in order.
    std::vector<uint32_t> Waits() const;
    // How many probes the server made.
    int Probes() const { return probes_; }
    // The agent bundle the server finds (and names in a launch error).
    std::string BundlePath() const;

private:
    class RecordingManager;

    static constexpr uint64_t kStartClockMs = 5000;

    // A new server (probe hooks, transport) and manager; and their end, the goodbye answered.
    void Connect();
    void Disconnect();
    int Answer(AgentRequest* request, AgentResponse* response);

    ostv::testing::TempFolder root_{"ostv-canned"};
    AgentEvents* events_;  // not owned; may be null
    Scoped<AgentServer> server_;
    std::unique_ptr<RecordingManager> manager_;
    std::vector<CannedReply> replies_;
    size_t next_ = 0;
    Responder responder_;
    std::vector<SentRequest> all_;
    uint64_t clock_ = kStartClockMs;
    int probes_ = 0;
    bool reachable_ = true;
    bool closing_ = false;  // the goodbye at the end is answered, not recorded
};

}  // namespace Agent::Testing
