// The analytics endpoints' stand-in: an HTTP server on 127.0.0.1 that records every request
// (method, path with its query, headers, body) in the order of arrival and answers each with a
// status of its options (200 by default). It can answer another status (500), redirect (a
// status of 3xx with a "Location" header), or stall: accept the request and hold the answer
// back for a time or until Stop. One recorder serves both endpoints: the requests tell them
// apart by their paths ("/submit/OSTV_APP" and "/collect").
//
// An endpoint that refuses connections is a port nobody listens on (GeoIpStub::RefusedPort in
// tests).
//
//     AnalyticsRecorder::Server recorder;
//     std::string error;
//     ASSERT_TRUE(recorder.Start({}, 0, &error)) << error;
//     ... post to recorder.Url("/collect") ...
//     ASSERT_TRUE(recorder.WaitForRequests(1, std::chrono::seconds(10)));
//
// Threads: requests are served on the server's own threads, several at once. Every member may
// be called from any thread; SetOptions applies to requests that arrive afterwards. The
// destructor stops the server (ending stalls at once) and joins its threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/geoip_stub/geoip_stub.h"
#include "tools/stub_server/stub_server.h"

namespace AnalyticsRecorder {

// One request as received (the stand-ins record alike).
using Request = GeoIpStub::Request;

// Stalls that last until Stop.
inline constexpr uint32_t kStallUntilStop = UINT32_MAX;

struct Options {
    int status = 200;         // status of every answer
    std::string location;     // sent as "Location" when not empty (with a 3xx status)
    uint32_t stallMs = 0;     // wait before answering; kStallUntilStop: until Stop
    uint32_t idleExitMs = 0;  // stop by itself after this long without requests; 0: never
};

// The core's members serve as they are: port(), Url(path), SetLogger (set it before Start),
// Stop (ends stalls at once; idempotent), WaitUntilStopped, RequestCount and WaitForRequests.
class Server : public StubServer::Core {
public:
    Server() = default;
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1:`port` (0: a free port) and starts serving. False with *error when
    // binding fails, the options are bad (a status outside 100 to 999, a location holding a
    // line break) or the server was started before.
    bool Start(const Options& options, uint16_t port, std::string* error);
    // "127.0.0.1:<port>": the host setting that points an endpoint here.
    std::string HostAndPort() const;

    bool SetOptions(const Options& options);
    std::vector<Request> Requests() const;

private:
    void Handle(const httplib::Request& request, httplib::Response& response);

    Options options_;                // guarded by the core's lock
    std::vector<Request> requests_;  // guarded by the core's lock
};

}  // namespace AnalyticsRecorder
