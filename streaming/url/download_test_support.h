// Test support for the download tests: a local HTTP peer on 127.0.0.1 (port 0) that records
// every request, a port that refuses connections, and a callback that records every call.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/thread/thread.h"
#include "streaming/url/download.h"
#include "streaming/url/download_callback.h"

namespace Corvalen::URL::Testing {

// Upper limit for the waits below, so that a broken download makes a test fail instead of hang.
inline constexpr auto kBoundedWait = std::chrono::seconds(10);

// A copy of what the peer received, which stays valid after the handler returns. Record fills it
// by position, so the order of the fields matters.
struct SeenRequest {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;

    // A missing header and an empty one both give an empty string; HasHeader tells them apart.
    std::string Header(const std::string& name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
    bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

// Routes:
//   /echo             200 "echo-body" with Last-Modified; any method
//   /status/<n>       status n with body "status body"
//   /redirect         302 to /echo
//   /lower            200 with the header name "last-modified" in lower case
//   /chunks           200, chunked: "one", "two", "three"
//   /trickle          200, chunked: "t" eight times, 100 ms apart
//   /stall-head       no answer until Release (or the bounded wait)
//   /stall-body       200, chunk "partial", then nothing until Release
//   /cookie/set       200 with Set-Cookie "session=abc"
//   /cookie/get       200 with the request's Cookie header as body
class TestServer {
public:
    // Registers all routes before the listener starts, then returns once the server runs, so a
    // test can connect immediately.
    TestServer() {
        // One request per connection, so that stop() never waits on an idle kept-alive one.
        server_.set_keep_alive_max_count(1);
        auto echo = [this](const httplib::Request& request, httplib::Response& response) {
            Record(request);
            response.set_header("Last-Modified", "Sat, 01 Jan 2000 00:00:00 GMT");
            response.set_content("echo-body", "text/plain");
        };
        // httplib also passes HEAD requests to Get handlers, which is how the HEAD case reaches
        // this route and gets recorded.
        server_.Get("/echo", echo);
        server_.Post("/echo", echo);
        server_.Put("/echo", echo);
        server_.Delete("/echo", echo);
        server_.Get(R"(/status/(\d+))",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        Record(request);
                        // The first capture group is the status. The pattern admits digits only,
                        // so stoi finds a number.
                        response.status = std::stoi(request.matches[1]);
                        // HTTP allows no body with these two statuses.
                        if (response.status != 304 && response.status != 204) {
                            response.set_content("status body", "text/plain");
                        }
                    });
        server_.Get("/redirect",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        Record(request);
                        response.status = 302;
                        // Url is called when a request arrives, not at registration, because the
                        // port is still unknown while the routes are being set up.
                        response.set_header("Location", Url("/echo"));
                        // The redirect has a body of its own so that a test can notice if it leaks
                        // to the callback.
                        response.set_content("redirect body", "text/plain");
                    });
        server_.Get("/lower", [this](const httplib::Request& request, httplib::Response& response) {
            Record(request);
            response.set_header("last-modified", "lower");
            response.set_content("x", "text/plain");
        });
        server_.Get("/chunks",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        Record(request);
                        response.set_chunked_content_provider(
                            "text/plain", [this](size_t /*offset*/, httplib::DataSink& sink) {
                                for (const char* part : {"one", "two", "three"}) {
                                    sink.write(part, std::strlen(part));
                                    // Separate chunks on the wire: the client sees several OnData
                                    // calls.
                                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                    // After Release the remaining parts are skipped, which lets
                                    // the destructor finish sooner.
                                    if (IsReleased())
                                        break;
                                }
                                // Without done() httplib would call the provider again and the
                                // body would start over. Returning false would abort the
                                // connection instead of ending the body properly.
                                sink.done();
                                return true;
                            });
                    });
        server_.Get("/trickle",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        Record(request);
                        response.set_chunked_content_provider(
                            "text/plain", [this](size_t /*offset*/, httplib::DataSink& sink) {
                                // The eight pieces take about 800 ms in total. Checking the flag
                                // on each round limits the delay after Release to one 100 ms
                                // pause.
                                for (int i = 0; i < 8 && !IsReleased(); ++i) {
                                    sink.write("t", 1);
                                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                }
                                sink.done();
                                return true;
                            });
                    });
        server_.Get("/stall-head",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        Record(request);
                        // Nothing of the response is sent while the handler blocks, so the client
                        // waits without even a status line.
                        WaitForRelease();
                        response.set_content("late", "text/plain");
                    });
        server_.Get("/stall-body",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        Record(request);
                        // The provider runs after this handler has returned and is called more
                        // than once, so the flag lives on the heap and is shared with the lambda.
                        auto sent = std::make_shared<bool>(false);
                        response.set_chunked_content_provider(
                            "text/plain", [this, sent](size_t /*offset*/, httplib::DataSink& sink) {
                                if (!*sent) {
                                    *sent = true;
                                    sink.write("partial", 7);
                                    // True without done() asks for another call. That second call
                                    // finds the flag set and stalls, after the client already has
                                    // its 7 bytes.
                                    return true;
                                }
                                WaitForRelease();
                                sink.done();
                                return true;
                            });
                    });
        server_.Get("/cookie/set",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        Record(request);
                        // Path=/ makes the cookie valid for the whole host. Cookies are not bound
                        // to a port, so one set here can also reach the server of a later test in
                        // the same process.
                        response.set_header("Set-Cookie", "session=abc; Path=/");
                        response.set_content("set", "text/plain");
                    });
        server_.Get("/cookie/get",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        Record(request);
                        // Without a Cookie header the value is empty, and so is the body.
                        response.set_content(request.get_header_value("Cookie"), "text/plain");
                    });

        // Binding happens before the thread starts, so port_ is set once and can be read
        // afterwards without the lock.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + kBoundedWait;
        // Waits until the listener runs, so that a very short test does not call stop() ahead of
        // it. The loop gives up at the deadline and the constructor returns all the same.
        while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    ~TestServer() {
        // Must come first: a handler still stalled would keep the server from winding down, and
        // the join below would wait up to the full bound.
        Release();
        server_.stop();
        // Handlers use this object's members, so the thread has to end before those are destroyed.
        thread_.join();
    }

    int port() const { return port_; }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Returns a copy, because handlers on the server's threads may append while the caller reads.
    std::vector<SeenRequest> Requests() {
        std::lock_guard<std::mutex> hold(lock_);
        return requests_;
    }
    SeenRequest Last() {
        std::lock_guard<std::mutex> hold(lock_);
        // With no request yet this gives an empty record, whose blank method makes the comparison
        // fail instead of crash.
        return requests_.empty() ? SeenRequest{} : requests_.back();
    }

    // Lets the stalled handlers finish.
    void Release() {
        std::lock_guard<std::mutex> hold(lock_);
        // Nothing resets the flag, so handlers that reach their wait after this pass straight
        // through.
        released_ = true;
        changed_.notify_all();
    }

private:
    // Handlers call this before they fill in the response. A client that has its answer therefore
    // finds the request already in the list.
    void Record(const httplib::Request& request) {
        std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back({request.method, request.path, request.body, request.headers});
    }
    void WaitForRelease() {
        std::unique_lock<std::mutex> hold(lock_);
        // The predicate covers both a Release that came before the wait and spurious wake-ups.
        // After the bound the handler simply goes on and answers.
        changed_.wait_for(hold, kBoundedWait, [this] { return released_; });
    }
    bool IsReleased() {
        std::lock_guard<std::mutex> hold(lock_);
        return released_;
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = -1;
    // Guards released_ and requests_, which the test thread and the server's threads share.
    std::mutex lock_;
    std::condition_variable changed_;
    bool released_ = false;
    std::vector<SeenRequest> requests_;
};

// A port on 127.0.0.1 that is bound but not listening: connecting to it is refused.
class RefusingPort {
public:
    // The address is zeroed, so the port is 0 and the system picks a free one; getsockname then
    // reads back which. There is deliberately no listen call, as that would let connections
    // succeed.
    RefusingPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        // The address holds the port in network byte order.
        port_ = ntohs(address.sin_port);
    }
    // The socket stays open until here, which keeps the port taken so that no other process starts
    // listening on it during the test.
    ~RefusingPort() { close(fd_); }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Describes the request through its fields and records every call it receives, as texts like
// "status 200", "ok", "modified <text>", "length 9", "data 9", "complete 0", "wait".
class RecordingCallback : public DownloadCallback {
public:
    // The public fields are read by the getters without a lock, so a test sets them before it
    // calls Download. cancelNow is the exception.
    bool synchronous = true;
    bool wantsBody = true;
    uint32_t timeoutMs = 5000;
    std::optional<std::string> method;  // nullopt: the shared default rule
    std::optional<std::string> postData;
    std::optional<std::string> contentType;
    std::optional<std::string> ifModifiedSince;
    std::optional<std::string> authorization;
    bool defaultUserAgent = true;  // false: userAgent below (nullopt sends none)
    std::optional<std::string> userAgent;
    std::optional<HeaderMap> headers;
    ByteRange range;
    std::optional<std::pair<std::string, std::string>> cookie;
    bool disableCookies = false;
    int refuseDataAt = -1;       // OnData answers false at this chunk (0 = first)
    int cancelAfterChunks = -1;  // IsCancelled true once this many chunks arrived
    // Atomic because a test sets it while the request is being polled on another thread.
    std::atomic<bool> cancelNow{false};

    ~RecordingCallback() override {
        // A failed test may leave a request running: end it before this object goes.
        if (!synchronous && !Completed())
            ShutdownDownloadThread();
    }

    // The pointer refers to the string inside the field, so it holds as long as the field is not
    // changed.
    const char* GetIfModifiedSince() override { return Text(ifModifiedSince); }
    bool WantsBody() override { return wantsBody; }
    void OnLastModified(const char* text) override { Log(std::string("modified ") + text); }
    void OnContentLength(int32_t length) override { Log("length " + std::to_string(length)); }
    void OnResponseOK() override { Log("ok"); }
    void SetStatusCode(int32_t status) override { Log("status " + std::to_string(status)); }
    uint32_t GetTimeout() override { return timeoutMs; }
    ByteRange GetRange() override { return range; }
    const char* GetAuthorization() override { return Text(authorization); }
    const HeaderMap* GetHeaders() override { return headers ? &*headers : nullptr; }
    bool IsCancelled() override {
        std::lock_guard<std::mutex> hold(lock_);
        // Either trigger suffices. A cancelAfterChunks of 0 cancels at the first poll, and the
        // default -1 turns the count off.
        return cancelNow.load() || (cancelAfterChunks >= 0 && chunks_ >= cancelAfterChunks);
    }
    bool IsSynchronous() override { return synchronous; }
    // Need not block: a synchronous request has already had its OnComplete by then. Logging it
    // lets tests check that it comes last.
    void Wait() override { Log("wait"); }
    const char* GetPostData() override { return Text(postData); }
    const char* GetContentType() override { return Text(contentType); }
    const char* GetMethod() override {
        // The base version asks GetPostData and WantsBody through virtual calls, so it decides
        // from this object's fields.
        return method ? method->c_str() : DownloadCallback::GetMethod();
    }
    const char* GetUserAgent() override {
        return defaultUserAgent ? DownloadCallback::GetUserAgent() : Text(userAgent);
    }
    Cookie GetCookie() override {
        return cookie ? Cookie{cookie->first.c_str(), cookie->second.c_str()} : Cookie{};
    }
    bool DisableCookieHandling() override { return disableCookies; }
    bool OnData(const uint8_t* bytes, int32_t length) override {
        // One lock spans the record, the body and the count, so a reader on another thread sees a
        // chunk entirely or not at all.
        std::lock_guard<std::mutex> hold(lock_);
        calls_.push_back("data " + std::to_string(length));
        body_.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
        // Compared before the count goes up, so 0 refuses the first chunk and -1 matches none. A
        // refused chunk is still logged and added to the body.
        const bool accepted = chunks_ != refuseDataAt;
        ++chunks_;
        return accepted;
    }
    void OnComplete(DownloadResult result) override {
        std::lock_guard<std::mutex> hold(lock_);
        // The enum converts to its number, so DOWNLOAD_NOT_MODIFIED is logged as "complete 4".
        calls_.push_back("complete " + std::to_string(result));
        result_ = result;
        completionThread_ = Thread::GetThreadName(nullptr);
        // A count instead of a flag, so that a test can detect a second completion.
        ++completions_;
        changed_.notify_all();
    }

    bool WaitForCompletion() {
        std::unique_lock<std::mutex> hold(lock_);
        // False means that the bound passed without a completion. One that came before this call
        // is seen at once.
        return changed_.wait_for(hold, kBoundedWait, [this] { return completions_ > 0; });
    }
    // Waits until at least `count` body chunks arrived.
    bool WaitForChunks(int count) {
        const auto deadline = std::chrono::steady_clock::now() + kBoundedWait;
        // Polls because OnData does not notify changed_; OnComplete does. The inner block drops
        // the lock before the sleep, as OnData could not record a chunk otherwise.
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> hold(lock_);
                if (chunks_ >= count)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    bool Completed() {
        std::lock_guard<std::mutex> hold(lock_);
        return completions_ > 0;
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> hold(lock_);
        return calls_;
    }
    std::string Body() {
        std::lock_guard<std::mutex> hold(lock_);
        return body_;
    }
    int Result() {
        std::lock_guard<std::mutex> hold(lock_);
        // Stays -1, which no DownloadResult uses, until the first completion.
        return result_;
    }
    int Completions() {
        std::lock_guard<std::mutex> hold(lock_);
        return completions_;
    }
    std::string CompletionThread() {
        std::lock_guard<std::mutex> hold(lock_);
        return completionThread_;
    }

private:
    static const char* Text(const std::optional<std::string>& text) {
        // Keeps an unset field (null) apart from an empty one (""), a difference that the default
        // method rule and the empty authorization case depend on.
        return text ? text->c_str() : nullptr;
    }
    void Log(const std::string& call) {
        // The mutex is not recursive, so callers must not hold it already. OnData and OnComplete,
        // which do, append to calls_ themselves.
        std::lock_guard<std::mutex> hold(lock_);
        calls_.push_back(call);
    }

    // Guards the records below, which the download thread writes while the test thread reads them.
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
    std::string body_;
    // Counts the chunks so far, and so is also the index of the next one.
    int chunks_ = 0;
    int result_ = -1;
    int completions_ = 0;
    std::string completionThread_;
};

using Calls = std::vector<std::string>;

}  // namespace Corvalen::URL::Testing
