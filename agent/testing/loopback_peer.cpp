/*
 * Runs a small server inside the test process that answers HTTP on a loopback TCP port and
 * messages on Unix socket pipes. Each door reads a message, parses it into a PeerRequest and hands
 * it to Answer, which chooses the reply, records the request and may hold the reply back. One
 * thread serves HTTP connections in turn, while each pipe door has its own server thread, so
 * mutex_ guards the requests, the fixed reply and the release flag they share. Set the reply
 * before opening a door, since a request may arrive as soon as it is open.
 */
#include "agent/testing/loopback_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "core/pipe/named_pipe.h"
#include "core/string/ascii.h"
#include "core/thread/thread.h"

namespace Agent::Testing {
namespace {

// How often the HTTP door looks at its stop flag while nobody connects.
constexpr int kAcceptSliceMs = 20;

// send may take only part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
// makes a client that has gone away an error return instead of a SIGPIPE, which would by default
// end the test process. On an error the rest is dropped and the caller is not told.
void SendAll(int connection, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent =
            send(connection, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        done += static_cast<size_t>(sent);
    }
}

// Whether a connection to the Unix socket at `path` succeeds now (it is closed at once).
bool PipeAccepts(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most one byte less than the field, into a zeroed address, keeps the path
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return accepted;
}

// "method\0path\0" + "name:value\n"... + "\0" + body + "\0" into the request's fields.
void ParsePipeMessage(const std::string& message, PeerRequest* request) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Method, path and header block each end with a NUL. If one of the three is missing, the
    // parsed fields stay empty and only raw shows what came. For example, "GET\0/x\0A:1\n\0hi\0"
    // gives method GET, path /x, header A with value 1, and body hi.
    for (int i = 0; i < 3; ++i) {
        const size_t end = message.find('\0', start);
        if (end == std::string::npos)
            return;
        parts.push_back(message.substr(start, end - start));
        start = end + 1;
    }
    request->method = parts[0];
    request->path = parts[1];
    size_t line = 0;
    while (line < parts[2].size()) {
        size_t next = parts[2].find('\n', line);
        if (next == std::string::npos)
            next = parts[2].size();
        const std::string header = parts[2].substr(line, next - line);
        const size_t colon = header.find(':');
        // A line without a colon is skipped. The value is kept exactly as sent, unlike in the HTTP
        // parser, which strips leading blanks.
        if (colon != std::string::npos)
            request->headers.emplace_back(header.substr(0, colon), header.substr(colon + 1));
        line = next + 1;
    }
    // The last byte is taken as the closing NUL and left out. The check keeps the length from
    // wrapping around when nothing follows the headers.
    if (start < message.size())
        request->body = message.substr(start, message.size() - start - 1);
}

}  // namespace

// The first match wins, ignoring case. A missing header and an empty one both give "", so use
// HasHeader to tell them apart.
std::string PeerRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (Corvalen::String::Ascii::EqualNoCase(key, name))
            return value;
    }
    return "";
}

bool PeerRequest::HasHeader(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (Corvalen::String::Ascii::EqualNoCase(key, name))
            return true;
    }
    return false;
}

std::string PipePayload(int32_t status, const std::string& body, bool nul) {
    std::string payload;
    const uint32_t raw = static_cast<uint32_t>(status);
    // Writes the status as four bytes, lowest first: 200 becomes C8 00 00 00. The unsigned copy
    // gives negative values a defined bit pattern, so -1 becomes FF FF FF FF.
    for (int shift = 0; shift < 32; shift += 8)
        payload.push_back(static_cast<char>((raw >> shift) & 0xff));
    payload += body;
    if (nul)
        payload.push_back('\0');
    return payload;
}

// Binding to port 0 lets the system pick a free port, which is then given back without ever
// listening. Connections to it are refused as long as nobody else takes it. Returns 0 if no port
// could be had.
uint16_t ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// One pipe door on the core server loop. Lives until the peer ends; the server thread is
// joined by Stop.
class LoopbackPeer::PipeDoor : public Corvalen::NamedPipe::Dispatcher {
public:
    PipeDoor(LoopbackPeer* owner, std::string path) : owner_(owner), path_(std::move(path)) {}
    ~PipeDoor() override { Stop(); }
    PipeDoor(const PipeDoor&) = delete;
    PipeDoor& operator=(const PipeDoor&) = delete;

    bool Start() {
        if (!Corvalen::NamedPipe::CreateServerThread(this, &thread_))
            return false;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerBoundMs);
        // The server thread may not be listening yet when its creation returns, so real
        // connections are tried until one succeeds. The loop gives up at the deadline, or early
        // when the thread has ended. After a false return, Stop still has to join the thread.
        while (!PipeAccepts(path_)) {
            if (std::chrono::steady_clock::now() >= deadline || !Corvalen::Thread::IsAlive(thread_))
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    void Stop() {
        // The flag must drop before the wait, since the server loop asks IsRunning whether to go
        // on. Clearing thread_ afterwards lets the destructor call Stop again without a second
        // join.
        running_.store(false);
        if (thread_ != nullptr) {
            Corvalen::Thread::Wait(thread_);
            Corvalen::Thread::Release(thread_);
            thread_ = nullptr;
        }
    }

    // Collects pieces until the last one, then leaves the finished reply in reply_ for GetMessage.
    // Answer may block here while a reply is held, which stalls this door but not the others.
    void OnData(const uint8_t* buffer, uint32_t length, bool lastPiece) override {
        partial_.append(reinterpret_cast<const char*>(buffer), length);
        if (!lastPiece)
            return;
        PeerRequest request;
        request.transport = "pipe";
        request.door = path_;
        request.raw = partial_;
        ParsePipeMessage(partial_, &request);
        // Emptied only after raw and the parser have used it, so that the next message starts from
        // nothing.
        partial_.clear();
        const PeerReply reply = owner_->Answer(std::move(request));
        // A given pipePayload is sent as it stands; otherwise the status and body are framed with
        // a closing NUL.
        reply_ =
            reply.pipePayload ? *reply.pipePayload : PipePayload(reply.status, reply.body, true);
    }
    void GetMessage(std::string& message) override { message = reply_; }
    bool IsRunning() override { return running_.load(); }
    std::string GetPipeName() override { return path_; }
    void OnError(const char*, const char*, int) override {}

private:
    LoopbackPeer* owner_;  // not owned
    const std::string path_;
    std::string partial_;  // server thread only
    std::string reply_;    // server thread only
    // Atomic because Stop clears it from another thread than the one running the server loop.
    std::atomic<bool> running_{true};
    Corvalen::Thread::ThreadRecord* thread_ = nullptr;
};

LoopbackPeer::LoopbackPeer(Responder responder) : responder_(std::move(responder)) {}

LoopbackPeer::~LoopbackPeer() {
    // Both steps come before the joins: a server thread waiting in Answer on a held reply would
    // otherwise keep them waiting for up to kPeerBoundMs.
    stop_.store(true);
    ReleaseHeld();
    if (http_.joinable())
        http_.join();
    // Closed only after the join, because HttpLoop polls this descriptor until it ends.
    if (listener_ >= 0)
        close(listener_);
    // The doors call back into this object through owner_, so their threads must end while its
    // members still exist.
    for (auto& pipe : pipes_)
        pipe->Stop();
}

// Returns the port the system chose, or 0 on failure; calling it again while the door is open
// gives the same port. The socket already listens when the thread starts, so a client may connect
// right after the return and wait in the queue.
uint16_t LoopbackPeer::ServeHttp() {
    if (listener_ >= 0)
        return port_;
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    port_ = ntohs(address.sin_port);
    http_ = std::thread([this] { HttpLoop(); });
    return port_;
}

bool LoopbackPeer::ServePipe(const std::string& path) {
    // The door is kept even if Start fails, so that the destructor still stops its thread.
    pipes_.push_back(std::make_unique<PipeDoor>(this, path));
    return pipes_.back()->Start();
}

// Used only when there is no responder; a change applies from the next request answered.
void LoopbackPeer::SetReply(PeerReply reply) {
    std::lock_guard<std::mutex> hold(mutex_);
    fixed_ = std::move(reply);
}

std::vector<PeerRequest> LoopbackPeer::Requests() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
}

std::vector<std::string> LoopbackPeer::PipeMessages() const {
    std::vector<std::string> messages;
    for (const PeerRequest& request : Requests()) {
        if (request.transport == "pipe")
            messages.push_back(request.raw);
    }
    return messages;
}

// Counts every request recorded so far, including those whose reply is still held.
bool LoopbackPeer::WaitForRequests(size_t count, int ms) const {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(ms),
                             [&] { return requests_.size() >= count; });
}

void LoopbackPeer::ReleaseHeld() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // The flag is not set back here, so replies marked to be held later go out without
        // waiting.
        released_ = true;
    }
    changed_.notify_all();
}

PeerReply LoopbackPeer::Answer(PeerRequest request) {
    request.at = std::chrono::steady_clock::now();
    PeerReply reply;
    if (responder_) {
        // Called without the lock, so the responder may use Requests or SetReply. It can run on
        // several door threads at once, and the request it is given is not yet in Requests.
        reply = responder_(request);
    } else {
        std::lock_guard<std::mutex> hold(mutex_);
        reply = fixed_;
    }
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Recorded before any hold, so a test can wait for the request, act while the client is
        // still waiting, and then call ReleaseHeld.
        requests_.push_back(std::move(request));
    }
    changed_.notify_all();
    if (reply.hold) {
        std::unique_lock<std::mutex> hold(mutex_);
        // The wait is bounded: a reply that nobody releases still goes out after kPeerBoundMs.
        changed_.wait_for(hold, std::chrono::milliseconds(kPeerBoundMs),
                          [&] { return released_ || stop_.load(); });
    }
    return reply;
}

void LoopbackPeer::HttpLoop() {
    while (!stop_.load()) {
        pollfd ready{listener_, POLLIN, 0};
        // A blocking accept would not notice stop_, so the loop wakes after each slice to check
        // it. Connections are served one after another, and a held HTTP reply makes the next
        // client wait.
        if (poll(&ready, 1, kAcceptSliceMs) <= 0)
            continue;
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        ServeHttpConnection(connection);
        close(connection);
    }
}

// Appends to `text` until `complete` holds, testing it first so that data already there is enough.
// It may read more than was asked for; the surplus stays in `text`. False means stop, deadline, a
// closed connection or a read error.
bool LoopbackPeer::ReadUntil(int connection, std::string* text,
                             const std::function<bool()>& complete) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerBoundMs);
    char buffer[4096];
    while (!complete()) {
        if (stop_.load() || std::chrono::steady_clock::now() > deadline)
            return false;
        pollfd ready{connection, POLLIN, 0};
        if (poll(&ready, 1, kAcceptSliceMs) <= 0)
            continue;
        const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0)
            return false;
        text->append(buffer, static_cast<size_t>(got));
    }
    return true;
}

void LoopbackPeer::ServeHttpConnection(int connection) {
    std::string text;
    if (!ReadUntil(connection, &text, [&] { return text.find("\r\n\r\n") != std::string::npos; }))
        return;
    const size_t headEnd = text.find("\r\n\r\n");
    PeerRequest request;
    request.transport = "http";
    request.door = "http";
    const size_t lineEnd = text.find("\r\n");
    const std::string requestLine = text.substr(0, lineEnd);
    const size_t space = requestLine.find(' ');
    const size_t secondSpace = requestLine.find(' ', space + 1);
    request.method = requestLine.substr(0, space);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path starts at 4 and has 6 - 3 - 1 =
    // 2 characters.
    request.path = requestLine.substr(space + 1, secondSpace - space - 1);
    size_t contentLength = 0;
    bool expectContinue = false;
    // Without headers lineEnd equals headEnd, so the loop does not run. The last header ends at
    // headEnd itself, where find meets the first half of the blank line.
    for (size_t line = lineEnd + 2; line < headEnd;) {
        const size_t next = text.find("\r\n", line);
        const std::string header = text.substr(line, next - line);
        const size_t colon = header.find(':');
        if (colon != std::string::npos) {
            std::string value = header.substr(colon + 1);
            // For a value made only of blanks, find_first_not_of returns npos and the erase
            // empties it.
            value.erase(0, value.find_first_not_of(" \t"));
            const std::string name = header.substr(0, colon);
            if (Corvalen::String::Ascii::EqualNoCase(name, "Content-Length"))
                contentLength = static_cast<size_t>(std::strtoull(value.c_str(), nullptr, 10));
            if (Corvalen::String::Ascii::EqualNoCase(name, "Expect"))
                expectContinue = true;
            request.headers.emplace_back(name, std::move(value));
        }
        line = next + 2;
    }
    // A client that sent Expect may hold its body back until this interim answer arrives, so it
    // must go out before the body is read.
    if (expectContinue)
        SendAll(connection, "HTTP/1.1 100 Continue\r\n\r\n");
    // The first read may already have brought part of the body: with Content-Length 10 and 4 bytes
    // here, ReadUntil waits for 6 more. With no length given it returns at once.
    std::string body = text.substr(headEnd + 4);
    if (!ReadUntil(connection, &body, [&] { return body.size() >= contentLength; }))
        return;
    request.body = body.substr(0, contentLength);
    request.raw = text.substr(0, headEnd + 4) + request.body;
    const PeerReply reply = Answer(std::move(request));
    // The request is already recorded; the client sees the connection close without a reply.
    if (reply.drop)
        return;
    // These bytes go out with no head added, so a test can send a malformed or cut-off response.
    if (reply.httpBytes) {
        SendAll(connection, *reply.httpBytes);
        shutdown(connection, SHUT_RDWR);
        return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Reply\r\n";
    if (!reply.location.empty())
        head += "Location: " + reply.location + "\r\n";
    // Content-Length counts bytes, and "Connection: close" tells the client that the loop serves
    // one request per connection.
    head +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
        "\r\nConnection: close\r\n\r\n";
    // In one piece, so that the client never waits for a delayed acknowledgement.
    SendAll(connection, head + reply.body);
}

HttpPeer::HttpPeer(Responder responder) : LoopbackPeer(std::move(responder)) {
    // The base class already holds the responder at this point, so the first request can be
    // answered as soon as the port is open.
    ServeHttp();
}

PipePeer::PipePeer(const std::string& path, std::string payload) {
    PeerReply reply;
    reply.pipePayload = std::move(payload);
    // Set before the pipe opens, or an early message would get the default reply.
    SetReply(std::move(reply));
    started_ = ServePipe(path);
}

PipePeer::PipePeer(const std::string& path, Responder responder)
    : LoopbackPeer(std::move(responder)) {
    // Keeps whether the door came up, as a constructor has no return value to report it.
    started_ = ServePipe(path);
}

}  // namespace Agent::Testing
