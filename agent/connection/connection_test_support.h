// Helpers of the agent connection tests: private temporary folders, environment variables
// restored at the end of a test, a local HTTP peer on 127.0.0.1 that records every request, a
// named-pipe peer with canned replies, and a fake download that plays the agent's probe reply.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/pipe/named_pipe.h"
#include "core/thread/thread.h"
#include "streaming/url/download_callback.h"

namespace conn_test {

// Every wait of these tests ends after this long at the latest.
inline constexpr int kBoundMs = 10000;

// A fresh 0700 folder under /tmp (short, so pipe paths stay below 103 characters), removed
// with everything in it at the end.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/ostv-conn-XXXXXX";
        if (char* made = mkdtemp(pattern)) {
            path_ = made;
        }
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets (or, with null, unsets) a variable and restores it at the end.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

inline void WriteFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void MakeFolder(const std::string& path) {
    std::filesystem::create_directories(path);
}

// ---- HTTP peer ------------------------------------------------------------------------------

struct SeenRequest {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;

    std::string Header(const std::string& name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
    bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

struct CannedReply {
    int status = 200;
    std::string body;
    std::string location;  // a Location header when not empty
};

// Serves 127.0.0.1 on a free port; every request on any path and method is recorded and
// answered by `reply` (which may look at the request).
class HttpPeer {
public:
    using Responder = std::function<CannedReply(const SeenRequest&)>;

    explicit HttpPeer(Responder responder = nullptr) : responder_(std::move(responder)) {
        server_.set_keep_alive_max_count(1);
        auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            SeenRequest seen{request.method, request.target, request.body, request.headers};
            CannedReply reply;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(seen);
                reply = responder_ ? responder_(seen) : fixed_;
            }
            response.status = reply.status;
            if (!reply.location.empty()) response.set_header("Location", reply.location);
            response.set_content(reply.body, "application/json");
        };
        const std::string any = ".*";
        server_.Get(any, handler);
        server_.Post(any, handler);
        server_.Put(any, handler);
        server_.Delete(any, handler);
        server_.Patch(any, handler);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int waited = 0; waited < kBoundMs && !server_.is_running(); ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~HttpPeer() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    int port() const { return port_; }
    void SetReply(CannedReply reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        fixed_ = std::move(reply);
    }
    std::vector<SeenRequest> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    httplib::Server server_;
    Responder responder_;
    std::mutex mutex_;
    CannedReply fixed_;                 // guarded by mutex_
    std::vector<SeenRequest> requests_;  // guarded by mutex_
    int port_ = -1;
    std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on (bound and closed again).
inline int ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// ---- named-pipe peer ------------------------------------------------------------------------

// The status and body as the agent frames a pipe reply.
inline std::string PipeReply(int32_t status, const std::string& body, bool nul = true) {
    std::string payload;
    const uint32_t raw = static_cast<uint32_t>(status);
    for (int shift = 0; shift < 32; shift += 8) {
        payload.push_back(static_cast<char>((raw >> shift) & 0xff));
    }
    payload += body;
    if (nul) payload.push_back('\0');
    return payload;
}

// Serves one pipe path on the core server loop; records every request message byte for byte
// and answers each with `reply`.
class PipePeer : public Corvalen::NamedPipe::Dispatcher {
public:
    PipePeer(std::string path, std::string reply) : path_(std::move(path)), reply_(std::move(reply)) {
        started_ = Corvalen::NamedPipe::CreateServerThread(this, &thread_);
        // The listener exists once the socket file does.
        for (int waited = 0; waited < kBoundMs && !std::filesystem::exists(path_); waited += 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~PipePeer() override {
        running_.store(false);
        if (thread_ != nullptr) {
            Corvalen::Thread::Wait(thread_);
            Corvalen::Thread::Release(thread_);
        }
    }
    PipePeer(const PipePeer&) = delete;
    PipePeer& operator=(const PipePeer&) = delete;

    bool started() const { return started_ && std::filesystem::exists(path_); }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

    void OnData(const uint8_t* buffer, uint32_t length, bool lastPiece) override {
        partial_.append(reinterpret_cast<const char*>(buffer), length);
        if (lastPiece) {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back(partial_);
            partial_.clear();
        }
    }
    void GetMessage(std::string& message) override { message = reply_; }
    bool IsRunning() override { return running_.load(); }
    std::string GetPipeName() override { return path_; }
    void OnError(const char*, const char*, int) override {}

private:
    std::string path_;
    std::string reply_;
    std::string partial_;  // server thread only
    std::atomic<bool> running_{true};
    bool started_ = false;
    Corvalen::Thread::ThreadRecord* thread_ = nullptr;
    std::mutex mutex_;
    std::vector<std::string> messages_;  // guarded by mutex_
};

// ---- fake probe download --------------------------------------------------------------------

// Plays Corvalen::URL::Download for a synchronous callback: `status` 0 means nothing answers.
inline bool PlayDownload(Corvalen::URL::DownloadCallback* callback, int32_t status,
                         const std::string& body) {
    bool ok = false;
    if (status == 0) {
        callback->OnComplete(Corvalen::URL::DOWNLOAD_NO_CONNECTION);
    } else {
        callback->SetStatusCode(status);
        if (status >= 200 && status <= 299) {
            callback->OnData(reinterpret_cast<const uint8_t*>(body.data()),
                             static_cast<int32_t>(body.size()));
            callback->OnComplete(Corvalen::URL::DOWNLOAD_OK);
            ok = true;
        } else {
            callback->OnComplete(Corvalen::URL::DOWNLOAD_FAILED);
        }
    }
    callback->Wait();
    return ok;
}

// A probe reply as the agent writes it: "key": value with one space.
inline std::string ProbeBody(const std::string& version, int pid, const std::string& token,
                             const std::string& session, const std::string& userId = "u-1") {
    return "{\n  \"version\": \"" + version + "\",\n  \"pid\": " + std::to_string(pid) +
           ",\n  \"user_id\": \"" + userId + "\",\n  \"authorization\": \"" + token +
           "\",\n  \"session\": \"" + session + "\"\n}";
}

}  // namespace conn_test
