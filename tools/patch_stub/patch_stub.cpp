#include "tools/patch_stub/patch_stub.h"

#include <httplib.h>
#include <signal.h>

#include <cstdio>

#include "core/string/xml_text.h"

namespace PatchStub {
namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr auto kStartWait = std::chrono::seconds(5);

bool ValidStatus(int status) {
    return status >= 100 && status <= 999;
}

// Printable ASCII only, so that a hostile request cannot forge log lines.
std::string Printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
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

}  // namespace

std::string MakeReply(const Options& options) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<version program=\"RWMB\">\n"
           "<record program=\"Pvok\" component=\"cdn\" version=\"1\">" +
           Corvalen::String::EscapeXml(options.cdn) +
           "</record>\n"
           "<record program=\"Pvok\" component=\"Mac\" version=\"1\">;;;;" +
           Corvalen::String::EscapeXml(options.agentBuild) + ";" +
           Corvalen::String::EscapeXml(options.manifestUrl) +
           "</record>\n"
           "</version>\n";
}

Server::Server() = default;

Server::~Server() {
    Stop();
}

bool Server::Start(const Options& options, uint16_t port, std::string* error) {
    if (!ValidStatus(options.status)) {
        if (error != nullptr)
            *error = "the status is not a three-digit number";
        return false;
    }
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
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        Handle(request, response);
    };
    http->Get(".*", handler);
    http->Post(".*", handler);
    http->Put(".*", handler);
    http->Delete(".*", handler);
    // A client that keeps its connection open must not hold Stop up for long.
    http->set_keep_alive_timeout(1);

    int bound = -1;
    if (port == 0) {
        bound = http->bind_to_any_port(kLoopback);
    } else if (http->bind_to_port(kLoopback, port)) {
        bound = port;
    }
    if (bound <= 0 || bound > 65535) {
        if (error != nullptr)
            *error = std::string("cannot listen on ") + kLoopback + ":" + std::to_string(port);
        return false;
    }

    {
        std::lock_guard<std::mutex> lock(mutex_);
        options_ = options;
        lastActivity_ = std::chrono::steady_clock::now();
        started_ = true;
    }
    http_ = std::move(http);
    port_ = static_cast<uint16_t>(bound);

    serving_ = std::thread([this] {
        // The library's worker threads are made on this thread and inherit its mask.
        sigset_t pipe;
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

std::string Server::Url(const std::string& path) const {
    return std::string("http://") + kLoopback + ":" + std::to_string(port_) + path;
}

bool Server::SetOptions(const Options& options) {
    if (!ValidStatus(options.status))
        return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        options_ = options;
    }
    changed_.notify_all();
    return true;
}

void Server::SetLogger(std::function<void(const std::string& line)> logger) {
    std::lock_guard<std::mutex> lock(mutex_);
    logger_ = std::move(logger);
}

void Server::StopHttp() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (httpStopped_ || !http_)
            return;
        httpStopped_ = true;
    }
    http_->stop();
}

void Server::Stop() {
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

bool Server::WaitUntilStopped(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return stopped_ || !started_; });
}

size_t Server::RequestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

bool Server::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::vector<Request> Server::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void Server::Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_ && !stopped_) {
        if (options_.idleExitMs == 0 || inFlight_ > 0) {
            changed_.wait(lock);
            continue;
        }
        const auto deadline = lastActivity_ + std::chrono::milliseconds(options_.idleExitMs);
        if (std::chrono::steady_clock::now() >= deadline) {
            stopping_ = true;
            lock.unlock();
            changed_.notify_all();
            StopHttp();
            return;
        }
        changed_.wait_until(lock, deadline);
    }
}

void Server::Handle(const httplib::Request& request, httplib::Response& response) {
    Request received{request.method, request.path, request.get_header_value("Content-Type"),
                     request.body};
    Options options;
    std::function<void(const std::string&)> logger;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(received);
        ++inFlight_;
        lastActivity_ = std::chrono::steady_clock::now();
        options = options_;
        logger = logger_;
    }
    changed_.notify_all();

    if (options.stallMs > 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(options.stallMs),
                          [this] { return stopping_; });
    }

    std::string outcome;
    if (request.method == "POST" && request.path == kPatchPath) {
        response.status = options.status;
        std::string body = options.body ? *options.body : MakeReply(options);
        if (options.malformed)
            body.resize(body.size() / 2);
        response.set_content(body, "text/xml");
        outcome = std::to_string(options.status) + (options.malformed ? " malformed" : "");
    } else {
        response.status = 404;
        outcome = "404";
    }

    if (logger) {
        logger(Printable(received.method) + " " + Printable(received.path) + " -> " + outcome +
               " (" + std::to_string(received.body.size()) + " body bytes)");
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --inFlight_;
        lastActivity_ = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
}

}  // namespace PatchStub
