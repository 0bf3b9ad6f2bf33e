// IPv4 TCP sockets over the POSIX socket interface.
//
// Failures set one process-wide code (GetLastError; not per thread, so it is only meaningful
// right after the failing call and while no other thread uses sockets) and leave errno as the
// failing system call set it. Successful calls leave the code alone. Nothing here throws.
//
// Broken pipes: a write to a socket whose peer has gone must never raise SIGPIPE. Linux has no
// per-socket switch for it, so send through Send() below (it adds MSG_NOSIGNAL); a plain
// write(2) on these sockets can still raise the signal.
//
// Readiness waits are poll-based, so descriptors of any value work with SelectArray and
// SelectLists; SelectMany, whose results live in fd_sets, refuses descriptors of FD_SETSIZE
// (1024) or more instead of writing outside the sets.
//
// Binding: Listen binds 127.0.0.1 only when asked (loopbackOnly), else every address; nothing
// here binds or connects anything the caller did not name.
//
// Threads: every function may be called from any thread; a socket must not be closed while
// another thread still uses it. The resolver's shuffle uses the C library's rand() generator,
// which it seeds again on each ResolveHost call.
#pragma once

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Corvalen::Socket {

// Values of the process-wide code.
enum Code : int32_t {
    SOCKET_ERROR_CREATE = 8000,
    SOCKET_ERROR_SET_NONBLOCKING = 8001,
    SOCKET_ERROR_SET_BLOCKING = 8002,
    SOCKET_ERROR_NOSIGPIPE = 8003,
    SOCKET_ERROR_RESOLVE = 8004,
    SOCKET_ERROR_REUSEADDR = 8005,
    SOCKET_ERROR_ACCEPT = 8006,
    SOCKET_ERROR_BIND = 8007,
    SOCKET_ERROR_LISTEN = 8008,
    SOCKET_ERROR_CONNECT = 8009,
    SOCKET_ERROR_IN_PROGRESS = 9000,  // a non-blocking connect goes on
    SOCKET_ERROR_WOULD_BLOCK = 9001,  // a transfer would block
};

// Operation codes of GetErrorFor / MapError.
enum Operation : int32_t {
    SOCKET_OP_CONNECT = 7000,
    SOCKET_OP_SEND = 7001,
    SOCKET_OP_RECEIVE = 7002,
};

// Buffer size meaning "leave the system's value" (any negative size does); 0 means
// kDefaultBufferSize.
inline constexpr int32_t kSystemBufferSize = -1;
inline constexpr int32_t kDefaultBufferSize = 16384;
// Most addresses ResolveFirstAddress and ConnectToHost consider.
inline constexpr int32_t kMaxResolvedAddresses = 64;

// The address record: family, port and address in network order, 8 zero bytes.
using Address = sockaddr_in;

// Creates an IPv4 TCP socket into *out (-1 and SOCKET_ERROR_CREATE on failure). Each size:
// kSystemBufferSize leaves the system's value, 0 sets kDefaultBufferSize, any other value is
// set (the kernel may round it; Linux reports twice the value it was given).
bool CreateTcpSocket(int* out, int32_t receiveSize, int32_t sendSize);

// Sets address->sin_family, creates a socket as CreateTcpSocket does, switches it to blocking
// or non-blocking mode as asked, then connects (ConnectSocket). On success *out is connected.
// A non-blocking connect that goes on returns false with *out open (GetErrorFor(
// SOCKET_OP_CONNECT) gives SOCKET_ERROR_IN_PROGRESS); every other failure closes the socket and
// leaves *out -1.
bool Connect(Address* address, int* out, int32_t receiveSize, int32_t sendSize, bool blocking);
// Connects `socket` to `address`. A connect in progress returns false and keeps the socket
// open; any other failure switches it to blocking, closes it (the caller's copy of the number
// is then stale), keeps errno and sets SOCKET_ERROR_CONNECT.
bool ConnectSocket(int socket, const Address* address);
// Resolves `host` (ResolveFirstAddress) and connects to its first shuffled address at `port`.
// When resolving fails: Close(out) (so *out must be a socket or -1), SOCKET_ERROR_RESOLVE,
// false.
bool ConnectToHost(const char* host, uint16_t port, int* out, int32_t receiveSize, int32_t sendSize,
                   bool blocking);

// A listening socket into *out on `port` (0: the kernel picks one; read it with getsockname),
// bound to 127.0.0.1 when loopbackOnly, else to every address. On failure the socket is
// closed, *out is -1 and the code is SOCKET_ERROR_REUSEADDR, _SET_NONBLOCKING, _BIND or
// _LISTEN.
bool Listen(uint16_t port, int* out, bool reuseAddress, int backlog, int32_t receiveSize,
            int32_t sendSize, bool loopbackOnly, bool nonBlocking);
// Accepts one connection into *out; *address (may be null) receives the peer's address.
bool Accept(int listening, int* out, Address* address);
// Closes *socket (blocking mode first, so pending data is not dropped) and sets it to -1;
// -1 is left alone. errno is kept. Always true.
bool Close(int* socket);

bool SetBlocking(int socket);
bool SetNonBlocking(int socket);

// 0 when `mask` has neither bit 0 nor bit 1. Otherwise reads the socket's pending error (a
// failed read counts as that error): an error sets errno to it and returns -1; none returns 1.
int GetPendingError(int socket, int mask);
// errno mapped for `operation`: 0 stays 0, EINPROGRESS for SOCKET_OP_CONNECT becomes
// SOCKET_ERROR_IN_PROGRESS, EAGAIN for SOCKET_OP_SEND / SOCKET_OP_RECEIVE becomes
// SOCKET_ERROR_WOULD_BLOCK, anything else is returned unchanged.
int GetErrorFor(int operation);
int MapError(int error, int operation);

int32_t GetLastError();
void SetLastError(int32_t code);
int GetErrno();
void SetErrno(int value);

// send(2) without SIGPIPE: a closed peer gives -1 with EPIPE. Bytes sent, or -1 (errno; see
// GetErrorFor(SOCKET_OP_SEND)). A signal handler's interruption is retried.
ssize_t Send(int socket, const void* data, size_t length);
// recv(2): bytes received, 0 at the end of the stream, or -1 (errno; see
// GetErrorFor(SOCKET_OP_RECEIVE)). A signal handler's interruption is retried.
ssize_t Receive(int socket, void* buffer, size_t length);

// Readiness waits. Time-outs are microseconds (0: one look; negative: failure, EINVAL). A
// socket counts as readable when a read would not block (data, end of stream or an error)
// and writable when a write would not block (room, or an error). A descriptor that is not
// open makes the whole wait fail (EBADF).
//
// Watches every socket of sockets[0..*count) for both; results[i] becomes 1 (readable) + 2
// (writable) or 0; *count becomes the number of ready sockets (0 on time-out or failure).
// Entries of -1 are skipped. True when any socket is ready.
bool SelectArray(const int* sockets, int* results, int* count, int64_t timeoutUs);
// Each list (may be null) holds sockets ended by -1; afterwards each holds only its ready
// sockets, in their order, again ended by -1. True when any is ready.
bool SelectLists(int* readList, int* writeList, int64_t timeoutUs);
// Clears both sets and watches each of the `count` sockets that follow (-1 and other negative
// values are skipped) for reading and writing; the results are left in the sets. False when
// no socket was given, and false with errno EINVAL (sets cleared, nothing waited for) when a
// socket is FD_SETSIZE or more, which an fd_set cannot hold. True when any is ready.
bool SelectMany(fd_set* readSet, fd_set* writeSet, int64_t timeoutUs, int count, ...);

// Resolves `host` (null: this machine's name) into up to *count addresses (only sin_addr is
// filled), sorted and then shuffled, so that callers taking the first one spread over the
// host's addresses. *count becomes the number stored. False when the name does not resolve or
// has no IPv4 address (then *count is 0).
bool ResolveHost(const char* host, Address* out, int* count);
bool ResolveFirstAddress(const char* host, Address* out);
// Appends the host's IPv4 addresses as dotted-decimal texts, in the resolver's order.
bool ResolveHostAddresses(const char* host, std::vector<std::string>* out);
// Orders by the address in host byte order: -1, 0 or 1.
int CompareAddresses(const Address* a, const Address* b);

// A value in [low, high): low + rand() % (high - low). When high <= low (an empty range) the
// answer is low.
int RandomInRange(int low, int high);

}  // namespace Corvalen::Socket
