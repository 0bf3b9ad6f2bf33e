// The geo-IP service's stand-in: an HTTP server on 127.0.0.1 that answers GET "/geoip" with
// status 204 and the headers "X-Geoip-Region" and "X-Geoip-Country", and can be told to answer
// another status, send any region text, stall, or close connections without answering. Every
// request (any method, any path) is recorded and counted; other paths get 404.
//
//     GeoIpStub::Server stub;
//     std::string error;
//     ASSERT_TRUE(stub.Start({.region = "EU"}, 0, &error)) << error;
//     ... request stub.Url() ...
//     EXPECT_EQ(stub.RequestCount(), 1u);
//
// Threads: requests are served on the server's own threads, several at once. Every member may
// be called from any thread; SetOptions applies to requests that arrive afterwards. The
// destructor stops the server and joins its threads. The serving threads block SIGPIPE (the
// HTTP library writes without MSG_NOSIGNAL), so a client that went away cannot kill the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/stub_server/stub_server.h"

namespace GeoIpStub {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Options {
    int status = 204;                           // status of every answer to GET "/geoip"
    std::optional<std::string> region = "US";   // no header when empty (nullopt)
    std::optional<std::string> country = "US";  // no header when empty (nullopt)
    HeaderList extraHeaders;                    // sent as well (a name may repeat)
    uint32_t stallMs = 0;          // wait before answering any request; ends early on Stop
    bool closeConnection = false;  // close every connection without an answer
    uint32_t idleExitMs = 0;       // stop by itself after this long with no request under way
                                   // and none arriving; 0: never
};

// One request as received.
struct Request {
    std::string method;
    std::string path;
    HeaderList headers;  // as parsed, sorted by name without regard to case
    std::string body;
    std::string remoteAddress;

    // The first value of the header `name` (compared without regard to case); empty if none.
    std::string Header(const std::string& name) const;
    size_t HeaderCount(const std::string& name) const;
};

class Server {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1:`port` (0: a free port) and starts serving. False with *error when
    // binding fails or the server was started before. Header values holding CR or LF are
    // refused here (they would split the answer).
    bool Start(const Options& options, uint16_t port, std::string* error);
    uint16_t port() const { return core_.port(); }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string Url(const std::string& path = "/geoip") const;

    // False (nothing changed) when a header value holds CR or LF.
    bool SetOptions(const Options& options);
    // Called with one line for each request, on a serving thread, after it was answered (or
    // dropped). Set it before Start.
    void SetLogger(std::function<void(const std::string& line)> logger);

    // Ends stalls at once, stops serving and joins. Idempotent.
    void Stop();
    // Waits until the server has stopped (by Stop or the idle limit); false on time-out.
    bool WaitUntilStopped(std::chrono::milliseconds timeout);

    size_t RequestCount() const;
    // Waits until at least `count` requests have arrived; false on time-out.
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
    std::vector<Request> Requests() const;

private:
    void Handle(const httplib::Request& request, httplib::Response& response);
    // Shuts the accepted connection of `request` down in both directions.
    void DropConnection(const httplib::Request& request) const;

    StubServer::Core core_;
    Options options_;                // guarded by core_'s lock
    std::vector<Request> requests_;  // guarded by core_'s lock
};

// One log line: method, path, the answer, and the request's user agent; bytes outside printable
// ASCII are written as \xNN so that a hostile request cannot forge lines.
std::string FormatLogLine(const Request& request, const std::string& outcome);

}  // namespace GeoIpStub
