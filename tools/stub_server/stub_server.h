// The serving core of a stand-in server on 127.0.0.1: it binds a free or given port, serves on
// its own threads, counts requests, ends stalls on Stop and stops by itself after an idle limit.
// The stand-in keeps its options and its request records under the core's lock (WithLock,
// Arrive), so that WaitForRequests and the records always agree.
//
// Threads: every member may be called from any thread; the handler runs on the serving threads,
// several at once, and calls Arrive, Stall and Done there. The destructor stops and joins. The
// serving threads block SIGPIPE.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace StubServer {

inline constexpr char kLoopback[] = "127.0.0.1";

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// The text with every byte outside printable ASCII, and "\", written as "\xHH": a request's
// method or path as a log line may show it, so that a hostile request cannot forge log lines.
std::string Printable(const std::string& text);
using Logger = std::function<void(const std::string& line)>;

// The HTTP methods routed to the handler; the library answers others itself.
enum class Methods {
    kGetPostPutDelete,
    kAll,  // PATCH and OPTIONS as well
};

class Core {
public:
    Core();
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Binds 127.0.0.1:`port` (0: a free port), runs `setUp` under the lock and starts serving
    // with `idleExitMs` as the idle limit (0: none). False with *error when binding fails or the
    // core was started before.
    bool Start(uint16_t port, Methods methods, Handler handler, uint32_t idleExitMs,
               const std::function<void()>& setUp, std::string* error);
    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string Url(const std::string& path) const;

    // Runs `change` under the lock, takes the new idle limit and wakes the waiters.
    void Configure(uint32_t idleExitMs, const std::function<void()>& change);
    // Runs `read` under the lock.
    void WithLock(const std::function<void()>& read) const;
    void SetLogger(Logger logger);

    // Ends stalls at once, stops serving and joins. Idempotent.
    void Stop();
    // Waits until serving has stopped (by Stop or the idle limit); false on time-out.
    bool WaitUntilStopped(std::chrono::milliseconds timeout);

    size_t RequestCount() const;
    // Waits until at least `count` requests have arrived; false on time-out.
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

    // On a serving thread, for each request: Arrive counts it as arrived and under way, runs
    // `record` under the lock and returns the logger; Stall waits up to `ms` or until Stop;
    // Done ends it (the idle limit counts from then).
    Logger Arrive(const std::function<void()>& record);
    void Stall(uint32_t ms);
    void Done();

private:
    void Watch();     // the idle-limit thread
    void StopHttp();  // once: makes the HTTP library's accept loop end

    std::unique_ptr<httplib::Server> http_;
    uint16_t port_ = 0;
    std::thread serving_;
    std::thread watcher_;
    std::mutex stopMutex_;  // one Stop at a time (it joins)

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;  // stopping_, stopped_, a new request, options
    uint32_t idleExitMs_ = 0;
    size_t requestCount_ = 0;
    std::chrono::steady_clock::time_point lastActivity_;  // last arrival or answer
    int inFlight_ = 0;                                    // requests being answered
    Logger logger_;
    bool started_ = false;
    bool httpStopped_ = false;
    bool stopping_ = false;
    bool stopped_ = false;
};

}  // namespace StubServer
