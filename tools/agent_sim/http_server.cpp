/*
 * Serves HTTP/1.x on the loopback interface: it parses each request, passes it to the handler and
 * writes the reply, with the faults a script may ask for, such as delays, cut bodies, dropped
 * connections and crashes. Listen must come before Start, which hands the listening socket to
 * core_; core_ then calls Serve with each connection. Serve loops over the requests of one
 * connection through a Reader, whose buffer carries surplus bytes from one request to the next.
 * Send decides whether that loop goes on, and passes delays, crashes and shutdowns to the
 * TransportHost.
 */
#include "tools/agent_sim/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/string/ascii.h"

namespace AgentSim {

// A status outside the list, say 418, gets "Unknown" instead of failing, so a reply can carry any
// number and still have a well-formed status line.
const char* ReasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Unknown";
    }
}

namespace {

// Strips only spaces and tabs, the optional whitespace around header values; a text of nothing
// else becomes empty.
std::string Trim(const std::string& text) {
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) {
        return "";
    }
    size_t end = text.find_last_not_of(" \t");
    return text.substr(start, end - start + 1);
}

// Accepts digits only, with no sign, prefix or inner space, and leaves *out alone on failure. The
// cap of 16 characters prevents overflow with a 64-bit size_t: 16 hex digits fill it exactly, and
// 16 decimal digits stay below 10^16. For example "1f" in base 16 gives 1 * 16 + 15 = 31.
bool ParseSize(const std::string& text, int base, size_t* out) {
    if (text.empty() || text.size() > 16) {
        return false;
    }
    size_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        value = value * base + digit;
    }
    *out = value;
    return true;
}

// Searches for a substring without regard to case, so "Keep-Alive, Upgrade" contains "keep-alive"
// without the list being split.
bool ContainsToken(const std::string& value, const char* token) {
    return Corvalen::String::Ascii::FindNoCase(value, token) != std::string::npos;
}

// Buffered reading of one connection.
class Reader {
public:
    // Borrows the descriptor and never closes it. One Reader must serve the whole connection,
    // because its buffer may already hold the start of the next request.
    explicit Reader(int fd) : fd_(fd) {}

    // Reads up to and including "\r\n\r\n"; false at the end of the stream, on a failure or
    // when more than `limit` bytes come without it (*tooLarge then).
    bool ReadHead(size_t limit, std::string* head, bool* tooLarge) {
        *tooLarge = false;
        for (;;) {
            size_t end = buffer_.find("\r\n\r\n");
            if (end != std::string::npos) {
                *head = buffer_.substr(0, end + 4);
                // Only the head leaves the buffer. Body bytes that arrived in the same read stay
                // for ReadExact or ReadLine.
                buffer_.erase(0, end + 4);
                return true;
            }
            // The limit is tested only while the terminator is missing and before the next read,
            // so the buffer can pass it by up to one 16384-byte chunk.
            if (buffer_.size() > limit) {
                *tooLarge = true;
                return false;
            }
            if (!Fill()) {
                return false;
            }
        }
    }
    // Appends to *out instead of replacing it, which lets Serve gather several chunks in one body.
    // *out is touched only once all the bytes are there, and a count of 0 succeeds without
    // reading.
    bool ReadExact(size_t count, std::string* out) {
        while (buffer_.size() < count) {
            if (!Fill()) {
                return false;
            }
        }
        out->append(buffer_, 0, count);
        buffer_.erase(0, count);
        return true;
    }
    // Gives the line without its "\r\n", so a blank line comes back as an empty string. Unlike
    // ReadHead it doesn't tell an overlong line from the end of the stream; both are false.
    bool ReadLine(size_t limit, std::string* line) {
        for (;;) {
            size_t end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                *line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return true;
            }
            if (buffer_.size() > limit || !Fill()) {
                return false;
            }
        }
    }

private:
    // Adds one read's worth of bytes, however few. End of stream and failure both give false,
    // since the callers stop either way.
    bool Fill() {
        char chunk[16384];
        size_t got = 0;
        if (Io::ReadSome(fd_, chunk, sizeof chunk, &got) != Io::ReadStatus::kData) {
            return false;
        }
        buffer_.append(chunk, got);
        return true;
    }

    int fd_;
    std::string buffer_;
};

// The send result is ignored because each caller gives up the connection right afterwards, as
// "Connection: close" announces.
void SendError(int fd, int status) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    Io::SendAll(fd, text);
}

}  // namespace

// The host is kept as a plain pointer and not owned, so it must outlive the server.
HttpServer::HttpServer(TransportHost* host, Handler handler)
    : host_(host), handler_(std::move(handler)) {}

HttpServer::~HttpServer() {
    Stop();
    // A descriptor is left here only if Listen succeeded and Start never took it over.
    if (listener_ >= 0) {
        close(listener_);
    }
}

bool HttpServer::Listen(uint16_t port, std::string* error) {
    // SOCK_CLOEXEC keeps the listening socket out of programs started with exec, which could
    // otherwise hold the port open after this process ends.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    // Lets a restarted server bind its port again while old connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only, never another interface
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 64) != 0) {
        *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        // The message is built before this call, since close may overwrite errno.
        close(fd);
        return false;
    }
    socklen_t length = sizeof address;
    // With port 0 the system picks a free port, so the real number has to be read back from the
    // socket.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listener_ = fd;
    return true;
}

bool HttpServer::Start(std::string* error) {
    if (listener_ < 0) {
        *error = "not listening";
        return false;
    }
    int fd = listener_;
    // Ownership moves before core_.Start runs, so the destructor won't close the descriptor a
    // second time. After a failed start, another Start reports "not listening" until Listen is
    // called again.
    listener_ = -1;
    if (!core_.Start({fd}, [this](size_t, int connection) { Serve(connection); })) {
        *error = "cannot start the HTTP threads";
        return false;
    }
    return true;
}

void HttpServer::Stop() {
    core_.Stop();
}

// Handles requests one after another until the peer stops, a request is malformed or Send returns
// false. It returns without closing fd, leaving that to its caller.
void HttpServer::Serve(int fd) {
    Reader reader(fd);
    for (;;) {
        std::string head;
        bool tooLarge = false;
        // When the head isn't too large, failure usually means the peer closed between requests,
        // so nothing is sent.
        if (!reader.ReadHead(kMaxHeadBytes, &head, &tooLarge)) {
            if (tooLarge) {
                SendError(fd, 431);
            }
            return;
        }
        Request request;
        request.transport = Transport::kHttp;
        size_t lineEnd = head.find("\r\n");
        std::string requestLine = head.substr(0, lineEnd);
        // The method ends at the first space and the version starts after the last, so "GET /a b
        // HTTP/1.1" yields the target "/a b". A single space means a part is missing.
        size_t first = requestLine.find(' ');
        size_t last = requestLine.rfind(' ');
        if (first == std::string::npos || last == first) {
            SendError(fd, 400);
            return;
        }
        request.method = requestLine.substr(0, first);
        request.target = requestLine.substr(first + 1, last - first - 1);
        std::string version = requestLine.substr(last + 1);
        if (request.method.empty() || request.target.empty() ||
            version.compare(0, 7, "HTTP/1.") != 0) {
            SendError(fd, 400);
            return;
        }
        size_t at = lineEnd + 2;
        bool malformed = false;
        // The head ends in "\r\n\r\n", so size - 2 is where the blank line starts. For "GET /
        // HTTP/1.1\r\n\r\n" the size is 18 and at is 16, and the loop is skipped: no headers.
        while (at < head.size() - 2) {
            size_t end = head.find("\r\n", at);
            std::string line = head.substr(at, end - at);
            at = end + 2;
            size_t colon = line.find(':');
            if (colon == std::string::npos || colon == 0) {
                malformed = true;
                break;
            }
            request.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
        }
        if (malformed) {
            SendError(fd, 400);
            return;
        }

        const std::string* expect = request.FindHeader("Expect");
        const std::string* encoding = request.FindHeader("Transfer-Encoding");
        const std::string* length = request.FindHeader("Content-Length");
        // A client that sent this header may hold its body back until it sees the interim reply,
        // so it must go out before the body is read.
        if (expect && ContainsToken(*expect, "100-continue") &&
            !Io::SendAll(fd, std::string("HTTP/1.1 100 Continue\r\n\r\n"))) {
            return;
        }
        // Chunked encoding wins over Content-Length when both are present.
        if (encoding && ContainsToken(*encoding, "chunked")) {
            for (;;) {
                std::string sizeLine;
                if (!reader.ReadLine(1024, &sizeLine)) {
                    SendError(fd, 400);
                    return;
                }
                size_t size = 0;
                // Anything after ';' is a chunk extension and is dropped: "1a;x=y" means 26 bytes.
                // Without a ';' the whole line is used.
                if (!ParseSize(Trim(sizeLine.substr(0, sizeLine.find(';'))), 16, &size)) {
                    SendError(fd, 400);
                    return;
                }
                // The body never exceeds the maximum, so the subtraction can't wrap, whereas
                // adding a huge chunk size to the body size could.
                if (size > kMaxBodyBytes - request.body.size()) {
                    SendError(fd, 413);
                    return;
                }
                // The zero chunk ends the body. Trailer lines are read and discarded up to the
                // blank one, or they would be taken for the next request's head.
                if (size == 0) {
                    std::string trailer;
                    do {
                        if (!reader.ReadLine(kMaxHeadBytes, &trailer)) {
                            SendError(fd, 400);
                            return;
                        }
                    } while (!trailer.empty());
                    break;
                }
                std::string crlf;
                // The "\r\n" after the chunk data isn't counted in its size and must be consumed
                // separately.
                if (!reader.ReadExact(size, &request.body) || !reader.ReadExact(2, &crlf) ||
                    crlf != "\r\n") {
                    SendError(fd, 400);
                    return;
                }
            }
        } else if (length) {
            size_t size = 0;
            if (!ParseSize(*length, 10, &size)) {
                SendError(fd, 400);
                return;
            }
            if (size > kMaxBodyBytes) {
                SendError(fd, 413);
                return;
            }
            if (!reader.ReadExact(size, &request.body)) {
                return;
            }
        }

        const std::string* connection = request.FindHeader("Connection");
        // HTTP/1.1 connections persist unless "close" is asked for; other 1.x versions persist
        // only on "keep-alive".
        bool keepAlive = version == "HTTP/1.1"
                             ? !(connection && ContainsToken(*connection, "close"))
                             : (connection && ContainsToken(*connection, "keep-alive"));
        Reply reply = handler_(request);
        if (!Send(fd, reply, keepAlive)) {
            return;
        }
    }
}

// Applies the reply's effects in a fixed order: delay, crash without a reply, drop, reply, crash
// after it, shutdown. False tells Serve to leave the connection.
bool HttpServer::Send(int fd, const Reply& reply, bool keepAlive) {
    if (reply.delayMs > 0 && !host_->Delay(reply.delayMs, fd)) {
        return false;
    }
    // A negative closeAfter means no cut. With an exit code and a cut, the crash waits until the
    // partial reply has been sent.
    if (reply.exitCode && reply.closeAfter < 0) {
        host_->Crash(*reply.exitCode);
        return false;
    }
    if (reply.drop) {
        return false;
    }
    const bool closeAfterReply =
        !keepAlive || reply.closeAfter >= 0 || reply.shutdown.value_or(false);
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + ReasonPhrase(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) {
        head += name + ": " + value + "\r\n";
    }
    // Announces the full body size even when closeAfter cuts it. A 100-byte body with closeAfter
    // 10 says 100 but carries 10, so the client sees a truncated reply.
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    head += closeAfterReply ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    head += "\r\n";
    size_t bodyBytes = reply.body.size();
    if (reply.closeAfter >= 0) {
        // A cut beyond the end of the body sends it whole, and 0 sends only the head.
        bodyBytes = std::min<size_t>(bodyBytes, static_cast<size_t>(reply.closeAfter));
    }
    // One write for head and body: two small writes on a kept-alive connection leave the body
    // waiting for the peer's delayed acknowledgement (Nagle), about 40 ms a request.
    head.append(reply.body.data(), bodyBytes);
    bool sent = Io::SendAll(fd, head);
    if (reply.exitCode) {
        host_->Crash(*reply.exitCode);
        return false;
    }
    // Shutdown comes after the send so that the client asking for it gets its answer first.
    if (reply.shutdown.value_or(false)) {
        host_->Shutdown();
    }
    return sent && !closeAfterReply;
}

}  // namespace AgentSim
