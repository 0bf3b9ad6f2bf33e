// The stand-in's HTTP/1.1 side: a small server of its own on 127.0.0.1, so that every fault can
// be placed byte for byte (a reply cut after N body bytes, a connection closed before the status
// line, an exit in the middle of a reply).
//
// Requests: a request line, headers (at most kMaxHeadBytes in all), and a body by Content-Length
// or chunked transfer coding (at most kMaxBodyBytes); "Expect: 100-continue" is answered.
// Connections stay open between requests unless the client or the reply closes them. A request
// that cannot be read gets 400 (431, 413 for sizes over the bounds) and the connection closes.
//
// Threads: see ServerCore. The handler is called on connection threads, several at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "tools/agent_sim/server_core.h"
#include "tools/agent_sim/sim_request.h"

namespace AgentSim {

class HttpServer {
public:
    // Answers (and logs) one request; the server then carries out the plan.
    using Handler = std::function<Reply(Request& request)>;

    static constexpr size_t kMaxHeadBytes = 64 * 1024;
    static constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;

    HttpServer(TransportHost* host, Handler handler);  // host not owned, outlives the server
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds 127.0.0.1:`port` (0: any free port) and listens. False with *error.
    bool Listen(uint16_t port, std::string* error);
    uint16_t port() const { return port_; }
    // Starts serving what Listen accepted.
    bool Start(std::string* error);
    void Stop();

private:
    void Serve(int fd);
    // Sends the reply plan; false when the connection must close afterwards.
    bool Send(int fd, const Reply& reply, bool keepAlive);

    TransportHost* host_;  // not owned
    Handler handler_;
    int listener_ = -1;  // owned until Start hands it to core_
    uint16_t port_ = 0;
    ServerCore core_;
};

// Exposed for tests: the standard reason phrase of a status ("Unknown" for others).
const char* ReasonPhrase(int status);

}  // namespace AgentSim
