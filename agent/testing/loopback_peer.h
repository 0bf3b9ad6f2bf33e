// Agent::Testing::LoopbackPeer: the one local peer the agent tests talk to over the real
// transports, in place of the update agent: HTTP on 127.0.0.1 (a free port) and any number of
// named pipes, all answered by one responder and recorded in one list in arrival order, with the
// exact bytes that came over the wire.
//
// HTTP: each connection carries one request (head, then a body of Content-Length bytes; an
// "Expect: 100-continue" is answered), which gets "HTTP/1.1 <status>", a Location header when
// the reply has one, Content-Type application/json, Content-Length and "Connection: close", then
// the connection is closed. A reply may instead drop the connection unanswered, or give bytes of
// its own.
// Pipe: the core named-pipe server; each request message ("method\0path\0" + "name:value\n" per
// header + "\0" + body + "\0") gets the reply's pipe payload, by default the 4-byte
// little-endian status, the body and one 0 byte as the agent frames it.
// A reply may be held until ReleaseHeld (or the peer's end), to catch the client mid-send.
//
// ServeHttp and ServePipe return only once their door accepts connections (a pipe counts as
// ready when a connection to it succeeds, which the server drops unseen: binding a socket file
// comes before listening on it).
//
// Threads: the HTTP door has a thread of its own and each pipe the core server thread; the
// responder runs on those (one request at a time per door) and must be callable from them. Every
// other member may be called from any thread. The destructor ends the doors and joins their
// threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Agent::Testing {

// One request as it came over the wire.
struct PeerRequest {
    std::string transport;  // "http" or "pipe"
    std::string method;
    std::string path;  // the request target as sent (path and query)
    std::vector<std::pair<std::string, std::string>> headers;  // in the order they came
    std::string body;
    std::string raw;   // the request's bytes: the pipe message, or the HTTP head and body
    std::string door;  // "http", or the pipe's path
    std::chrono::steady_clock::time_point at;  // when it had arrived whole

    // The first header of that name, compared without regard to case; "" when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

struct PeerReply {
    // A constructor rather than an aggregate: g++ 12 warns of uninitialized members when tables
    // of partly braced aggregates are copied at -O2.
    PeerReply(int status = 200, std::string body = {}, std::string location = {})
        : status(status), body(std::move(body)), location(std::move(location)) {}

    int status;
    std::string body;
    std::string location;  // HTTP: a Location header when not empty
    bool drop = false;     // HTTP: close the connection without answering
    bool hold = false;     // answer only after ReleaseHeld
    // HTTP: these bytes exactly (a reply cut short, say) in place of the formed reply; the
    // connection is closed after them.
    std::optional<std::string> httpBytes;
    // Pipe: the reply payload exactly as given, in place of status, body and the 0 byte.
    std::optional<std::string> pipePayload;
};

// The status and body as the agent frames a pipe reply: 4-byte little-endian status, the body,
// then (when `nul`) one 0 byte.
std::string PipePayload(int32_t status, const std::string& body, bool nul = true);

// A port on 127.0.0.1 that nothing listens on (bound and closed again).
uint16_t ClosedPort();

// Every wait of the peers ends after this long at the latest.
inline constexpr int kPeerBoundMs = 10000;

class LoopbackPeer {
public:
    using Responder = std::function<PeerReply(const PeerRequest&)>;

    // Without a responder every request gets the fixed reply (SetReply; 200 with no body first).
    explicit LoopbackPeer(Responder responder = nullptr);
    virtual ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    // Opens the HTTP door on a free port of 127.0.0.1; its port, 0 when it cannot listen. Once.
    uint16_t ServeHttp();
    // Opens a pipe door at `path`; false when it does not accept connections within the bound.
    bool ServePipe(const std::string& path);

    uint16_t port() const { return port_; }
    void SetReply(PeerReply reply);
    std::vector<PeerRequest> Requests() const;
    // The request bytes of the pipe requests, in order.
    std::vector<std::string> PipeMessages() const;
    // Bounded wait until at least `count` requests have arrived.
    bool WaitForRequests(size_t count, int ms = kPeerBoundMs) const;
    // Lets every held reply (and every later one) go.
    void ReleaseHeld();

private:
    class PipeDoor;

    // Records `request` and gives its reply (after the hold, when it asks for one).
    PeerReply Answer(PeerRequest request);
    void HttpLoop();
    void ServeHttpConnection(int connection);
    bool ReadUntil(int connection, std::string* text, const std::function<bool()>& complete);

    Responder responder_;
    std::atomic<bool> stop_{false};
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread http_;
    std::vector<std::unique_ptr<PipeDoor>> pipes_;  // test thread only
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    PeerReply fixed_;                    // guarded by mutex_
    std::vector<PeerRequest> requests_;  // guarded by mutex_
    bool released_ = false;              // guarded by mutex_
};

// A peer with its HTTP door open from the start.
class HttpPeer : public LoopbackPeer {
public:
    explicit HttpPeer(Responder responder = nullptr);
};

// A peer with one pipe door open from the start (started() tells whether it opened).
class PipePeer : public LoopbackPeer {
public:
    // Every request gets `payload` as the whole reply payload.
    PipePeer(const std::string& path, std::string payload);
    PipePeer(const std::string& path, Responder responder);
    bool started() const { return started_; }

private:
    bool started_ = false;
};

}  // namespace Agent::Testing
