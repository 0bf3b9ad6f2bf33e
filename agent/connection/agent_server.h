// The agent client's handle on the one local update agent: connects on demand (probe, and
// launch when nothing answers; async_status_check.h), keeps what the agent reported, prepares
// every request (address 127.0.0.1, headers, pipe names, transport mode), parses reply bodies,
// and says goodbye with DELETE "/agent" at shutdown.
//
// The token sent in every "Authorization" header is the agent's "authorization" once a
// connection has given one; before that, after a failed connection and whenever the agent
// reports none (or one holding a line break, async_status_check.h), it is the placeholder
// token. The placeholder is a setting: the constructor's `placeholderToken`, which defaults to
// DefaultPlaceholderToken() (the environment variable OSTV_AGENT_PLACEHOLDER_TOKEN when set and
// not empty, else kBuiltInPlaceholderToken).
//
// Every request the server's users send goes out through SendRequest: SendAgentRequest
// (agent_transport.h) unless a test gave a transport of its own (SetTransportForTesting), which
// then answers the send loop and the goodbye without a network.
//
// Threads: ConnectAgent, Reconnect, ShutdownAgent, PrepareAgentRequest and SendRequest may be
// called from any thread; a recursive connection mutex makes a second connecting thread wait for
// the first (a connection that launches the agent lasts over 30 s). The getters may be called from
// any thread at any time and never wait for a connection in progress. ParseResponseBody touches
// only its arguments.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "agent/connection/agent_request.h"
#include "agent/connection/async_status_check.h"
#include "agent/connection/parsed_data.h"
#include "agent/connection/stop_signal.h"
#include "core/lock/ref_counted.h"

namespace Agent {

inline constexpr const char* kBuiltInPlaceholderToken = "5d1e8a4c9b2f7e3d6a0c4b8e2f9d1a7c";
inline constexpr const char* kPlaceholderTokenVariable = "OSTV_AGENT_PLACEHOLDER_TOKEN";
inline constexpr const char* kAgentProductName = "quarnvale";
inline constexpr const char* kAgentHost = "127.0.0.1";
// The longest the goodbye waits to connect, and for each byte of the reply.
inline constexpr uint32_t kGoodbyeTimeoutMs = 1000;

// The placeholder token of this deployment (see above).
std::string DefaultPlaceholderToken();

// The agent could not be found, launched or reached. The message is the path of "Agent.app"
// that the search tested last.
class AgentLaunchException : public std::exception {
public:
    explicit AgentLaunchException(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// How a prepared request reaches the agent; the result is one of SendAgentRequest's kSend*
// values, and the response is filled as SendAgentRequest fills it.
using RequestTransport = std::function<int(AgentRequest* request, AgentResponse* response)>;

class AgentServer : public Corvalen::Lock::RefCounted {
public:
    // `programPath` is where the agent search starts (this program's path or bundle);
    // `branchName` maps as BranchFromName; `transportMode` is a kTransport* value; the session
    // is passed to a launched agent (cut to 31 characters).
    AgentServer(const std::string& programPath, const std::string& locale,
                const std::string& branchName, int32_t transportMode, const std::string& session,
                const std::string& placeholderToken = DefaultPlaceholderToken());
    ~AgentServer() override;

    // Makes sure the agent answered once, copying its port, token, pid, user id and session
    // and the bundle's path. Throws AgentLaunchException (leaving port 0 and the placeholder
    // token) when it cannot. A caller that waited for another thread's attempt takes that
    // attempt's outcome (its failure included) instead of waiting for the agent once more.
    void ConnectAgent();
    // Forgets the connection and connects again (probing, launching when needed); a connection
    // another thread made meanwhile counts as made again.
    void Reconnect();
    // The stop request: every request prepared here and every probe ends at once (stop_signal.h,
    // async_status_check.h), nothing is launched any more, and later connections fail. Only the
    // goodbye of ShutdownAgent still goes out. Any thread; never taken back.
    void Interrupt();
    bool IsInterrupted() const;
    // 1 becomes 0 ("Transport changed to CURL"), anything else 1 ("Transport changed to
    // NAMEDPIPE"); logged on "Main" at level 3.
    void ToggleTransport();
    // Stops the status check's thread; when a connection was made, sends DELETE "/agent" once
    // (also after Interrupt, with time-outs of at most kGoodbyeTimeoutMs) and ignores its
    // outcome. Never throws AgentLaunchException.
    void ShutdownAgent();
    // Connects (may throw AgentLaunchException), then sets host "127.0.0.1", the port, the
    // "Authorization" and "pid" headers (others stay), both pipe names, the transport mode and
    // the request time-outs.
    void PrepareAgentRequest(AgentRequest* request);
    // The time-outs PrepareAgentRequest puts into every request, the goodbye included (0: the
    // default, kAgentConnectTimeoutMs and kAgentIdleTimeoutMs). Any thread; tests make them short.
    void SetRequestTimeouts(uint32_t connectMs, uint32_t idleMs);
    // Sends a prepared request through the transport (see above) on the calling thread, with no
    // lock held; whatever the transport throws passes to the caller.
    int SendRequest(AgentRequest* request, AgentResponse* response) const;
    // Replaces the transport of SendRequest (an empty function restores SendAgentRequest). Call
    // before the first send; the function is called on each sending thread.
    void SetTransportForTesting(RequestTransport transport);
    // The reply body as one JSON object into *parsed (cleared first); an empty body is an empty
    // object. False when the body is not one JSON object.
    bool ParseResponseBody(const AgentResponse& response, ParsedData* parsed) const;

    std::string GetToken() const;
    int32_t GetPid() const;
    std::string GetUserId() const;
    std::string GetSession() const;
    std::string GetAgentPath() const;
    uint16_t GetPort() const;
    int32_t GetTransportMode() const { return transportMode_.load(); }
    bool IsConnected() const;
    // The version of the status record: the last one any probe read (empty before).
    std::string GetAgentVersion() const;
    const std::string& GetPlaceholderToken() const { return placeholderToken_; }

    // The status check, for tests to set its timing and hooks before the first connection.
    AsyncStatusCheck& GetStatusCheck() { return statusCheck_; }

    // The parent of the folder holding the application bundle, without a trailing separator,
    // "\" turned into "/"; made once per process; empty when the bundle's folder is unknown.
    static std::string GetApplicationParentFolder();

private:
    // ConnectAgent's work under the connection mutex; `attemptsBefore` is the attempt count the
    // caller saw before it took the mutex.
    void Connect(uint64_t attemptsBefore);

    AsyncStatusCheck statusCheck_;
    StopSignal stop_;
    RequestTransport transport_;  // empty: SendAgentRequest
    const std::string placeholderToken_;
    std::atomic<int32_t> transportMode_;
    std::atomic<uint32_t> connectTimeoutMs_{kAgentConnectTimeoutMs};
    std::atomic<uint32_t> idleTimeoutMs_{kAgentIdleTimeoutMs};
    std::recursive_mutex connectionMutex_;  // held for a whole connection attempt

    mutable std::mutex dataMutex_;  // guards the fields below; never held while connecting
    std::string token_;
    std::string agentPath_;
    std::string session_;
    uint16_t port_ = 0;
    int32_t pid_ = -1;
    std::string userId_;
    bool connected_ = false;
    bool lastAttemptFailed_ = false;
    std::string lastFailure_;                   // the exception text of the last failed attempt
    std::atomic<uint64_t> connectAttempts_{0};  // ended attempts; written under dataMutex_
};

}  // namespace Agent
