/*
 * Binds a loopback port and hands routed requests to one handler, with one thread for the accept
 * loop and another for the idle limit. Start makes both; the handler brackets its work with Arrive
 * and Done, whose counters feed the watcher and WaitForRequests. Flags and counters sit under
 * mutex_, and changed_ wakes the waiters to check their own conditions again. Stop and the watcher
 * both end serving through StopHttp. A core serves once, as started_ is never cleared.
 */
#include "tools/stub_server/stub_server.h"

#include <httplib.h>
#include <signal.h>

#include <cstdio>

namespace StubServer {
namespace {

constexpr auto kStartWait = std::chrono::seconds(5);

}  // namespace

std::string Printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped too, so a newline, shown as \x0A, differs from the typed text
        // \x0A, which comes out as \x5Cx0A.
        if (byte < 0x20 || byte >= 0x7f || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

Core::Core() = default;

Core::~Core() {
    Stop();
}

bool Core::Start(uint16_t port, Methods methods, Handler handler, uint32_t idleExitMs,
                 const std::function<void()>& setUp, std::string* error) {
    // Held for the whole of Start, so a Stop from another thread waits until both threads exist or
    // Start has failed.
    std::lock_guard<std::mutex> stopLock(stopMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) {
            if (error != nullptr)
                *error = "the server was started before";
            return false;
        }
    }

    auto http = std::make_unique<httplib::Server>();
    const auto route = [handler = std::move(handler)](const httplib::Request& request,
                                                      httplib::Response& response) {
        handler(request, response);
    };
    http->Get(".*", route);
    http->Post(".*", route);
    http->Put(".*", route);
    if (methods == Methods::kAll)
        http->Patch(".*", route);
    http->Delete(".*", route);
    if (methods == Methods::kAll)
        http->Options(".*", route);
    // A client that keeps its connection open must not hold Stop up for long.
    http->set_keep_alive_timeout(1);
    // Head and body go out as separate writes: without this, a body that follows on a reused
    // connection waits for the client's delayed acknowledgement (some 40 ms an answer).
    http->set_tcp_nodelay(true);

    int bound = -1;
    if (port == 0) {
        bound = http->bind_to_any_port(kLoopback);
    } else if (http->bind_to_port(kLoopback, port)) {
        bound = port;
    }
    // Covers both branches: bound is still -1 when the given port could not be taken. Nothing is
    // marked started yet, so Start may be called again.
    if (bound <= 0 || bound > 65535) {
        if (error != nullptr)
            *error = std::string("cannot listen on ") + kLoopback + ":" + std::to_string(port);
        return false;
    }

    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Runs with mutex_ held, so setUp must not call a member that locks it, or it deadlocks.
        setUp();
        idleExitMs_ = idleExitMs;
        lastActivity_ = std::chrono::steady_clock::now();
        started_ = true;
    }
    http_ = std::move(http);
    port_ = static_cast<uint16_t>(bound);

    serving_ = std::thread([this] {
        // The library's worker threads are made on this thread and inherit its mask.
        sigset_t pipe;
        // A write to a connection the client has closed would raise SIGPIPE, which by default ends
        // the process; blocked, the write just fails.
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        http_->listen_after_bind();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    });

    // Stop only works once the accept loop runs.
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (!http_->is_running() && std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!http_->is_running()) {
        if (error != nullptr)
            *error = "the server did not start";
        return false;  // the destructor joins
    }
    watcher_ = std::thread([this] { Watch(); });
    return true;
}

std::string Core::Url(const std::string& path) const {
    return std::string("http://") + kLoopback + ":" + std::to_string(port_) + path;
}

// lastActivity_ is kept, so a lowered limit can expire at once: after 5000 ms of quiet, a new
// limit of 100 ms makes the watcher stop the server.
void Core::Configure(uint32_t idleExitMs, const std::function<void()>& change) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        change();
        idleExitMs_ = idleExitMs;
    }
    changed_.notify_all();
}

void Core::WithLock(const std::function<void()>& read) const {
    std::lock_guard<std::mutex> lock(mutex_);
    read();
}

void Core::SetLogger(Logger logger) {
    std::lock_guard<std::mutex> lock(mutex_);
    logger_ = std::move(logger);
}

void Core::StopHttp() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (httpStopped_ || !http_)
            return;
        // Set before stop() is called, so when Stop and the watcher meet here, only one of them
        // calls it.
        httpStopped_ = true;
    }
    http_->stop();
}

void Core::Stop() {
    std::lock_guard<std::mutex> stopLock(stopMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_)
            return;
        stopping_ = true;
    }
    changed_.notify_all();
    StopHttp();
    if (serving_.joinable())
        serving_.join();
    if (watcher_.joinable())
        watcher_.join();
}

bool Core::WaitUntilStopped(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A core that was never started counts as stopped, so this returns true at once instead of
    // waiting the time out.
    return changed_.wait_for(lock, timeout, [this] { return stopped_ || !started_; });
}

size_t Core::RequestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requestCount_;
}

bool Core::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requestCount_ >= count; });
}

// Each Arrive needs one Done: a missing one leaves inFlight_ above zero, and the idle limit never
// fires. The logger is handed out as a copy, so the caller can run it without the lock.
Logger Core::Arrive(const std::function<void()>& record) {
    Logger logger;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        record();
        ++requestCount_;
        ++inFlight_;
        lastActivity_ = std::chrono::steady_clock::now();
        logger = logger_;
    }
    changed_.notify_all();
    return logger;
}

void Core::Stall(uint32_t ms) {
    if (ms == 0)
        return;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void Core::Done() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --inFlight_;
        lastActivity_ = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
}

// With a limit of 500 ms and the last answer at 1000, the deadline is 1500. A request arriving at
// 1200 makes the loop wait without a time limit; its Done at 1300 moves the deadline to 1800.
void Core::Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_ && !stopped_) {
        if (idleExitMs_ == 0 || inFlight_ > 0) {
            changed_.wait(lock);
            continue;
        }
        const auto deadline = lastActivity_ + std::chrono::milliseconds(idleExitMs_);
        if (std::chrono::steady_clock::now() >= deadline) {
            stopping_ = true;
            // StopHttp locks mutex_ itself, so it must be free by then.
            lock.unlock();
            changed_.notify_all();
            StopHttp();
            return;
        }
        changed_.wait_until(lock, deadline);
    }
}

}  // namespace StubServer
