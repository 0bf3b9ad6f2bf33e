#include "tools/geoip_stub/geoip_stub.h"

#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace GeoIpStub {
namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr auto kStartWait = std::chrono::seconds(5);

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

bool HoldsLineBreak(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Header texts that could end the answer's header line early are refused.
bool CheckOptions(const Options& options, std::string* error) {
    auto bad = [error](const std::string& what) {
        if (error != nullptr)
            *error = what + " holds a line break or a zero byte";
        return false;
    };
    if (options.region && HoldsLineBreak(*options.region))
        return bad("the region");
    if (options.country && HoldsLineBreak(*options.country))
        return bad("the country");
    for (const auto& [name, value] : options.extraHeaders) {
        if (name.empty() || HoldsLineBreak(name) || name.find(':') != std::string::npos) {
            return bad("a header name");
        }
        if (HoldsLineBreak(value))
            return bad("the value of " + name);
    }
    if (options.status < 100 || options.status > 999) {
        if (error != nullptr)
            *error = "the status is not a three-digit number";
        return false;
    }
    return true;
}

void AppendEscaped(std::string& out, const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f || c == '\\' || c == '"') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
}

// The inode of the IPv4 connection 127.0.0.1:local <- 127.0.0.1:remote, from the kernel's
// table ("sl local rem st ... inode", addresses as hexadecimal "0100007F:PORT"); empty if none.
std::string AcceptedSocketInode(uint16_t localPort, int remotePort) {
    char local[32], remote[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", localPort);
    std::snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned>(remotePort));
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localAddress, remoteAddress, state, queues, timer, retransmits, uid,
            timeout, inode;
        if (!(fields >> slot >> localAddress >> remoteAddress >> state >> queues >> timer >>
              retransmits >> uid >> timeout >> inode)) {
            continue;
        }
        if (localAddress == local && remoteAddress == remote && inode != "0")
            return inode;
    }
    return {};
}

}  // namespace

std::string Request::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (EqualsIgnoringCase(key, name))
            return value;
    }
    return {};
}

size_t Request::HeaderCount(const std::string& name) const {
    size_t count = 0;
    for (const auto& entry : headers) {
        if (EqualsIgnoringCase(entry.first, name))
            ++count;
    }
    return count;
}

std::string FormatLogLine(const Request& request, const std::string& outcome) {
    std::string line;
    AppendEscaped(line, request.method);
    line += ' ';
    AppendEscaped(line, request.path);
    line += " -> ";
    AppendEscaped(line, outcome);
    line += " (user agent \"";
    AppendEscaped(line, request.Header("User-Agent"));
    line += "\", ";
    line += std::to_string(request.body.size());
    line += " body bytes)";
    return line;
}

Server::Server() = default;

Server::~Server() {
    Stop();
}

bool Server::Start(const Options& options, uint16_t port, std::string* error) {
    if (!CheckOptions(options, error))
        return false;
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
    http->Patch(".*", handler);
    http->Delete(".*", handler);
    http->Options(".*", handler);
    // A client that keeps its connection open must not hold Stop up for long.
    http->set_keep_alive_timeout(1);

    int bound = -1;
    if (port == 0) {
        bound = http->bind_to_any_port(kLoopback);
    } else if (http->bind_to_port(kLoopback, port)) {
        bound = port;
    }
    if (bound <= 0 || bound > 65535) {
        if (error != nullptr) {
            *error = std::string("cannot listen on ") + kLoopback + ":" + std::to_string(port);
        }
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
    if (!CheckOptions(options, nullptr))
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

void Server::DropConnection(const httplib::Request& request) const {
    // The library does not hand its sockets out. Find the accepted one by its two ends in the
    // kernel's connection table, then the descriptor by the socket's inode, reading only
    // /proc: descriptors of other threads (a client in the same process) are never touched.
    const std::string inode = AcceptedSocketInode(port_, request.remote_port);
    if (inode.empty())
        return;
    const std::string target = "socket:[" + inode + "]";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
        std::error_code failed;
        const std::filesystem::path link = std::filesystem::read_symlink(entry.path(), failed);
        if (failed || link.string() != target)
            continue;
        shutdown(std::atoi(entry.path().filename().c_str()), SHUT_RDWR);
        return;
    }
}

void Server::Handle(const httplib::Request& request, httplib::Response& response) {
    Request received;
    received.method = request.method;
    received.path = request.path;
    for (const auto& header : request.headers)
        received.headers.push_back(header);
    received.body = request.body;
    received.remoteAddress = request.remote_addr;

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
    if (options.closeConnection) {
        DropConnection(request);
        outcome = "closed without an answer";
    } else if (request.method == "GET" && request.path == "/geoip") {
        response.status = options.status;
        // Straight into the header map: the values were checked when the options were set, and
        // the library's own setter would drop the empty ones tests need.
        if (options.region)
            response.headers.emplace("X-Geoip-Region", *options.region);
        if (options.country)
            response.headers.emplace("X-Geoip-Country", *options.country);
        for (const auto& header : options.extraHeaders)
            response.headers.insert(header);
        outcome = std::to_string(options.status);
    } else {
        response.status = 404;
        outcome = "404";
    }

    if (logger)
        logger(FormatLogLine(received, outcome));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --inFlight_;
        lastActivity_ = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
}

}  // namespace GeoIpStub
