/*
 * Serves framed requests over Unix-domain stream sockets. Listen makes the sockets and records
 * what identifies their files, Start hands the descriptors to core_, and Serve then runs for a
 * connection: it reads a frame, turns it into a Request, calls the handler and lets Send carry out
 * the reply plan, until one of these steps ends the connection. The calls go Listen, Start, Stop.
 * Names, inodes and devices share one index with the listeners, which is how Serve finds the
 * pipe's name and RemoveFiles its own files.
 */
#include "tools/agent_sim/pipe_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/pipe/named_pipe.h"

namespace AgentSim {

namespace {

void PutLength(std::string* out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        *out += static_cast<char>((value >> shift) & 0xff);
    }
}

// The bytes are read as unsigned char because a plain char of 0x80 or more may be negative and
// would spread its sign over the higher bytes. Example: 2c 01 00 00 gives 0x2c + 0x100 = 300.
uint32_t GetLength(const char* in) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(in);
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// Asks for no more than is still missing, so the start of a following frame stays in the socket
// for the next call. A count of 0 succeeds without reading; any status but kData gives false, even
// part way.
bool ReadExact(int fd, size_t count, std::string* out) {
    out->clear();
    char chunk[16384];
    while (out->size() < count) {
        size_t got = 0;
        size_t want = std::min(sizeof chunk, count - out->size());
        if (Io::ReadSome(fd, chunk, want, &got) != Io::ReadStatus::kData) {
            return false;
        }
        out->append(chunk, got);
    }
    return true;
}

}  // namespace

std::string MakeFrame(const std::string& payload) {
    std::string frame;
    PutLength(&frame, static_cast<uint32_t>(payload.size()));
    return frame + payload;
}

std::string MakePipeReply(int status, const std::string& body, bool trailingNul) {
    std::string payload;
    PutLength(&payload, static_cast<uint32_t>(static_cast<int32_t>(status)));
    payload += body;
    if (trailingNul) {
        payload += '\0';
    }
    return payload;
}

// Finds the three NULs that end method, path and headers; the first two parts must not be empty. A
// false can come after method and target were already stored in *out, so a caller must not use
// *out then.
bool ParsePipeRequest(const std::string& payload, Request* out) {
    size_t methodEnd = payload.find('\0');
    if (methodEnd == std::string::npos || methodEnd == 0) {
        return false;
    }
    size_t pathEnd = payload.find('\0', methodEnd + 1);
    if (pathEnd == std::string::npos || pathEnd == methodEnd + 1) {
        return false;
    }
    size_t headersEnd = payload.find('\0', pathEnd + 1);
    if (headersEnd == std::string::npos) {
        return false;
    }
    out->method = payload.substr(0, methodEnd);
    out->target = payload.substr(methodEnd + 1, pathEnd - methodEnd - 1);
    out->headers.clear();
    std::string headers = payload.substr(pathEnd + 1, headersEnd - pathEnd - 1);
    size_t at = 0;
    while (at < headers.size()) {
        size_t end = headers.find('\n', at);
        // The last header line may lack its line feed; `at` then ends one past the size, which the
        // loop condition takes as the end.
        if (end == std::string::npos) {
            end = headers.size();
        }
        std::string line = headers.substr(at, end - at);
        at = end + 1;
        if (line.empty()) {
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            return false;
        }
        out->headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    }
    out->body = payload.substr(headersEnd + 1);
    // Drops one NUL at most, so NULs inside the body survive: "a\0b\0" becomes "a\0b".
    if (!out->body.empty() && out->body.back() == '\0') {
        out->body.pop_back();
    }
    return true;
}

PipeServer::PipeServer(TransportHost* host, Handler handler, bool trailingNul)
    : host_(host), handler_(std::move(handler)), trailingNul_(trailingNul) {}

PipeServer::~PipeServer() {
    Stop();
    for (int fd : listeners_) {
        close(fd);
    }
    RemoveFiles();
}

bool PipeServer::Listen(const std::vector<std::string>& names, std::string* error) {
    for (const std::string& name : names) {
        if (name.size() > Corvalen::NamedPipe::kMaxPathLength) {
            std::fprintf(stderr, "agent-sim: pipe path longer than %u characters is cut: %s\n",
                         Corvalen::NamedPipe::kMaxPathLength, name.c_str());
        }
        std::string path = name.substr(0, Corvalen::NamedPipe::kMaxPathLength);
        if (std::find(names_.begin(), names_.end(), path) != names_.end()) {
            continue;  // two names cut to the same path: one socket serves both
        }
        int fd = Corvalen::NamedPipe::CreateListener(path.c_str());
        struct stat info {};
        if (fd < 0 || lstat(path.c_str(), &info) != 0) {
            *error = "cannot listen on the pipe " + path + ": " + std::strerror(errno);
            if (fd >= 0) {
                close(fd);
            }
            for (int made : listeners_) {
                close(made);
            }
            listeners_.clear();
            RemoveFiles();
            return false;
        }
        names_.push_back(path);
        listeners_.push_back(fd);
        inodes_.push_back(info.st_ino);
        devices_.push_back(info.st_dev);
    }
    return true;
}

bool PipeServer::Start(std::string* error) {
    std::vector<int> listeners = std::move(listeners_);
    // A moved-from vector has no promised content; clearing it keeps the destructor from closing
    // descriptors that were handed to core_.
    listeners_.clear();
    if (!core_.Start(std::move(listeners),
                     [this](size_t listener, int fd) { Serve(listener, fd); })) {
        *error = "cannot start the pipe threads";
        return false;
    }
    return true;
}

void PipeServer::Stop(bool removeFiles) {
    core_.Stop();
    if (removeFiles) {
        RemoveFiles();
    } else {
        // Forgetting the identities is what keeps the files: RemoveFiles loops over inodes_, so
        // the destructor's later call finds nothing to unlink.
        inodes_.clear();
        devices_.clear();
    }
}

void PipeServer::RemoveFiles() {
    for (size_t i = 0; i < inodes_.size(); ++i) {
        struct stat info {};
        // Only the socket this server made: another stand-in may have taken the name since.
        if (lstat(names_[i].c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
            info.st_ino == inodes_[i] && info.st_dev == devices_[i]) {
            unlink(names_[i].c_str());
        }
    }
    inodes_.clear();
    devices_.clear();
}

void PipeServer::Serve(size_t listener, int fd) {
    const std::string name = names_[listener];
    for (;;) {
        std::string header;
        if (!ReadExact(fd, 4, &header)) {
            return;
        }
        uint32_t length = GetLength(header.data());
        // Checked before the payload is read, so a frame announcing more than 16 MiB is not
        // collected in memory.
        if (length > kMaxPayloadBytes) {
            return;
        }
        std::string payload;
        if (!ReadExact(fd, length, &payload)) {
            return;
        }
        Request request;
        request.transport = Transport::kPipe;
        request.pipeName = name;
        if (!ParsePipeRequest(payload, &request)) {
            // The parser may have filled in part of the request, so it starts afresh; the handler
            // still gets to answer, with the raw payload as the body.
            request = Request{};
            request.transport = Transport::kPipe;
            request.pipeName = name;
            request.malformed = true;
            request.body = payload;
        }
        Reply reply = handler_(request);
        if (!Send(fd, reply)) {
            return;
        }
    }
}

// The order decides what the client sees: the delay comes first, an exit without closeAfter or a
// drop sends nothing, while an exit with closeAfter or a shutdown comes after the bytes were sent.
// True keeps the connection for another request.
bool PipeServer::Send(int fd, const Reply& reply) {
    if (reply.delayMs > 0 && !host_->Delay(reply.delayMs, fd)) {
        return false;
    }
    if (reply.exitCode && reply.closeAfter < 0) {
        host_->Crash(*reply.exitCode);
        return false;
    }
    if (reply.drop) {
        return false;
    }
    std::string payload = reply.pipePayload ? *reply.pipePayload
                                            : MakePipeReply(reply.status, reply.body, trailingNul_);
    std::string frame = MakeFrame(payload);
    size_t bytes = frame.size();
    // 8 is the 4-byte length plus the 4-byte status, so a closeAfter of 4 sends 12 bytes; the
    // minimum keeps a shorter frame from being overrun.
    if (reply.closeAfter >= 0) {
        // The frame announces the whole payload; only the status and this much body go out.
        bytes = std::min<size_t>(bytes, 8 + static_cast<size_t>(reply.closeAfter));
    }
    bool sent = Io::SendAll(fd, frame.data(), bytes);
    if (reply.exitCode) {
        host_->Crash(*reply.exitCode);
        return false;
    }
    if (reply.shutdown.value_or(false)) {
        host_->Shutdown();
        return false;
    }
    return sent && reply.closeAfter < 0;
}

}  // namespace AgentSim
