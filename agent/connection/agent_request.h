// The request descriptor of one agent request and the response the transports fill.
//
// A descriptor is filled in three hands: the message sets method, path and body, the agent
// server (agent_server.h) sets host, port, headers, pipe names, transport mode, time-outs and
// the stop signal,
// and the transports (agent_transport.h) build the URL and remember which pipe name answered.
// Reset it with ResetRequest before each new request.
//
// Threads: plain records; one thread uses a descriptor and its response at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace Agent {

class StopSignal;

// Time-outs of one request, in milliseconds: connecting (HTTP), and how long either transport
// waits without a byte moving before the attempt fails. Short, so that an agent that accepts
// and never answers cannot hold the thread that sends (the policy thread, the goodbye at exit).
inline constexpr uint32_t kAgentConnectTimeoutMs = 5000;
inline constexpr uint32_t kAgentIdleTimeoutMs = 15000;

// Transport modes of a descriptor and of the agent server.
inline constexpr int32_t kTransportHttp = 0;       // libcurl only
inline constexpr int32_t kTransportPipe = 1;       // named pipe only
inline constexpr int32_t kTransportHttpFirst = 2;  // libcurl, then the named pipe
inline constexpr int32_t kTransportPipeFirst = 3;  // named pipe, then libcurl

struct AgentRequest {
    std::string method;               // "GET", "POST", "DELETE"
    std::string path;                 // begins with "/" (a fixed path or an address the agent gave)
    std::optional<std::string> host;  // "127.0.0.1" once the server prepared the request
    uint16_t port = 0;
    std::map<std::string, std::string> headers;  // sent in name order
    // Not owned: the bytes must stay valid until the send returns. Any bytes, NULs included.
    const char* body = nullptr;
    size_t bodyLength = 0;
    std::string firstPipeName;   // "<agent bundle>.<port>.pipe"
    std::string secondPipeName;  // "<agent bundle>.pipe"
    int32_t transportMode = kTransportHttp;
    std::string url;                                     // built by GetRequestURL on first use
    uint32_t connectTimeoutMs = kAgentConnectTimeoutMs;  // 0: the default
    uint32_t idleTimeoutMs = kAgentIdleTimeoutMs;        // 0: the default
    bool secondPipeChosen = false;
    // Not owned; null: none. Once stopped, the request ends at once: no transport is tried any
    // more and a transfer under way is cut off (agent_transport.h).
    const StopSignal* stop = nullptr;

    // Borrows `text` as the body (it must outlive the send); an empty text means no body.
    void SetBody(const std::string& text) {
        body = text.empty() ? nullptr : text.data();
        bodyLength = text.size();
    }
};

// What the agent answered: the HTTP status (the pipe carries the same value) and the body
// bytes. The transports write the status and the body; a caller clears it before each send.
struct AgentResponse {
    int64_t status = 0;
    std::string body;  // bytes; no terminating NUL is part of it

    void Clear() {
        status = 0;
        body.clear();
        body.shrink_to_fit();
    }
};

// Every field back to its empty value (headers and strings emptied, body none, mode 0).
void ResetRequest(AgentRequest* request);

// The URL of an HTTP request: the path alone when there is no host; otherwise
// "http://<host>:<port><path>", made once and kept in request->url.
const std::string& GetRequestURL(AgentRequest* request);

// Flips secondPipeChosen first when `switchFirst`; then the second pipe name when it is set,
// else the first.
const std::string& SelectPipeName(AgentRequest* request, bool switchFirst);

}  // namespace Agent
