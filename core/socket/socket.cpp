/*
 * Opens, connects, accepts and waits on IPv4 TCP sockets, and resolves host names to addresses for
 * them. Connecting by host name runs through resolution, socket creation, the blocking mode and
 * then the connect itself, and a failing step closes what was opened before it. Failures are
 * reported twice: errno holds the system's reason, and one process-wide code names the step that
 * failed. The three Select functions build poll entries and share one wait, then turn the events
 * back into their own result form.
 */
#include "core/socket/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/time/time.h"
#include "platform/no_sigpipe/no_sigpipe.h"

namespace Corvalen::Socket {
namespace {

// One value for the whole process, not one per thread, so a failure on another thread can replace
// it. Successful calls here do not reset it; read it only after a call has failed.
std::atomic<int32_t> g_lastError{0};

// What select would report: readable when a read would not block (data, end of stream,
// error), writable when a write would not block (room, error).
constexpr short kReadableEvents = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
// POLLERR is in both masks, so a socket in error counts as readable and writable, while a bare
// POLLHUP counts as readable only.
constexpr short kWritableEvents = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR;

// A negative size leaves the system's own buffer size in place, and 0 selects kDefaultBufferSize.
// A refused setsockopt is not reported.
void SetBufferSize(int socket, int option, int32_t size) {
    if (size < 0) {
        return;
    }
    int value = size == 0 ? kDefaultBufferSize : size;
    setsockopt(socket, SOL_SOCKET, option, &value, sizeof value);
}

// poll over `fds`, with select's rules: a negative time-out and a descriptor that is not open
// are failures (-1, errno EINVAL / EBADF). Returns the number of entries with events.
int WaitReady(pollfd* fds, size_t count, int64_t timeoutUs) {
    if (timeoutUs < 0) {
        errno = EINVAL;
        return -1;
    }
    // Splits microseconds into whole seconds and nanoseconds: 1500000 gives tv_sec 1 and tv_nsec
    // 500000000. A time-out of 0 looks once without waiting.
    timespec timeout;
    timeout.tv_sec = static_cast<time_t>(timeoutUs / 1000000);
    timeout.tv_nsec = static_cast<long>((timeoutUs % 1000000) * 1000);
    int ready = ppoll(fds, count, &timeout, nullptr);
    if (ready <= 0) {
        return ready;
    }
    // poll counts a descriptor that is not open as a ready entry marked POLLNVAL, where select
    // would fail the whole call, so the entries are searched for that mark.
    for (size_t i = 0; i < count; ++i) {
        if (fds[i].revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
    }
    return ready;
}

// poll skips entries whose descriptor is negative and gives them no events. An unused slot
// therefore keeps its place, and the entries stay aligned with the caller's array.
pollfd Watch(int socket, short events) {
    pollfd entry{};
    entry.fd = socket < 0 ? -1 : socket;
    entry.events = events;
    return entry;
}

enum class ConnectResult { kConnected, kInProgress, kClosed };

// On kInProgress the socket stays open, so that the caller can wait for it to become writable. On
// kClosed the descriptor is gone, but the caller's own variable still holds the old number.
ConnectResult ConnectOrClose(int socket, const Address* address) {
    if (connect(socket, reinterpret_cast<const sockaddr*>(address), sizeof(Address)) == 0) {
        return ConnectResult::kConnected;
    }
    int error = errno;
    if (error == EINPROGRESS || error == SOCKET_ERROR_IN_PROGRESS) {
        SetLastError(SOCKET_ERROR_IN_PROGRESS);
        return ConnectResult::kInProgress;
    }
    int closing = socket;
    Close(&closing);
    errno = error;
    // Set after Close, because Close calls SetBlocking, which can record a code of its own.
    SetLastError(SOCKET_ERROR_CONNECT);
    return ConnectResult::kClosed;
}

}  // namespace

// Buffer sizes are applied here, before any connect or listen, since TCP settles its window
// scaling during the handshake.
bool CreateTcpSocket(int* out, int32_t receiveSize, int32_t sendSize) {
    int created = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (created < 0) {
        SetLastError(SOCKET_ERROR_CREATE);
        *out = -1;
        return false;
    }
    SetBufferSize(created, SO_RCVBUF, receiveSize);
    SetBufferSize(created, SO_SNDBUF, sendSize);
    Platform::NoSigPipe::SetOption(created);
    *out = created;
    return true;
}

// A false result has two meanings. If the last error is SOCKET_ERROR_IN_PROGRESS, *out is an open
// socket still connecting and the caller owns it; otherwise *out is -1. The address family is
// filled in here, but the port must already be in network byte order.
bool Connect(Address* address, int* out, int32_t receiveSize, int32_t sendSize, bool blocking) {
    address->sin_family = AF_INET;
    if (!CreateTcpSocket(out, receiveSize, sendSize)) {
        return false;
    }
    if (!(blocking ? SetBlocking(*out) : SetNonBlocking(*out))) {
        int error = errno;
        close(*out);
        *out = -1;
        errno = error;
        SetLastError(blocking ? SOCKET_ERROR_SET_BLOCKING : SOCKET_ERROR_SET_NONBLOCKING);
        return false;
    }
    switch (ConnectOrClose(*out, address)) {
        case ConnectResult::kConnected:
            return true;
        case ConnectResult::kInProgress:
            return false;
        case ConnectResult::kClosed:
            *out = -1;
            return false;
    }
    return false;
}

// Unlike Connect, this sends the address as given, so its family must be set. After a failure
// other than SOCKET_ERROR_IN_PROGRESS the descriptor has been closed and must not be used or
// closed again.
bool ConnectSocket(int socket, const Address* address) {
    return ConnectOrClose(socket, address) == ConnectResult::kConnected;
}

// *out must hold -1 or an owned socket on entry, because a failed resolution closes whatever it
// contains.
bool ConnectToHost(const char* host, uint16_t port, int* out, int32_t receiveSize, int32_t sendSize,
                   bool blocking) {
    Address address{};
    if (!ResolveFirstAddress(host, &address)) {
        Close(out);
        SetLastError(SOCKET_ERROR_RESOLVE);
        return false;
    }
    address.sin_port = htons(port);
    return Connect(&address, out, receiveSize, sendSize, blocking);
}

bool Listen(uint16_t port, int* out, bool reuseAddress, int backlog, int32_t receiveSize,
            int32_t sendSize, bool loopbackOnly, bool nonBlocking) {
    if (!CreateTcpSocket(out, receiveSize, sendSize)) {
        return false;
    }
    // Closes the half-prepared socket, leaves *out at -1 and keeps the errno of the failing step.
    // The code is stored last so that nothing recorded during Close replaces it.
    auto fail = [out](int32_t code) {
        int error = errno;
        Close(out);
        errno = error;
        SetLastError(code);
        return false;
    };
    int one = 1;
    // Must come before bind, which is where the system checks whether the address is already
    // taken.
    if (reuseAddress && setsockopt(*out, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        return fail(SOCKET_ERROR_REUSEADDR);
    }
    if (nonBlocking && !SetNonBlocking(*out)) {
        return fail(SOCKET_ERROR_SET_NONBLOCKING);
    }
    Address address{};
    address.sin_family = AF_INET;
    // Port 0 lets the system choose a free port.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    if (bind(*out, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail(SOCKET_ERROR_BIND);
    }
    if (listen(*out, backlog) != 0) {
        return fail(SOCKET_ERROR_LISTEN);
    }
    return true;
}

// *out and *address are written only on success. SOCK_CLOEXEC is set in the same call as the
// accept, leaving no moment in which a program started by another thread could inherit the socket.
bool Accept(int listening, int* out, Address* address) {
    Address peer{};
    socklen_t length = sizeof peer;
    int accepted = accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (accepted < 0) {
        SetLastError(SOCKET_ERROR_ACCEPT);
        return false;
    }
    if (!Platform::NoSigPipe::SetOption(accepted)) {
        int error = errno;
        close(accepted);
        errno = error;
        SetLastError(SOCKET_ERROR_NOSIGPIPE);
        return false;
    }
    *out = accepted;
    if (address) {
        *address = peer;
    }
    return true;
}

bool Close(int* socket) {
    if (!socket || *socket == -1) {
        return true;
    }
    // errno is saved so that cleanup code can call Close and still report the error that led to
    // it.
    int error = errno;
    SetBlocking(*socket);
    close(*socket);
    *socket = -1;
    errno = error;
    return true;
}

bool SetBlocking(int socket) {
    int flags = fcntl(socket, F_GETFL);
    if (flags == -1 || fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        SetLastError(SOCKET_ERROR_SET_BLOCKING);
        return false;
    }
    return true;
}

bool SetNonBlocking(int socket) {
    int flags = fcntl(socket, F_GETFL);
    if (flags == -1 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) == -1) {
        SetLastError(SOCKET_ERROR_SET_NONBLOCKING);
        return false;
    }
    return true;
}

// The mask uses the result bits of SelectArray, 1 for readable and 2 for writable. Returns 0 when
// neither is set, 1 when the socket has no error, and -1 with the error in errno. Reading SO_ERROR
// also clears it, so a second call does not see the same error.
int GetPendingError(int socket, int mask) {
    if ((mask & 3) == 0) {
        return 0;
    }
    int pending = 0;
    socklen_t length = sizeof pending;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
        pending = errno;
    }
    if (pending != 0) {
        errno = pending;
        return -1;
    }
    return 1;
}

// Call this straight after the failing operation, before another call changes errno.
int GetErrorFor(int operation) {
    return MapError(errno, operation);
}

// The same errno maps differently by operation: EAGAIN becomes SOCKET_ERROR_WOULD_BLOCK for a send
// or receive but passes through unchanged for a connect.
int MapError(int error, int operation) {
    if (error == 0) {
        return 0;
    }
    if (error == EINPROGRESS && operation == SOCKET_OP_CONNECT) {
        return SOCKET_ERROR_IN_PROGRESS;
    }
    if ((error == EAGAIN || error == EWOULDBLOCK) &&
        (operation == SOCKET_OP_SEND || operation == SOCKET_OP_RECEIVE)) {
        return SOCKET_ERROR_WOULD_BLOCK;
    }
    return error;
}

int32_t GetLastError() {
    return g_lastError.load();
}
void SetLastError(int32_t code) {
    g_lastError.store(code);
}
int GetErrno() {
    return errno;
}
void SetErrno(int value) {
    errno = value;
}

ssize_t Send(int socket, const void* data, size_t length) {
    return Platform::NoSigPipe::Send(socket, data, length, 0);
}

ssize_t Receive(int socket, void* buffer, size_t length) {
    ssize_t received;
    // A signal arriving before any data only restarts the read. A result of 0 for a non-zero
    // length means the peer has ended its stream.
    do {
        received = recv(socket, buffer, length, 0);
    } while (received < 0 && errno == EINTR);
    return received;
}

// *count is the number of sockets on entry and the number of ready ones on return. Results keep
// the index of their socket: with the second of three sockets readable and writable, results are
// 0, 3, 0 and *count is 1. After a time-out or failure they are all 0.
bool SelectArray(const int* sockets, int* results, int* count, int64_t timeoutUs) {
    int total = *count;
    *count = 0;
    if (total < 0) {
        total = 0;
    }
    std::vector<pollfd> fds;
    fds.reserve(static_cast<size_t>(total));
    for (int i = 0; i < total; ++i) {
        fds.push_back(Watch(sockets[i], POLLIN | POLLOUT));
        results[i] = 0;
    }
    if (WaitReady(fds.data(), fds.size(), timeoutUs) <= 0) {
        return false;
    }
    int ready = 0;
    for (int i = 0; i < total; ++i) {
        int result = 0;
        if (fds[i].fd >= 0 && (fds[i].revents & kReadableEvents)) {
            result |= 1;
        }
        if (fds[i].fd >= 0 && (fds[i].revents & kWritableEvents)) {
            result |= 2;
        }
        results[i] = result;
        if (result) {
            ++ready;
        }
    }
    *count = ready;
    return ready > 0;
}

// Both lists end with -1 and either may be null. Their entries sit one after the other in a single
// array, reads first, so readCount marks where the writes begin.
bool SelectLists(int* readList, int* writeList, int64_t timeoutUs) {
    std::vector<pollfd> fds;
    size_t readCount = 0;
    for (int* cursor = readList; cursor && *cursor != -1; ++cursor, ++readCount) {
        fds.push_back(Watch(*cursor, POLLIN));
    }
    for (int* cursor = writeList; cursor && *cursor != -1; ++cursor) {
        fds.push_back(Watch(*cursor, POLLOUT));
    }
    int waited = WaitReady(fds.data(), fds.size(), timeoutUs);
    bool any = false;
    // Rewrite each list in place, keeping the ready sockets in order.
    auto compact = [&](int* list, size_t first, size_t end, short events) {
        if (!list) {
            return;
        }
        size_t kept = 0;
        for (size_t i = first; i < end; ++i) {
            // After a time-out or failure nothing is kept, so both lists come back empty.
            if (waited > 0 && fds[i].fd >= 0 && (fds[i].revents & events)) {
                list[kept++] = fds[i].fd;
            }
        }
        // kept never passes the number of sockets read, so the new terminator lands at or before
        // the old one.
        list[kept] = -1;
        any = any || kept > 0;
    };
    compact(readList, 0, readCount, kReadableEvents);
    compact(writeList, readCount, fds.size(), kWritableEvents);
    return any;
}

bool SelectMany(fd_set* readSet, fd_set* writeSet, int64_t timeoutUs, int count, ...) {
    FD_ZERO(readSet);
    FD_ZERO(writeSet);
    std::vector<pollfd> fds;
    va_list args;
    va_start(args, count);
    bool tooLarge = false;
    for (int i = 0; i < count; ++i) {
        int socket = va_arg(args, int);
        if (socket < 0) {
            continue;
        }
        // FD_SET on such a descriptor would write outside the fd_set. The loop still goes through
        // the remaining arguments, and the call is refused after va_end.
        if (socket >= FD_SETSIZE) {
            tooLarge = true;
        }
        fds.push_back(Watch(socket, POLLIN | POLLOUT));
    }
    va_end(args);
    if (tooLarge) {
        errno = EINVAL;
        return false;
    }
    // With no usable socket the call returns at once, without waiting out the time-out.
    if (fds.empty()) {
        return false;
    }
    if (WaitReady(fds.data(), fds.size(), timeoutUs) <= 0) {
        return false;
    }
    bool any = false;
    for (const pollfd& entry : fds) {
        if (entry.revents & kReadableEvents) {
            FD_SET(entry.fd, readSet);
            any = true;
        }
        if (entry.revents & kWritableEvents) {
            FD_SET(entry.fd, writeSet);
            any = true;
        }
    }
    return any;
}

// *count is the capacity of out on entry and the number of addresses stored on success. A null
// host means this machine's own name. Only the IP address is filled in, so family and port are
// left for the caller.
bool ResolveHost(const char* host, Address* out, int* count) {
    char name[256];
    if (!host) {
        if (gethostname(name, sizeof name) != 0) {
            return false;
        }
        name[sizeof name - 1] = '\0';
        host = name;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0) {
        return false;
    }
    int capacity = *count > 0 ? *count : 0;
    int copied = 0;
    bool any = false;
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || !entry->ai_addr) {
            continue;
        }
        any = true;
        if (copied >= capacity) {
            break;
        }
        out[copied] = Address{};
        out[copied].sin_addr = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
        ++copied;
    }
    freeaddrinfo(found);
    if (!any) {
        *count = 0;
        return false;
    }
    // Sorting first makes the starting order independent of the resolver's; the shuffle below then
    // spreads callers over the addresses.
    std::sort(out, out + copied,
              [](const Address& a, const Address& b) { return CompareAddresses(&a, &b) < 0; });
    // Reseeds the process-wide generator that RandomInRange also draws from.
    std::srand(static_cast<unsigned>(Time::GetMilliseconds()));
    for (int i = 0; i < 5; ++i) {
        std::rand();
    }
    // Each position swaps with a random one from itself to the end. With 3 addresses, the first
    // offset is 0 to 2, the second 0 to 1, and the last address stays where it is.
    for (int i = 0; copied - i > 1; ++i) {
        int offset = std::rand() % (copied - i);
        if (offset != 0) {
            std::swap(out[i], out[i + offset]);
        }
    }
    *count = copied;
    return true;
}

bool ResolveFirstAddress(const char* host, Address* out) {
    Address addresses[kMaxResolvedAddresses];
    int count = kMaxResolvedAddresses;
    if (!ResolveHost(host, addresses, &count) || count == 0) {
        return false;
    }
    *out = addresses[0];
    return true;
}

// Appends to out without clearing it, in the resolver's order. A null host fails, and true means
// the lookup worked even if no address was added.
bool ResolveHostAddresses(const char* host, std::vector<std::string>* out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (!host || getaddrinfo(host, nullptr, &hints, &found) != 0) {
        return false;
    }
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || !entry->ai_addr) {
            continue;
        }
        char text[INET_ADDRSTRLEN];
        const in_addr& address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
        if (inet_ntop(AF_INET, &address, text, sizeof text)) {
            out->push_back(text);
        }
    }
    freeaddrinfo(found);
    return true;
}

int CompareAddresses(const Address* a, const Address* b) {
    uint32_t left = ntohl(a->sin_addr.s_addr);
    uint32_t right = ntohl(b->sin_addr.s_addr);
    return left < right ? -1 : (left > right ? 1 : 0);
}

// high itself is excluded: 5 and 8 give 5, 6 or 7. An empty or reversed range gives low.
int RandomInRange(int low, int high) {
    if (high <= low) {
        return low;
    }
    // Taken in 64 bits because high minus low can exceed an int, as with a large negative low.
    int64_t span = static_cast<int64_t>(high) - low;
    return static_cast<int>(low + std::rand() % span);
}

}  // namespace Corvalen::Socket
