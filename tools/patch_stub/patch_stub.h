// The patch service's stand-in: an HTTP server on 127.0.0.1 that answers POST "/patch" (the
// version query) with a version reply naming the update agent's build and the manifest address
// of its archive, and can be told to refuse (any status, 403 for instance), answer 404, stall,
// send malformed XML or any body of the caller's. Every request (any method, any path) is
// recorded; other requests get 404.
//
//     PatchStub::Server stub;
//     std::string error;
//     PatchStub::Options options;
//     options.agentBuild = "3456";
//     options.manifestUrl = "http://127.0.0.1:8080/agent.mfil";
//     ASSERT_TRUE(stub.Start(options, 0, &error)) << error;
//     ... query stub.Url() ...
//
// The reply, for the default options (values are XML-escaped, so an "&" in an address reaches the
// client as "&amp;"):
//
//     <?xml version="1.0" encoding="UTF-8"?>
//     <version program="RWMB">
//     <record program="Pvok" component="cdn" version="1">cdn</record>
//     <record program="Pvok" component="Mac" version="1">;;;;<build>;<manifest></record>
//     </version>
//
// Threads: requests are served on the server's own threads, several at once. Every member may
// be called from any thread; SetOptions applies to requests that arrive afterwards. The
// destructor stops the server and joins its threads. The serving threads block SIGPIPE.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/stub_server/stub_server.h"

namespace PatchStub {

inline constexpr char kPatchPath[] = "/patch";

struct Options {
    int status = 200;                                         // of every answer to POST "/patch"
    std::string agentBuild = "1";                             // value 4 of the agent's record
    std::string manifestUrl = "http://127.0.0.1/agent.mfil";  // value 5
    std::string cdn = "cdn";                                  // the "cdn" record's answer
    std::optional<std::string> body;                          // sent instead of the reply above
    bool malformed = false;                                   // the reply cut off inside its XML
    uint32_t stallMs = 0;     // wait before answering any request; ends early on Stop
    uint32_t idleExitMs = 0;  // stop by itself after this long without a request; 0: never
};

// The reply body the options give (before `malformed` cuts it).
std::string MakeReply(const Options& options);

struct Request {
    std::string method;
    std::string path;
    std::string contentType;
    std::string body;
};

class Server {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds 127.0.0.1:`port` (0: a free port) and starts serving. False with *error when binding
    // fails, the status is no three-digit number, or the server was started before.
    bool Start(const Options& options, uint16_t port, std::string* error);
    uint16_t port() const { return core_.port(); }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string Url(const std::string& path = kPatchPath) const;

    // False (nothing changed) for a status that is no three-digit number.
    bool SetOptions(const Options& options);
    // Called with one line for each request, on a serving thread, after it was answered. Set it
    // before Start.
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

    StubServer::Core core_;
    Options options_;                // guarded by core_'s lock
    std::vector<Request> requests_;  // guarded by core_'s lock
};

}  // namespace PatchStub
