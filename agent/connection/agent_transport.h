// The two ways a prepared request (agent_request.h) reaches the agent: an HTTP request through
// libcurl, or one message over the agent's named pipe; and the choice between them by the
// descriptor's transport mode.
//
// HTTP: one easy handle per call, no proxy, user agent "calyxor-agent/1.0", the descriptor's
// method as custom method, its headers as "Name: value" lines in name order, a body (with
// "Content-Type: text/plain") only when it has one. An HTTP error status is no transport
// failure: its status and body reach the response. A failed transfer is tried again, up to
// three attempts, each starting from an empty response body. The request only ever goes to
// 127.0.0.1: a URL naming any other host (a path from a reply that turned the address into
// "http://127.0.0.1:1120@elsewhere/") is refused without connecting, and redirects are followed
// only while they stay on 127.0.0.1 over plain HTTP (a redirect elsewhere ends the exchange with
// the redirect's own status and body). A prepared request (one with a host) whose path does not
// begin with "/" is refused the same way: paths from replies ("link", "response_uri") are only
// ever paths on the agent. No proxy is used, whatever the environment says.
//
// Time-outs: the descriptor's connectTimeoutMs bounds connecting; an attempt during which no
// byte moves either way for idleTimeoutMs fails (HTTP: CURLE_OPERATION_TIMEDOUT, and it is not
// tried again; pipe: each connect, write and read wait of the core client loop). So a send to
// an agent that accepts and never answers returns after about one idle time-out per transport
// tried.
//
// Stop: the descriptor's stop signal (stop_signal.h), once given, ends the request at once: no
// transport is tried any more, libcurl's wait and the pipe's waits watch its descriptor (and the
// HTTP progress check its flag), and the transfer fails (HTTP: CURLE_ABORTED_BY_CALLBACK, never
// tried again; pipe: -1; SendAgentRequest: kSendFailed).
//
// Named pipe: the message "method\0path\0" + "name:value\n" per header + "\0" + body + "\0",
// framed by the core named-pipe client; the reply payload is a 4-byte little-endian signed
// status and the body (one final 0 byte, when present, dropped). The first pipe name is tried,
// then the other; a reply shorter than four bytes fails the attempt. Either transport fails an
// attempt whose reply exceeds kMaxReplyBytes.
//
// Threads: everything runs on the calling thread and shares nothing but the caller's
// descriptor and response. Nothing here logs or throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/connection/agent_request.h"

namespace Agent {

// SendAgentRequest results.
inline constexpr int kSendUnknownMode = 0;
inline constexpr int kSendDelivered = 1;
inline constexpr int kSendFailed = 2;

inline constexpr const char* kAgentUserAgent = "calyxor-agent/1.0";
inline constexpr int kCurlAttempts = 3;
// Redirects followed within 127.0.0.1 before the exchange ends with the last one's reply.
inline constexpr int kMaxLoopbackRedirects = 8;
// Longest reply body either transport takes; a longer one fails the attempt (agent replies are
// small JSON objects).
inline constexpr size_t kMaxReplyBytes = 16u * 1024 * 1024;

// libcurl's result: 0 when a transfer completed (whatever its HTTP status), 2 when no handle
// could be made, 3 (URL malformed) for a URL that is not plain HTTP to 127.0.0.1 or a path that
// does not begin with "/", 28 (CURLE_OPERATION_TIMEDOUT) after a time-out, otherwise the last
// attempt's code. response->status is 0 when no response was received.
int SendCurlRequest(AgentRequest* request, AgentResponse* response);

// 0 when one attempt delivered the request and read a whole reply, else -1 (at once for a path
// that does not begin with "/"). The flag that chose
// the second name stays set in the descriptor.
int SendPipeRequest(AgentRequest* request, AgentResponse* response);

// By request->transportMode: kSendDelivered when a transport delivered the request and a reply
// was read, kSendFailed when the transports failed, kSendUnknownMode for another mode.
int SendAgentRequest(AgentRequest* request, AgentResponse* response);

// Whether `path` may be asked of the agent: it begins with "/".
bool IsAgentPath(const std::string& path);

// The named-pipe request message of a descriptor (see above).
std::string BuildPipeMessage(const AgentRequest& request);

// Whether `url` is an "http" URL whose host is 127.0.0.1 (no user part).
bool IsLoopbackHttpUrl(const std::string& url);

}  // namespace Agent
