#include "agent/protocol/send_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/connection/agent_server.h"
#include "agent/connection/agent_transport.h"
#include "agent/json/getters.h"
#include "agent/manager/agent_manager_impl.h"
#include "agent/manager/manager_test_support.h"
#include "agent/manager/message_layer.h"
#include "agent/protocol/game_list_message.h"
#include "agent/protocol/simple_message.h"
#include "core/pipe/named_pipe.h"
#include "core/thread/thread.h"
#include "streaming/url/download_callback.h"

namespace Agent {
namespace {

using Testing::RecordingListener;

// Every wait of these tests ends after this long at the latest.
constexpr int kBoundMs = 10000;

// ---- a scripted agent: HTTP on 127.0.0.1 and the first named pipe ----------------------------

struct SeenRequest {
    std::string transport;  // "http" or "pipe"
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;

    std::string Header(const std::string& name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

struct PeerReply {
    // A constructor rather than an aggregate: g++ 12 warns of uninitialized members when tables
    // of partly braced aggregates are copied at -O2.
    PeerReply(int status = 200, std::string body = {}) : status(status), body(std::move(body)) {}
    int status;
    std::string body;
    bool drop = false;  // HTTP: close without answering
    bool hold = false;  // wait for ReleaseHeld before answering
};

class FakeAgent {
public:
    using Responder = std::function<PeerReply(const SeenRequest&)>;

    explicit FakeAgent(Responder responder) : responder_(std::move(responder)) {}
    ~FakeAgent() {
        stop_.store(true);
        ReleaseHeld();
        if (http_.joinable())
            http_.join();
        if (listener_ >= 0)
            close(listener_);
        if (pipe_)
            pipe_->Stop();
    }
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    // Listens for HTTP on a free port; returns it (0 on failure).
    uint16_t ServeHttp() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return 0;
        }
        http_ = std::thread([this] { HttpLoop(); });
        return ntohs(address.sin_port);
    }
    // Serves the named pipe at `path`; true once it listens.
    bool ServePipe(const std::string& path) {
        pipe_ = std::make_unique<PipeSide>(this, path);
        return pipe_->Started();
    }

    std::vector<SeenRequest> Requests() {
        std::lock_guard<std::mutex> hold(mutex_);
        return requests_;
    }
    bool WaitForRequests(size_t count) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::milliseconds(kBoundMs),
                                 [&] { return requests_.size() >= count; });
    }
    void ReleaseHeld() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    class PipeSide : public Corvalen::NamedPipe::Dispatcher {
    public:
        PipeSide(FakeAgent* owner, std::string path) : owner_(owner), path_(std::move(path)) {
            started_ = Corvalen::NamedPipe::CreateServerThread(this, &thread_);
            for (int waited = 0; waited < kBoundMs && !std::filesystem::exists(path_);
                 waited += 5) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        ~PipeSide() override { Stop(); }
        void Stop() {
            running_.store(false);
            if (thread_ != nullptr) {
                Corvalen::Thread::Wait(thread_);
                Corvalen::Thread::Release(thread_);
                thread_ = nullptr;
            }
        }
        bool Started() const { return started_ && std::filesystem::exists(path_); }

        void OnData(const uint8_t* buffer, uint32_t length, bool lastPiece) override {
            partial_.append(reinterpret_cast<const char*>(buffer), length);
            if (!lastPiece)
                return;
            // "method\0path\0" + "name:value\n"... + "\0" + body + "\0"
            SeenRequest seen;
            seen.transport = "pipe";
            std::vector<std::string> parts;
            size_t start = 0;
            for (int i = 0; i < 3; ++i) {
                const size_t end = partial_.find('\0', start);
                if (end == std::string::npos)
                    break;
                parts.push_back(partial_.substr(start, end - start));
                start = end + 1;
            }
            if (parts.size() == 3) {
                seen.method = parts[0];
                seen.path = parts[1];
                size_t line = 0;
                while (line < parts[2].size()) {
                    size_t next = parts[2].find('\n', line);
                    if (next == std::string::npos)
                        next = parts[2].size();
                    const std::string header = parts[2].substr(line, next - line);
                    const size_t colon = header.find(':');
                    if (colon != std::string::npos) {
                        seen.headers[header.substr(0, colon)] = header.substr(colon + 1);
                    }
                    line = next + 1;
                }
                if (start < partial_.size())
                    seen.body = partial_.substr(start, partial_.size() - start - 1);
            }
            partial_.clear();
            const PeerReply reply = owner_->Answer(seen);
            reply_.clear();
            const uint32_t status = static_cast<uint32_t>(reply.status);
            for (int shift = 0; shift < 32; shift += 8) {
                reply_.push_back(static_cast<char>((status >> shift) & 0xff));
            }
            reply_ += reply.body;
        }
        void GetMessage(std::string& message) override { message = reply_; }
        bool IsRunning() override { return running_.load(); }
        std::string GetPipeName() override { return path_; }
        void OnError(const char*, const char*, int) override {}

    private:
        FakeAgent* owner_;  // not owned
        std::string path_;
        std::string partial_;  // server thread only
        std::string reply_;    // server thread only
        std::atomic<bool> running_{true};
        bool started_ = false;
        Corvalen::Thread::ThreadRecord* thread_ = nullptr;
    };

    // Records the request and gives the reply (after the hold, when it asks for one).
    PeerReply Answer(const SeenRequest& seen) {
        const PeerReply reply = responder_(seen);
        {
            std::lock_guard<std::mutex> hold(mutex_);
            requests_.push_back(seen);
        }
        changed_.notify_all();
        if (reply.hold) {
            std::unique_lock<std::mutex> hold(mutex_);
            changed_.wait_for(hold, std::chrono::milliseconds(kBoundMs),
                              [&] { return released_ || stop_.load(); });
        }
        return reply;
    }

    void HttpLoop() {
        while (!stop_.load()) {
            pollfd ready{listener_, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0)
                continue;
            const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            ServeConnection(connection);
            close(connection);
        }
    }

    // Reads until `text` holds `count` bytes, or the peer closes, or the bound passes.
    bool ReadUntil(int connection, std::string* text, const std::function<bool()>& complete) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
        char buffer[4096];
        while (!complete()) {
            if (stop_.load() || std::chrono::steady_clock::now() > deadline)
                return false;
            pollfd ready{connection, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0)
                continue;
            const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0)
                return false;
            text->append(buffer, static_cast<size_t>(got));
        }
        return true;
    }

    static void SendAll(int connection, const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t sent =
                send(connection, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0)
                return;
            done += static_cast<size_t>(sent);
        }
    }

    void ServeConnection(int connection) {
        std::string text;
        if (!ReadUntil(connection, &text,
                       [&] { return text.find("\r\n\r\n") != std::string::npos; })) {
            return;
        }
        const size_t headEnd = text.find("\r\n\r\n");
        SeenRequest seen;
        seen.transport = "http";
        size_t lineEnd = text.find("\r\n");
        const std::string requestLine = text.substr(0, lineEnd);
        const size_t space = requestLine.find(' ');
        const size_t secondSpace = requestLine.find(' ', space + 1);
        seen.method = requestLine.substr(0, space);
        seen.path = requestLine.substr(space + 1, secondSpace - space - 1);
        size_t contentLength = 0;
        bool expectContinue = false;
        for (size_t line = lineEnd + 2; line < headEnd;) {
            size_t next = text.find("\r\n", line);
            const std::string header = text.substr(line, next - line);
            const size_t colon = header.find(':');
            if (colon != std::string::npos) {
                std::string value = header.substr(colon + 1);
                while (!value.empty() && value.front() == ' ')
                    value.erase(0, 1);
                const std::string name = header.substr(0, colon);
                seen.headers[name] = value;
                if (strcasecmp(name.c_str(), "Content-Length") == 0) {
                    contentLength = std::stoul(value);
                }
                if (strcasecmp(name.c_str(), "Expect") == 0)
                    expectContinue = true;
            }
            line = next + 2;
        }
        if (expectContinue)
            SendAll(connection, "HTTP/1.1 100 Continue\r\n\r\n");
        std::string body = text.substr(headEnd + 4);
        if (!ReadUntil(connection, &body, [&] { return body.size() >= contentLength; }))
            return;
        seen.body = body.substr(0, contentLength);
        const PeerReply reply = Answer(seen);
        if (reply.drop)
            return;
        SendAll(connection, "HTTP/1.1 " + std::to_string(reply.status) +
                                " Scripted\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(reply.body.size()) +
                                "\r\nConnection: close\r\n\r\n" + reply.body);
    }

    Responder responder_;
    std::atomic<bool> stop_{false};
    int listener_ = -1;
    std::thread http_;
    std::unique_ptr<PipeSide> pipe_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SeenRequest> requests_;  // guarded by mutex_
    bool released_ = false;              // guarded by mutex_
};

// A port on 127.0.0.1 that nothing listens on (bound and closed again).
uint16_t ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// Plays the probe's download synchronously: 200 with `body`, or nothing answering.
bool PlayProbe(Corvalen::URL::DownloadCallback* callback, bool up, const std::string& body) {
    if (up) {
        callback->SetStatusCode(200);
        callback->OnData(reinterpret_cast<const uint8_t*>(body.data()),
                         static_cast<int32_t>(body.size()));
        callback->OnComplete(Corvalen::URL::DOWNLOAD_OK);
    } else {
        callback->OnComplete(Corvalen::URL::DOWNLOAD_NO_CONNECTION);
    }
    callback->Wait();
    return up;
}

std::string ProbeBody(const std::string& token) {
    return "{\n  \"version\": \"1.0\",\n  \"pid\": 4711,\n  \"user_id\": \"u-1\",\n"
           "  \"authorization\": \"" +
           token + "\",\n  \"session\": \"agent-session\"\n}";
}

// ---- the message and the manager under test ----------------------------------------------------

// A message that records what the loop calls, as "Name(args)".
class ScriptedMessage : public Message {
public:
    ScriptedMessage(std::string method, std::string path, std::string body = "",
                    int32_t kind = kMessageKindNone)
        : method_(std::move(method)), path_(std::move(path)), body_(std::move(body)), kind_(kind) {}

    std::string GetPath() const override { return path_; }
    void PrepareRequest(AgentRequest* request) override {
        request->method = method_;
        request->path = path_;
        request->SetBody(body_);
    }
    void OnResponse(int64_t status, const ParsedData& reply) override {
        std::string names;
        for (const std::string& name : reply.names)
            names += (names.empty() ? "" : ",") + name;
        calls.push_back("OnResponse(" + std::to_string(status) + ",{" + names + "})");
        if (throwInResponse)
            throw std::runtime_error("handler failed");
        SetState(kind_ == kMessageKindNone ? MESSAGE_DONE : MESSAGE_EVENTS);
    }
    void OnErrorReply(AgentEvents& events, const ParsedData& reply) override {
        int code = 0;
        json::GetJsonInt(reply.object, "error", code);
        calls.push_back("OnErrorReply(" + std::to_string(code) + ")");
        if (onErrorReply)
            onErrorReply(events, reply);
    }
    int32_t GetKind() const override { return kind_; }
    void RaiseEvents(AgentEvents& /*events*/) override { calls.push_back("RaiseEvents()"); }
    void OnNotFound() override {
        calls.push_back("OnNotFound()");
        Message::OnNotFound();
    }
    bool ShouldRetry() override {
        calls.push_back("ShouldRetry()");
        return retriesLeft-- > 0;
    }
    bool Abort() override {
        calls.push_back("Abort()");
        Message::Abort();
        return abortRaisesEvents;
    }
    void OnFinished() override { calls.push_back("OnFinished()"); }

    std::vector<std::string> calls;
    int retriesLeft = 0;
    bool abortRaisesEvents = false;
    bool throwInResponse = false;
    std::function<void(AgentEvents&, const ParsedData&)> onErrorReply;

private:
    const std::string method_;
    const std::string path_;
    const std::string body_;
    const int32_t kind_;
};

// The manager, with its back-off waits recorded: each wait's length and the server's transport
// mode at that moment. `onWait` runs before the wait and `waitFor` gives how long to really wait
// (default: not at all, so the tests take no time); both run on the sending thread.
class RecordingManager : public AgentManagerImpl {
public:
    using AgentManagerImpl::AgentManagerImpl;

    bool WaitUnlessQuitting(uint32_t ms) override {
        size_t count = 0;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            waits_.push_back(ms);
            modes_.push_back(GetServer() ? GetServer()->GetTransportMode() : -1);
            count = waits_.size();
        }
        changed_.notify_all();
        if (onWait)
            onWait(count);
        return AgentManagerImpl::WaitUnlessQuitting(waitFor ? waitFor(count) : 0);
    }

    std::vector<uint32_t> Waits() {
        std::lock_guard<std::mutex> hold(mutex_);
        return waits_;
    }
    std::vector<int32_t> Modes() {
        std::lock_guard<std::mutex> hold(mutex_);
        return modes_;
    }
    bool WaitForWaits(size_t count) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::milliseconds(kBoundMs),
                                 [&] { return waits_.size() >= count; });
    }

    std::function<uint32_t(size_t count)> waitFor;  // set before the first send
    std::function<void(size_t count)> onWait;       // before each wait; set before the first send

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint32_t> waits_;
    std::vector<int32_t> modes_;
};

// The layer a started manager needs here: one-off and game-list messages through the loop.
class LoopLayer : public MessageLayer {
public:
    Scoped<BaseMessage> NewGameListMessage(AgentManagerImpl* /*manager*/) override {
        return MakeScoped<GameListMessage>(nullptr);
    }
    Scoped<BaseMessage> NewSimpleMessage(const std::string& path, const std::string& method,
                                         const std::string& body,
                                         std::function<void(int)> callback) override {
        return MakeScoped<SimpleMessage>(path, method, body, std::move(callback));
    }
    void SendMessageWithRetry(AgentManagerImpl* manager,
                              const Scoped<BaseMessage>& message) override {
        Agent::SendMessageWithRetry(manager,
                                    Scoped<Message>(dynamic_cast<Message*>(message.Get())));
    }
    Scoped<GameResource> NewGameResource(const std::string&, const Scoped<PolicyHandler>&,
                                         bool) override {
        return Scoped<GameResource>();
    }
    bool IsInstalled(const GameResource&) override { return false; }
};

// A program at T/bin/setup with an agent bundle beside it, whose port file names the fake
// agent's port; the probe is played (the agent "answers" while `up_`), and each probe hands out
// the token "t<n>".
class SendLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ostv-loop-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        std::filesystem::create_directories(root_ + "/bin/Apps/Ostravel/Agent/Agent.app");
        for (const char* folder :
             {"/bin", "/bin/Apps", "/bin/Apps/Ostravel", "/bin/Apps/Ostravel/Agent"}) {
            chmod((root_ + folder).c_str(), 0700);
        }
        std::ofstream(root_ + "/bin/setup") << "x";
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::string Bundle() const { return root_ + "/bin/Apps/Ostravel/Agent/Agent.app"; }
    std::string PipePath(uint16_t port) const {
        return Bundle() + "." + std::to_string(port) + ".pipe";
    }

    Scoped<AgentServer> MakeServer(uint16_t port, int32_t mode) {
        std::ofstream(root_ + "/bin/Apps/Ostravel/Agent/Agent.dat") << port << "\n";
        auto server =
            MakeScoped<AgentServer>(root_ + "/bin/setup", "enUS", "default", mode, "session");
        AgentCheckHooks hooks;
        hooks.milliseconds = [this] { return clock_.load(); };
        hooks.sleep = [this](uint32_t ms) { clock_ += ms; };
        hooks.download = [this](const char*, Corvalen::URL::DownloadCallback* callback) {
            const int probe = ++probes_;
            return PlayProbe(callback, up_.load(), ProbeBody("t" + std::to_string(probe)));
        };
        hooks.launch = [](const std::string&, const std::vector<std::string>&) { return true; };
        server->GetStatusCheck().SetHooksForTesting(hooks);
        server->SetRequestTimeouts(1000, 5000);
        return server;
    }

    std::string root_;
    std::atomic<uint64_t> clock_{0};
    std::atomic<bool> up_{true};
    std::atomic<int> probes_{0};
};

// ---- the tests -------------------------------------------------------------------------------

TEST_F(SendLoopTest, EachReplyReachesTheRightHandler) {
    struct Case {
        const char* name;
        PeerReply reply;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"2xx with an empty body is an empty object",
         {200, ""},
         {"OnResponse(200,{})", "OnFinished()"}},
        {"204 likewise", {204, ""}, {"OnResponse(204,{})", "OnFinished()"}},
        {"members in document order",
         {200, R"({"b": 1, "a": {"x": 2}})"},
         {"OnResponse(200,{b,a})", "OnFinished()"}},
        {"error 2100", {200, R"({"error": 2100})"}, {"OnErrorReply(2100)", "OnFinished()"}},
        {"error 1", {201, R"({"error": 1})"}, {"OnErrorReply(1)", "OnFinished()"}},
        {"error 2", {200, R"({"error": 2})"}, {"OnErrorReply(2)", "OnFinished()"}},
        {"error 3003", {200, R"({"error": 3003})"}, {"OnErrorReply(3003)", "OnFinished()"}},
        {"error 2100.9 truncates",
         {200, R"({"error": 2100.9})"},
         {"OnErrorReply(2100)", "OnFinished()"}},
        {"error 2099 is a response",
         {200, R"({"error": 2099})"},
         {"OnResponse(200,{error})", "OnFinished()"}},
        {"error 3004 is a response",
         {200, R"({"error": 3004})"},
         {"OnResponse(200,{error})", "OnFinished()"}},
        {"error 0 is a response",
         {200, R"({"error": 0})"},
         {"OnResponse(200,{error})", "OnFinished()"}},
        {"a string error is a response",
         {200, R"({"error": "2100"})"},
         {"OnResponse(200,{error})", "OnFinished()"}},
        {"503 finishes unhandled", {503, R"({"error": 2100})"}, {"OnFinished()"}},
        {"500 finishes unhandled", {500, ""}, {"OnFinished()"}},
        {"a body that is an array", {200, "[1]"}, {"OnFinished()"}},
        {"an object cut short", {200, R"({"a": )"}, {"OnFinished()"}},
        {"404 asks the message", {404, R"({"error": 2100})"}, {"OnNotFound()", "OnFinished()"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        probes_ = 0;
        FakeAgent agent([&](const SeenRequest&) { return c.reply; });
        const uint16_t port = agent.ServeHttp();
        ASSERT_NE(port, 0);
        RecordingManager manager(MakeServer(port, kTransportHttp));
        RecordingListener listener;
        manager.AddListener(&listener);
        auto message = MakeScoped<ScriptedMessage>("POST", "/thing", R"({"uid":"g"})");

        SendMessageWithRetry(&manager, message);

        EXPECT_EQ(message->calls, c.calls);
        EXPECT_EQ(message->GetState(), MESSAGE_DONE);
        const std::vector<SeenRequest> seen = agent.Requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "POST");
        EXPECT_EQ(seen[0].path, "/thing");
        EXPECT_EQ(seen[0].body, R"({"uid":"g"})");
        EXPECT_EQ(seen[0].Header("Authorization"), "t1");
        // The message reported its error itself; the loop added none.
        EXPECT_TRUE(listener.Calls().empty());
        EXPECT_TRUE(manager.Waits().empty());
    }
}

TEST_F(SendLoopTest, APathNotOnTheAgentIsNeverSent) {
    // The transports refuse these; resending them would never end.
    for (const char* path : {"", "game", "http://127.0.0.1:1120@elsewhere/x"}) {
        SCOPED_TRACE(path);
        probes_ = 0;
        FakeAgent agent([](const SeenRequest&) { return PeerReply{200, "{}"}; });
        RecordingManager manager(MakeServer(agent.ServeHttp(), kTransportHttpFirst));
        manager.onWait = [&](size_t) { manager.Stop(); };  // ends a resend loop should one start
        auto message = MakeScoped<ScriptedMessage>("DELETE", path);

        SendMessageWithRetry(&manager, message);

        EXPECT_EQ(message->calls, (std::vector<std::string>{"OnFinished()"}));
        EXPECT_TRUE(agent.Requests().empty());
        EXPECT_TRUE(manager.Waits().empty());
        EXPECT_EQ(probes_.load(), 0);  // not even a connection was made for it
    }
}

TEST_F(SendLoopTest, A401IsFollowedByAReconnectAndTheSameRequestWithTheNewToken) {
    FakeAgent agent([](const SeenRequest& seen) {
        return seen.Header("Authorization") == "t1" ? PeerReply{401, ""}
                                                    : PeerReply{200, R"({"ok": true})"};
    });
    const uint16_t port = agent.ServeHttp();
    RecordingManager manager(MakeServer(port, kTransportHttp));
    auto message = MakeScoped<ScriptedMessage>("POST", "/register", "{\"a\":1}");

    SendMessageWithRetry(&manager, message);

    EXPECT_EQ(message->calls, (std::vector<std::string>{"OnResponse(200,{ok})", "OnFinished()"}));
    const std::vector<SeenRequest> seen = agent.Requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const SeenRequest& request : seen) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/register");
        EXPECT_EQ(request.body, "{\"a\":1}");
    }
    EXPECT_EQ(seen[0].Header("Authorization"), "t1");
    EXPECT_EQ(seen[1].Header("Authorization"), "t2");
    EXPECT_EQ(probes_.load(), 2);
}

TEST_F(SendLoopTest, RejectedRequestsAreSentAgainWhileTheMessageAllows) {
    struct Case {
        const char* name;
        std::vector<int> statuses;  // the agent's answers in turn
        int retries;                // how often the message allows a resend
        size_t requests;
        std::vector<std::string> calls;
        bool rejectedError;
    };
    const std::vector<Case> cases = {
        {"two 400s: one resend, then 2300",
         {400, 400},
         1,
         2,
         {"ShouldRetry()", "ShouldRetry()", "OnFinished()"},
         true},
        {"two 405s likewise",
         {405, 405},
         1,
         2,
         {"ShouldRetry()", "ShouldRetry()", "OnFinished()"},
         true},
        {"no resend allowed", {400}, 0, 1, {"ShouldRetry()", "OnFinished()"}, true},
        {"a resend that succeeds",
         {400, 200},
         1,
         2,
         {"ShouldRetry()", "OnResponse(200,{})", "OnFinished()"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<size_t> turn{0};
        FakeAgent agent([&](const SeenRequest&) {
            const size_t n = turn++;
            return PeerReply{c.statuses[std::min(n, c.statuses.size() - 1)], ""};
        });
        RecordingManager manager(MakeServer(agent.ServeHttp(), kTransportHttp));
        RecordingListener listener;
        manager.AddListener(&listener);
        auto message = MakeScoped<ScriptedMessage>("GET", "/version");
        message->retriesLeft = c.retries;

        SendMessageWithRetry(&manager, message);

        EXPECT_EQ(agent.Requests().size(), c.requests);
        EXPECT_EQ(message->calls, c.calls);
        if (c.rejectedError) {
            EXPECT_EQ(listener.Calls(), (std::vector<std::string>{"OnError(agent,2300)"}));
            ASSERT_EQ(listener.Errors().size(), 1u);
            EXPECT_TRUE(listener.Errors()[0].details.empty());
            EXPECT_TRUE(listener.Errors()[0].flag);
        } else {
            EXPECT_TRUE(listener.Calls().empty());
        }
    }
}

TEST_F(SendLoopTest, HttpFailingThenThePipeDeliversAndTheModeStays) {
    const uint16_t port = ClosedPort();
    FakeAgent agent([](const SeenRequest&) { return PeerReply{200, R"({"over": "pipe"})"}; });
    ASSERT_TRUE(agent.ServePipe(PipePath(port)));
    RecordingManager manager(MakeServer(port, kTransportHttpFirst));
    auto message = MakeScoped<ScriptedMessage>("POST", "/agent", "{}");

    SendMessageWithRetry(&manager, message);

    EXPECT_EQ(message->calls, (std::vector<std::string>{"OnResponse(200,{over})", "OnFinished()"}));
    const std::vector<SeenRequest> seen = agent.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].transport, "pipe");
    EXPECT_EQ(seen[0].Header("Authorization"), "t1");
    EXPECT_EQ(manager.GetServer()->GetTransportMode(), kTransportHttpFirst);
    EXPECT_TRUE(manager.Waits().empty());
    EXPECT_EQ(probes_.load(), 1);
}

TEST_F(SendLoopTest, BothTransportsFailingAlternateWithAGrowingWait) {
    // Nothing serves the port or the pipes, but the agent answers every probe.
    RecordingManager manager(MakeServer(ClosedPort(), kTransportHttpFirst));
    RecordingListener listener;
    manager.AddListener(&listener);
    manager.onWait = [&](size_t count) {
        if (count == 9)
            manager.Stop();  // from the sending thread, as a listener could
    };
    auto message = MakeScoped<ScriptedMessage>("GET", "/game");

    SendMessageWithRetry(&manager, message);

    EXPECT_EQ(manager.Waits(),
              (std::vector<uint32_t>{50, 100, 200, 400, 800, 1600, 2000, 2000, 2000}));
    // HTTP and the pipe first, then the pipe alone, HTTP alone, ... (the mode after each toggle).
    EXPECT_EQ(manager.Modes(), (std::vector<int32_t>{1, 0, 1, 0, 1, 0, 1, 0, 1}));
    // A reconnect (probe) before every resend; none once the manager stopped.
    EXPECT_EQ(probes_.load(), 1 + 8);
    EXPECT_TRUE(message->calls.empty());  // no handler, no OnFinished
    EXPECT_TRUE(listener.Calls().empty());
}

TEST_F(SendLoopTest, TheWaitStartsAgainAfterADeliveredReply) {
    std::atomic<bool> dropping{true};
    FakeAgent agent([&](const SeenRequest&) {
        PeerReply reply{200, ""};
        reply.drop = dropping.load();
        return reply;
    });
    RecordingManager manager(MakeServer(agent.ServeHttp(), kTransportHttp));
    manager.onWait = [&](size_t count) {
        // Each message fails over HTTP, then over the pipe that nothing serves; then HTTP works.
        if (count == 2 || count == 4)
            dropping = false;
    };

    auto first = MakeScoped<ScriptedMessage>("GET", "/first");
    SendMessageWithRetry(&manager, first);
    dropping = true;
    auto second = MakeScoped<ScriptedMessage>("GET", "/second");
    SendMessageWithRetry(&manager, second);

    EXPECT_EQ(first->calls, (std::vector<std::string>{"OnResponse(200,{})", "OnFinished()"}));
    EXPECT_EQ(second->calls, (std::vector<std::string>{"OnResponse(200,{})", "OnFinished()"}));
    // Without the reset after the first delivered reply the second message would wait 200, 400.
    EXPECT_EQ(manager.Waits(), (std::vector<uint32_t>{50, 100, 50, 100}));
}

TEST_F(SendLoopTest, BackoffSequence) {
    const std::vector<std::pair<uint32_t, uint32_t>> steps = {
        {0, 50}, {50, 100}, {100, 200}, {800, 1600}, {1000, 2000}, {1600, 2000}, {2000, 2000},
    };
    for (const auto& [previous, next] : steps) {
        SCOPED_TRACE(previous);
        EXPECT_EQ(NextSendBackoffMs(previous), next);
    }
}

TEST_F(SendLoopTest, StopEndsAFailingLoopWaitingOnThePolicyThreadAtOnce) {
    LoopLayer layer;
    RecordingManager manager(MakeServer(ClosedPort(), kTransportHttpFirst), &layer);
    // A few short waits, then one longer than any bound here: only Stop can end it.
    manager.waitFor = [](size_t count) { return count < 4 ? 0u : 600000u; };
    manager.Start();  // the queued opt-in is the first send, and it fails on and on
    ASSERT_TRUE(manager.WaitForWaits(4));

    auto stopped = std::async(std::launch::async, [&] { manager.Stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
    EXPECT_EQ(manager.Waits(), (std::vector<uint32_t>{50, 100, 200, 400}));
    EXPECT_FALSE(manager.IsOptedIn());
}

TEST_F(SendLoopTest, StopDuringASendEndsItAfterTheStepWithoutFinishing) {
    FakeAgent agent([](const SeenRequest& seen) {
        PeerReply reply{200, "{}"};
        reply.hold = seen.method == "POST" && seen.path == "/agent";
        return reply;
    });
    LoopLayer layer;
    RecordingManager manager(MakeServer(agent.ServeHttp(), kTransportHttp), &layer);
    manager.Start();
    ASSERT_TRUE(agent.WaitForRequests(1));  // the opt-in, held by the agent

    auto stopped = std::async(std::launch::async, [&] { manager.Stop(); });
    for (int waited = 0; waited < kBoundMs && !manager.IsQuitting(); ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    agent.ReleaseHeld();
    ASSERT_EQ(stopped.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);

    // The reply came, but the message was not finished: its callback would have opted in.
    EXPECT_FALSE(manager.IsOptedIn());
    std::vector<std::string> seen;
    for (const SeenRequest& request : agent.Requests())
        seen.push_back(request.method + " " + request.path);
    EXPECT_EQ(seen, (std::vector<std::string>{"POST /agent", "DELETE /agent"}));
}

TEST_F(SendLoopTest, AnUnreachableAgentReportsTheLaunchErrorAndAborts) {
    for (bool raise : {false, true}) {
        SCOPED_TRACE(raise);
        up_ = false;
        RecordingManager manager(MakeServer(ClosedPort(), kTransportHttp));
        RecordingListener listener;
        manager.AddListener(&listener);
        auto message = MakeScoped<ScriptedMessage>("GET", "/game");
        message->abortRaisesEvents = raise;

        SendMessageWithRetry(&manager, message);

        std::vector<std::string> calls = {"Abort()"};
        if (raise)
            calls.push_back("RaiseEvents()");
        EXPECT_EQ(message->calls, calls);
        EXPECT_EQ(listener.Calls(), (std::vector<std::string>{"OnError(agent,2)"}));
        ASSERT_EQ(listener.Errors().size(), 1u);
        EXPECT_EQ(listener.Errors()[0].details.at("filename"), Bundle());
        EXPECT_TRUE(listener.Errors()[0].flag);
    }
}

TEST_F(SendLoopTest, AnExceptionFromAHandlerEndsTheMessageAndIsNotThrown) {
    FakeAgent agent([](const SeenRequest&) { return PeerReply{200, "{}"}; });
    RecordingManager manager(MakeServer(agent.ServeHttp(), kTransportHttp));
    auto message = MakeScoped<ScriptedMessage>("GET", "/game");
    message->throwInResponse = true;

    EXPECT_NO_THROW(SendMessageWithRetry(&manager, message));

    EXPECT_EQ(message->calls, (std::vector<std::string>{"OnResponse(200,{})"}));
    EXPECT_EQ(message->GetState(), MESSAGE_DONE);
}

TEST_F(SendLoopTest, TheEventsStepRaisesByKind) {
    FakeAgent agent([](const SeenRequest&) {
        return PeerReply{200, R"({"client": {"link": "/game/client"}, "g1": {"link": "/l/g1"},
                                  "g2": {"nolink": 1}, "quarnvale": {"link": "/l/q"}})"};
    });
    RecordingManager manager(MakeServer(agent.ServeHttp(), kTransportHttp));
    RecordingListener listener;
    manager.AddListener(&listener);

    std::vector<std::pair<std::string, std::string>> links;
    auto list = MakeScoped<GameListMessage>(
        [&](const std::string& uid, const std::string& link) { links.emplace_back(uid, link); });
    SendMessageWithRetry(&manager, list);
    EXPECT_EQ(links, (std::vector<std::pair<std::string, std::string>>{{"g1", "/l/g1"},
                                                                       {"quarnvale", "/l/q"}}));
    EXPECT_EQ(listener.Calls(), (std::vector<std::string>{"OnGameList(g1,quarnvale)"}));

    auto events = MakeScoped<ScriptedMessage>("GET", "/x", "", kMessageKindEvents);
    SendMessageWithRetry(&manager, events);
    EXPECT_EQ(events->calls, (std::vector<std::string>{"OnResponse(200,{client,g1,g2,quarnvale})",
                                                       "RaiseEvents()", "OnFinished()"}));
}

TEST_F(SendLoopTest, ASendFromWithinASendKeepsTheOuterReply) {
    FakeAgent agent([](const SeenRequest& seen) {
        return seen.path == "/outer" ? PeerReply{200, R"({"error": 2200, "marker": "outer"})"}
                                     : PeerReply{200, R"({"marker": "inner"})"};
    });
    RecordingManager manager(MakeServer(agent.ServeHttp(), kTransportHttp));
    auto outer = MakeScoped<ScriptedMessage>("GET", "/outer");
    auto inner = MakeScoped<ScriptedMessage>("GET", "/inner");
    std::string marker;
    outer->onErrorReply = [&](AgentEvents&, const ParsedData& reply) {
        // A listener of the error asks the agent something on the same thread.
        SendMessageWithRetry(&manager, inner);
        json::GetJsonString(reply.object, "marker", marker);
    };

    SendMessageWithRetry(&manager, outer);

    EXPECT_EQ(inner->calls, (std::vector<std::string>{"OnResponse(200,{marker})", "OnFinished()"}));
    EXPECT_EQ(marker, "outer");
    EXPECT_EQ(outer->calls, (std::vector<std::string>{"OnErrorReply(2200)", "OnFinished()"}));
}

TEST_F(SendLoopTest, BetaOptInIsSentUntilTheAgentAcceptsIt) {
    std::atomic<bool> accept{false};
    FakeAgent agent([&](const SeenRequest&) {
        return accept.load() ? PeerReply{200, "{}"} : PeerReply{200, R"({"error": 2400})"};
    });
    LoopLayer layer;
    // Made on this thread (it has a core record), so the constructor's opt-in is queued and,
    // without Start, never sent.
    RecordingManager manager(MakeServer(agent.ServeHttp(), kTransportHttp), &layer);
    // A thread without a core record runs the command at once.
    auto optIn = [&] { std::thread([&] { manager.SetBetaOptIn(true); }).join(); };

    optIn();  // refused: not opted in
    EXPECT_FALSE(manager.IsOptedIn());
    accept = true;
    optIn();  // accepted
    EXPECT_TRUE(manager.IsOptedIn());
    optIn();  // nothing more is sent

    const std::vector<SeenRequest> seen = agent.Requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const SeenRequest& request : seen) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/agent");
        EXPECT_EQ(request.body, "{\n\t\"opt_in_feedback\" : true\n}");
    }
}

TEST_F(SendLoopTest, WaitUnlessQuittingEndsAtOnceOnStop) {
    AgentManagerImpl manager{Scoped<AgentServer>()};
    EXPECT_FALSE(manager.WaitUnlessQuitting(0));
    auto waited =
        std::async(std::launch::async, [&] { return manager.WaitUnlessQuitting(600000); });
    manager.Stop();
    ASSERT_EQ(waited.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
    EXPECT_TRUE(waited.get());
    EXPECT_TRUE(manager.WaitUnlessQuitting(600000));  // quitting: no wait at all
}

}  // namespace
}  // namespace Agent
