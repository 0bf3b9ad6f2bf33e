// One request as the agent stand-in received it, and the reply it decided on.
//
// Both transports fill a Request the same way, so the script and the request log never need to
// know how a request arrived beyond the `transport` field. A Reply is a plan, not bytes: the
// transport that carries it applies the faults (delay, cut connection, abrupt exit) itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace AgentSim {

enum class Transport { kHttp, kPipe };

const char* TransportName(Transport transport);  // "http" or "pipe"

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
    Transport transport = Transport::kHttp;
    std::string pipeName;  // the pipe path it came in on; empty for HTTP
    std::string method;
    std::string target;  // path and query exactly as sent
    HeaderList headers;  // in arrival order, names as sent
    std::string body;
    // A pipe payload that is not "method NUL path NUL headers NUL body NUL": the raw payload is
    // in `body` and no rule is asked.
    bool malformed = false;

    // The first header of that name, compared without regard to case; null when absent.
    const std::string* FindHeader(const std::string& name) const;
};

// A child process the stand-in starts for a game session (see SessionChildren): once it runs,
// the state variable `var` (an object) gets the member `member` = {"pid": <its pid>, ...record}.
struct SpawnPlan {
    std::string var;
    std::string member;
    uint32_t lifetimeMs = 0;  // the child ends by itself after this long
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
};

struct Reply {
    int status = 200;
    std::string body;
    HeaderList headers;  // extra reply headers (HTTP only); Content-Type among them when given
    uint32_t delayMs = 0;
    // Cut the connection after this many body bytes, having announced the whole body; -1: send
    // everything.
    int64_t closeAfter = -1;
    bool drop = false;            // close the connection without sending a byte
    std::optional<int> exitCode;  // end the process abruptly (after any closeAfter bytes)
    // Orderly stop once the reply is out; unset: only for DELETE "/agent".
    std::optional<bool> shutdown;
    std::optional<std::string> pipePayload;  // raw pipe reply payload instead of status + body
    // Hand out a new token: the next probe shows it, requests with the old one get 401.
    bool rotateToken = false;
    std::optional<SpawnPlan> spawn;   // start a game-session child before replying
    std::vector<std::string> faults;  // the faults this reply carries, for the request log
    std::string rule;                 // which rule answered, for the request log
    bool matched = false;             // false: no rule matched (the built-in 404)
};

}  // namespace AgentSim
