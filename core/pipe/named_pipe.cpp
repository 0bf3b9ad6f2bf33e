#include "core/pipe/named_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

#include "core/pipe/pipe_folder.h"
#include "core/thread/thread.h"
#include "core/time/time.h"
#include "platform/event_queue/event_queue.h"
#include "platform/no_sigpipe/no_sigpipe.h"

namespace Corvalen::NamedPipe {
namespace {

// What the client reads at most per call: sixteen pieces. What is left of a piece after the
// whole ones went out moves to the front for the next read.
constexpr size_t kClientReadSize = 16 * kPieceSize;
// Most room the server reserves for a request before its bytes arrive: a length prefix alone
// must not make it allocate gigabytes. Room up to this size is always kept for the next
// exchange; larger room only as long as the messages fill at least half of it (KeepRoomOf).
constexpr uint32_t kReserveLimit = 16u << 20;
// The reserved room is put to use (zero-filled) this much at a time as the bytes arrive, so
// that memory in use grows with what a client sent, not with what it announced.
constexpr uint32_t kRoomStep = 16 * kPieceSize;

// A longer path is never cut: two long names would share one socket, and a server would
// remove another's.
bool Fits(const std::string& path) {
    if (path.size() > kMaxPathLength) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

socklen_t FillAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path.data(), path.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
}

// Closes a descriptor when it goes out of scope.
class ScopedFd {
public:
    explicit ScopedFd(int fd) : fd_(fd) {}
    ~ScopedFd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Waits until `fd` is ready for `events` (or has hung up / failed, which the next call then
// reports) for at most `timeoutMs`, and never ends for lack of time before the whole of it has
// passed: the deadline is kept in nanoseconds and each poll rounds its share up. A readable
// `cancelFd` (-1: none) ends the wait at once. False with errno: ETIMEDOUT, ECANCELED, or
// poll's error.
bool WaitFor(int fd, short events, uint32_t timeoutMs, int cancelFd) {
    constexpr uint64_t kNsPerMs = 1000000;
    const uint64_t deadline = Time::GetNanoseconds() + timeoutMs * kNsPerMs;
    for (;;) {
        const uint64_t now = Time::GetNanoseconds();
        const uint64_t leftMs = now >= deadline ? 0 : (deadline - now + kNsPerMs - 1) / kNsPerMs;
        pollfd entries[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        int ready = poll(entries, cancelFd >= 0 ? 2 : 1,
                         static_cast<int>(std::min<uint64_t>(leftMs, 1u << 30)));
        if (ready > 0 && entries[1].revents != 0) {
            errno = ECANCELED;
            return false;
        }
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            if (Time::GetNanoseconds() < deadline) {
                continue;
            }
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// Whether `fd` (-1: none) is readable now.
bool IsReadable(int fd) {
    if (fd < 0) {
        return false;
    }
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 0) > 0;
}

// Sends all of `data`; each wait for room lasts at most `timeoutMs` (and ends on `cancelFd`).
// False with errno.
bool SendAll(int fd, const uint8_t* data, size_t size, uint32_t timeoutMs, int cancelFd) {
    while (size > 0) {
        ssize_t sent = Platform::NoSigPipe::Send(fd, data, size, MSG_DONTWAIT);
        if (sent > 0) {
            data += sent;
            size -= static_cast<size_t>(sent);
            continue;
        }
        if (sent == 0) {
            errno = EPIPE;
            return false;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        if (!WaitFor(fd, POLLOUT, timeoutMs, cancelFd)) {
            return false;
        }
    }
    return true;
}

enum class ReadResult { kComplete, kEnd, kFailed };

// Reads exactly `size` bytes; each wait for more lasts at most `timeoutMs` (and ends on
// `cancelFd`). kEnd: the peer closed first; kFailed: errno tells why (ETIMEDOUT for a stalled
// peer, ECANCELED).
ReadResult ReadExact(int fd, uint8_t* data, size_t size, uint32_t timeoutMs, int cancelFd) {
    while (size > 0) {
        ssize_t got = recv(fd, data, size, MSG_DONTWAIT);
        if (got > 0) {
            data += got;
            size -= static_cast<size_t>(got);
            continue;
        }
        if (got == 0) {
            return ReadResult::kEnd;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return ReadResult::kFailed;
        }
        if (!WaitFor(fd, POLLIN, timeoutMs, cancelFd)) {
            return ReadResult::kFailed;
        }
    }
    return ReadResult::kComplete;
}

void PutLength(uint8_t* out, uint32_t length) {
    out[0] = static_cast<uint8_t>(length);
    out[1] = static_cast<uint8_t>(length >> 8);
    out[2] = static_cast<uint8_t>(length >> 16);
    out[3] = static_cast<uint8_t>(length >> 24);
}

uint32_t GetLength(const uint8_t* in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

// Sends the frame of `payload`: a short one in one write, a longer one as its length and then
// the payload itself, which is never copied. False with errno (EMSGSIZE when the length does
// not fit the prefix).
bool SendFrame(int fd, const std::string& payload, uint32_t timeoutMs, int cancelFd) {
    if (payload.size() > UINT32_MAX) {
        errno = EMSGSIZE;
        return false;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(payload.data());
    if (payload.size() <= kPieceSize) {
        uint8_t frame[4 + kPieceSize];
        PutLength(frame, static_cast<uint32_t>(payload.size()));
        std::memcpy(frame + 4, data, payload.size());
        return SendAll(fd, frame, 4 + payload.size(), timeoutMs, cancelFd);
    }
    uint8_t header[4];
    PutLength(header, static_cast<uint32_t>(payload.size()));
    return SendAll(fd, header, sizeof header, timeoutMs, cancelFd) &&
           SendAll(fd, data, payload.size(), timeoutMs, cancelFd);
}

// Frees a message string's room when it is larger than is worth keeping for the next one:
// room above kReserveLimit stays only while the message that just used it (`used` bytes) filled
// at least half of it. A run of large exchanges of about one size then reuses one block instead
// of mapping and faulting in fresh pages each time (which made them several times slower than
// the bytes alone), and the first much smaller message lets the block go.
void KeepRoomOf(std::string& message, size_t used) {
    if (message.capacity() > kReserveLimit && used < message.capacity() / 2) {
        std::string().swap(message);
    }
}

// What an idle server keeps: nothing above kReserveLimit, for the reply or for a client
// between requests.
void TrimIdleRoom(ClientList& clients, std::string& reply) {
    KeepRoomOf(reply, 0);
    for (const auto& client : clients) {
        if (client->remaining == 0) {
            KeepRoomOf(client->payload, 0);
        }
    }
}

uint32_t TimeoutOf(Dispatcher* dispatcher) {
    uint32_t timeout = dispatcher->GetTimeoutMs();
    return timeout == 0 ? 1 : timeout;
}

int ReadError(ReadResult result) {
    return result == ReadResult::kEnd ? 0 : errno;
}

// Reads one reply and hands it to the dispatcher in pieces of kPieceSize, the last one shorter.
// Each read takes what the socket holds, up to kClientReadSize; whole pieces go out as they
// are complete. False (after OnError) when the connection must be dropped.
bool ReadReply(Dispatcher* dispatcher, int fd, const char* name, uint32_t timeout,
               uint8_t* buffer) {
    const int cancelFd = dispatcher->GetCancelFd();
    uint8_t header[4];
    ReadResult result = ReadExact(fd, header, sizeof header, timeout, cancelFd);
    if (result != ReadResult::kComplete) {
        dispatcher->OnError(kErrorDisconnected, name, ReadError(result));
        return false;
    }
    uint32_t unread = GetLength(header);
    uint32_t undelivered = unread;
    size_t filled = 0;  // bytes at the start of buffer not yet delivered, below kPieceSize
    while (unread > 0) {
        const size_t want = std::min<size_t>(unread, kClientReadSize - filled);
        const ssize_t got = recv(fd, buffer + filled, want, MSG_DONTWAIT);
        if (got > 0) {
            unread -= static_cast<uint32_t>(got);
            filled += static_cast<size_t>(got);
            size_t offset = 0;
            while (filled - offset >= kPieceSize || (unread == 0 && offset < filled)) {
                const auto size =
                    static_cast<uint32_t>(std::min<size_t>(filled - offset, kPieceSize));
                undelivered -= size;
                dispatcher->OnData(buffer + offset, size, undelivered == 0);
                offset += size;
            }
            if (offset > 0) {
                std::memmove(buffer, buffer + offset, filled - offset);
                filled -= offset;
            }
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            WaitFor(fd, POLLIN, timeout, cancelFd)) {
            continue;
        }
        dispatcher->OnError(kErrorDisconnected, name, got == 0 ? 0 : errno);
        return false;
    }
    return true;
}

// Sends the reply to a completed request, built in `reply` (kept by the loop, so that its room
// serves the next reply too). False (after OnError) when the client must go.
bool SendReply(Dispatcher* dispatcher, ServerClient* client, const char* name, uint32_t timeout,
               std::string& reply) {
    reply.clear();
    dispatcher->GetMessage(reply);
    const bool sent = SendFrame(client->socket, reply, timeout, -1);
    const int error = errno;
    KeepRoomOf(reply, reply.size());
    if (!sent) {
        dispatcher->OnError(kErrorWriting, name, error);
        return false;
    }
    return true;
}

bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// Hands a complete request to the dispatcher in pieces of kPieceSize, the last one flagged.
void DeliverRequest(Dispatcher* dispatcher, const uint8_t* data, size_t length) {
    size_t left = length;
    while (left > 0) {
        uint32_t size = static_cast<uint32_t>(std::min<size_t>(left, kPieceSize));
        left -= size;
        dispatcher->OnData(data, size, left == 0);
        data += size;
    }
}

// One readable event of a client: the rest of its next length, then as much of its payload as
// the socket holds. A payload is kept in the client's record until it is complete, so the
// dispatcher never sees pieces of two clients mixed, nor the start of a request whose client
// went away. Room for the announced length is reserved (up to kReserveLimit; a longer payload
// grows as it arrives), the socket is read straight into it, and it is kept for the client's
// next request. Removes the client when it closed, failed or cannot take its reply.
void ServeClient(Dispatcher* dispatcher, int queue, ClientList& clients,
                 ClientList::iterator position, const char* name, uint32_t timeout,
                 std::string& reply) {
    ServerClient* client = position->get();
    if (client->remaining == 0) {
        ssize_t got = recv(client->socket, client->header + client->headerBytes,
                           sizeof client->header - client->headerBytes, MSG_DONTWAIT);
        if (got < 0 && WouldBlock(errno)) {
            return;
        }
        if (got <= 0) {
            RemoveClient(queue, clients, position);
            return;
        }
        client->headerBytes += static_cast<uint32_t>(got);
        if (client->headerBytes < sizeof client->header) {
            return;
        }
        client->headerBytes = 0;
        client->remaining = GetLength(client->header);
        client->received = 0;
        if (client->remaining == 0) {
            if (!SendReply(dispatcher, client, name, timeout, reply)) {
                RemoveClient(queue, clients, position);
            }
            return;
        }
        client->payload.reserve(std::min(client->remaining, kReserveLimit));
    }
    std::string& payload = client->payload;
    while (client->remaining > 0) {
        if (client->received == payload.size()) {
            payload.resize(payload.size() + std::min(client->remaining, kRoomStep));
        }
        const size_t want = std::min<size_t>(client->remaining, payload.size() - client->received);
        ssize_t got = recv(client->socket, payload.data() + client->received, want, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && WouldBlock(errno)) {
            return;
        }
        if (got <= 0) {
            RemoveClient(queue, clients, position);
            return;
        }
        client->received += static_cast<uint32_t>(got);
        client->remaining -= static_cast<uint32_t>(got);
    }
    DeliverRequest(dispatcher, reinterpret_cast<const uint8_t*>(payload.data()), client->received);
    KeepRoomOf(payload, client->received);
    client->received = 0;
    if (!SendReply(dispatcher, client, name, timeout, reply)) {
        RemoveClient(queue, clients, position);
    }
}

intptr_t ClientThreadEntry(void* dispatcher) {
    return NamedPipeClientLoop(static_cast<Dispatcher*>(dispatcher));
}

intptr_t ServerThreadEntry(void* dispatcher) {
    return NamedPipeServerLoop(static_cast<Dispatcher*>(dispatcher));
}

}  // namespace

int NamedPipeClientLoop(Dispatcher* dispatcher) {
    const std::string path = dispatcher->GetPipeName();
    const char* name = path.c_str();
    const uint32_t timeout = TimeoutOf(dispatcher);

    ScopedFd socketFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int fd = socketFd.get();
    if (fd < 0) {
        dispatcher->OnError(kErrorCreatingDomainSocket, name, errno);
        return -1;
    }
    // A server that stopped accepting must not hold the connect for ever: a Unix-domain
    // connect waits at most the send time-out for room in the backlog.
    timeval limit{static_cast<time_t>(timeout / 1000),
                  static_cast<suseconds_t>(timeout % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (!Fits(path) || !CheckPipeFolder(name)) {
        dispatcher->OnError(kErrorConnecting, name, errno);
        return -1;
    }
    if (IsReadable(dispatcher->GetCancelFd())) {
        dispatcher->OnError(kErrorConnecting, name, ECANCELED);
        return -1;
    }
    sockaddr_un address;
    socklen_t length = FillAddress(path, &address);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        dispatcher->OnError(kErrorConnecting, name, errno);
        return -1;
    }

    const std::unique_ptr<uint8_t[]> buffer(new uint8_t[kClientReadSize]);
    std::string request;  // kept, so that its room serves the next request too
    for (;;) {
        if (!dispatcher->IsRunning()) {
            return 0;
        }
        request.clear();
        dispatcher->GetMessage(request);
        if (request.empty()) {
            // A server may answer an empty request with nothing at all; never wait for that.
            dispatcher->OnError(kErrorWriting, name, EINVAL);
            return -1;
        }
        const bool sent = SendFrame(fd, request, timeout, dispatcher->GetCancelFd());
        const int error = errno;
        KeepRoomOf(request, request.size());
        if (!sent) {
            dispatcher->OnError(kErrorWriting, name, error);
            return -1;
        }
        if (!ReadReply(dispatcher, fd, name, timeout, buffer.get())) {
            return -1;
        }
    }
}

int NamedPipeServerLoop(Dispatcher* dispatcher) {
    const std::string path = dispatcher->GetPipeName();
    const char* name = path.c_str();
    const uint32_t timeout = TimeoutOf(dispatcher);

    int listener = CreateListener(name);
    if (listener < 0) {
        dispatcher->OnError(kErrorCreatingPipe, name, errno);
        return -1;
    }
    int queue = Platform::EventQueue::Create();
    int result = 0;
    ClientList clients;
    std::string reply;  // kept, so that its room serves every reply
    if (queue < 0 || !Platform::EventQueue::AddReadable(queue, listener)) {
        dispatcher->OnError(kErrorEventSetup, name, errno);
        result = -1;
    }
    while (result == 0 && dispatcher->IsRunning()) {
        int fd = -1;
        int ready = Platform::EventQueue::WaitOne(queue, kServerWaitMs, &fd);
        if (ready == 0) {
            TrimIdleRoom(clients, reply);
            continue;
        }
        if (ready < 0) {
            dispatcher->OnError(kErrorEventWait, name, errno);
            result = -1;
            break;
        }
        if (fd == listener) {
            ServerClient* client = AcceptClient(listener, clients);
            if (client && !Platform::EventQueue::AddReadable(queue, client->socket)) {
                dispatcher->OnError(kErrorEventAdd, name, errno);
                result = -1;
            }
            continue;
        }
        auto position = std::find_if(clients.begin(), clients.end(),
                                     [fd](const auto& client) { return client->socket == fd; });
        if (position != clients.end()) {
            ServeClient(dispatcher, queue, clients, position, name, timeout, reply);
        }
    }
    while (!clients.empty()) {
        RemoveClient(queue, clients, clients.begin());
    }
    if (queue >= 0) {
        Platform::EventQueue::Remove(queue, listener);
        Platform::EventQueue::Destroy(queue);
    }
    close(listener);
    unlink(name);
    return result;
}

bool StartClientThread(Dispatcher* dispatcher) {
    Thread::ThreadRecord* record = nullptr;
    if (!Thread::Create(ClientThreadEntry, dispatcher, &record, "NamedPipe Client Thread", 0, 0)) {
        return false;
    }
    Thread::Release(record);
    return true;
}

bool StartServerThread(Dispatcher* dispatcher) {
    Thread::ThreadRecord* record = nullptr;
    if (!CreateServerThread(dispatcher, &record)) {
        return false;
    }
    Thread::Release(record);
    return true;
}

bool CreateServerThread(Dispatcher* dispatcher, Thread::ThreadRecord** out) {
    return Thread::Create(ServerThreadEntry, dispatcher, out, "NamedPipe Server Thread", 0, 0);
}

int CreateListener(const char* path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    const std::string socketPath(path);
    if (!Fits(socketPath) || !CheckPipeFolder(socketPath.c_str())) {
        return -1;
    }
    if (unlink(socketPath.c_str()) != 0 && errno != ENOENT) {
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address;
    socklen_t length = FillAddress(socketPath, &address);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        listen(fd, kListenBacklog) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

ServerClient* AcceptClient(int listening, ClientList& clients) {
    int fd = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    // Reads and writes of one client must never hold up the others.
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        close(fd);
        return nullptr;
    }
    auto client = std::make_unique<ServerClient>();
    client->socket = fd;
    clients.push_back(std::move(client));
    return clients.back().get();
}

bool RemoveStalePipe(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return false;
    }
    const std::string socketPath(path);
    struct stat info;
    if (!Fits(socketPath) || !CheckPipeFolder(socketPath.c_str()) ||
        lstat(socketPath.c_str(), &info) != 0) {
        return false;
    }
    if (!S_ISSOCK(info.st_mode)) {
        errno = ENOTSOCK;
        return false;
    }
    ScopedFd socketFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socketFd.get() < 0) {
        return false;
    }
    sockaddr_un address;
    socklen_t length = FillAddress(socketPath, &address);
    if (connect(socketFd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0 ||
        errno != ECONNREFUSED) {
        // Served (or busy, which a server with a full backlog is): not stale.
        errno = EBUSY;
        return false;
    }
    return unlink(socketPath.c_str()) == 0;
}

void RemoveClient(int eventQueue, ClientList& clients, ClientList::iterator position) {
    ServerClient* client = position->get();
    if (eventQueue >= 0) {
        Platform::EventQueue::Remove(eventQueue, client->socket);
    }
    close(client->socket);
    clients.erase(position);
}

}  // namespace Corvalen::NamedPipe
