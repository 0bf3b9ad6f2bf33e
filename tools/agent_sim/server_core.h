// What the two transports of the stand-in share: the listening sockets with their accept thread,
// one thread per connection, and blocking socket I/O with an idle time-out.
//
// Lifetime: Start hands the listeners to the accept thread; Stop (also run by the destructor)
// ends it, shuts every connection down (so blocked reads and writes return at once), joins every
// thread and closes every descriptor. A connection's descriptor is closed only by the owner after
// its thread has been joined, so a descriptor number is never reused while Stop may still shut it
// down.
//
// Threads: Start and Stop from the owner's thread; the serve function runs on the connection's
// own thread and must return once its socket is shut down.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace AgentSim {

// The host side of both transports: everything that is not wire format.
class TransportHost {
public:
    virtual ~TransportHost() = default;
    // Waits out a scripted delay before the reply on connection `fd`; false when the stand-in
    // stops or the client hangs up meanwhile (nothing more is sent then).
    virtual bool Delay(uint32_t ms, int fd) = 0;
    // A scripted abrupt end. In a program of its own it does not return; in-process it tears the
    // stand-in down without its orderly steps and returns (the connection is then cut).
    virtual void Crash(int exitCode) = 0;
    // A reply asked for the orderly stop, now that it has been sent.
    virtual void Shutdown() = 0;
};

class ServerCore {
public:
    using ServeFunction = std::function<void(size_t listener, int fd)>;

    static constexpr size_t kMaxConnections = 128;

    ServerCore() = default;
    ~ServerCore();
    ServerCore(const ServerCore&) = delete;
    ServerCore& operator=(const ServerCore&) = delete;

    // Takes ownership of `listeners` (non-blocking not needed) and starts accepting; each
    // connection runs `serve` on a thread of its own. False when the thread cannot be made.
    bool Start(std::vector<int> listeners, ServeFunction serve);
    void Stop();
    bool stopping() const { return stopping_.load(); }

private:
    struct Connection {
        std::thread thread;
        int fd = -1;
        std::atomic<bool> done{false};
    };

    void AcceptLoop();
    void Reap(bool all);

    std::vector<int> listeners_;  // owned
    int wake_ = -1;               // eventfd, owned; written by Stop
    ServeFunction serve_;
    std::thread acceptThread_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::list<std::unique_ptr<Connection>> connections_;  // guarded by mutex_
};

namespace Io {

inline constexpr int kIdleTimeoutMs = 30000;

enum class ReadStatus { kData, kEnd, kFailed };

// Reads what is there (at most `size` bytes), waiting up to kIdleTimeoutMs for the first byte.
ReadStatus ReadSome(int fd, char* buffer, size_t size, size_t* got);
// Sends everything (MSG_NOSIGNAL); false when the peer went away or stalled.
bool SendAll(int fd, const char* data, size_t size);
inline bool SendAll(int fd, const std::string& bytes) {
    return SendAll(fd, bytes.data(), bytes.size());
}

}  // namespace Io

}  // namespace AgentSim
