#include "agent/protocol/send_loop.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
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
#include "agent/manager/message_layer.h"
#include "agent/protocol/game_list_message.h"
#include "agent/protocol/simple_message.h"
#include "agent/testing/event_recorder.h"
#include "agent/testing/loopback_peer.h"
#include "agent/testing/probe_reply.h"
#include "agent/testing/wait_until.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace Agent {
namespace {

using Testing::ClosedPort;
using Testing::EventRecorder;
using Testing::LoopbackPeer;
using Testing::PeerReply;
using Testing::PeerRequest;

// Every wait of these tests ends after this long at the latest.
constexpr int kBoundMs = 10000;

std::string ProbeBody(const std::string& token) {
    return Testing::ProbeBody("1.0", 4711, token, "agent-session");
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
    bool ReportsUnusableAgent() const override { return reports; }
    void OnFinished() override { calls.push_back("OnFinished()"); }

    std::vector<std::string> calls;
    int retriesLeft = 0;
    bool abortRaisesEvents = false;
    bool reports = true;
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
        ASSERT_TRUE(root_.ok());
        ASSERT_TRUE(ostv::testing::MakeFolders(Bundle()));
        // The pipe folder check wants folders only their owner may write to.
        for (const char* folder :
             {"bin", "bin/Apps", "bin/Apps/Ostravel", "bin/Apps/Ostravel/Agent"})
            chmod(root_.File(folder).c_str(), 0700);
        ASSERT_TRUE(ostv::testing::WriteFile(root_.File("bin/setup"), "x"));
    }

    std::string Bundle() const { return root_.File("bin/Apps/Ostravel/Agent/Agent.app"); }
    std::string PipePath(uint16_t port) const {
        return Bundle() + "." + std::to_string(port) + ".pipe";
    }

    Scoped<AgentServer> MakeServer(uint16_t port, int32_t mode) {
        EXPECT_TRUE(ostv::testing::WriteFile(root_.File("bin/Apps/Ostravel/Agent/Agent.dat"),
                                             std::to_string(port) + "\n"));
        auto server =
            MakeScoped<AgentServer>(root_.File("bin/setup"), "enUS", "default", mode, "session");
        AgentCheckHooks hooks;
        hooks.milliseconds = [this] { return clock_.load(); };
        hooks.sleep = [this](uint32_t ms) { clock_ += ms; };
        hooks.download = [this](const char*, Corvalen::URL::DownloadCallback* callback) {
            const int probe = ++probes_;
            return Testing::PlayDownload(callback, up_.load() ? 200 : 0,
                                         ProbeBody("t" + std::to_string(probe)));
        };
        hooks.launch = [](const std::string&, const std::vector<std::string>&) { return true; };
        server->GetStatusCheck().SetHooksForTesting(hooks);
        server->SetRequestTimeouts(1000, 5000);
        return server;
    }

    ostv::testing::TempFolder root_{"ostv-loop"};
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
        {"404 asks the message", {404, R"({"error": 2100})"}, {"OnNotFound()", "OnFinished()"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        probes_ = 0;
        LoopbackPeer agent([&](const PeerRequest&) { return c.reply; });
        const uint16_t port = agent.ServeHttp();
        ASSERT_NE(port, 0);
        RecordingManager manager(MakeServer(port, kTransportHttp));
        EventRecorder listener;
        manager.AddListener(&listener);
        auto message = MakeScoped<ScriptedMessage>("POST", "/thing", R"({"uid":"g"})");

        SendMessageWithRetry(&manager, message);

        EXPECT_EQ(message->calls, c.calls);
        EXPECT_EQ(message->GetState(), MESSAGE_DONE);
        const std::vector<PeerRequest> seen = agent.Requests();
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

TEST_F(SendLoopTest, RepliesOfNoUseAreAskedAgainThenTheAgentCountsAsUnreachable) {
    struct Case {
        const char* name;
        PeerReply reply;
        bool reports;  // the message ReportsUnusableAgent
        std::vector<std::string> calls;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"503 with an agent error: the last one is the agent's report",
         {503, R"({"error": 2100})"},
         true,
         {"OnErrorReply(2100)", "OnFinished()"},
         {}},
        {"500", {500, ""}, true, {"Abort()"}, {"OnError(agent,2)"}},
        {"302", {302, ""}, true, {"Abort()"}, {"OnError(agent,2)"}},
        {"a body that is an array", {200, "[1]"}, true, {"Abort()"}, {"OnError(agent,2)"}},
        {"an object cut short", {200, R"({"a": )"}, true, {"Abort()"}, {"OnError(agent,2)"}},
        {"a message with an outcome of its own just fails", {500, ""}, false, {"OnFinished()"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        probes_ = 0;
        LoopbackPeer agent([&](const PeerRequest&) { return c.reply; });
        RecordingManager manager(MakeServer(agent.ServeHttp(), kTransportHttp));
        EventRecorder listener;
        manager.AddListener(&listener);
        auto message = MakeScoped<ScriptedMessage>("GET", "/game/x");
        message->reports = c.reports;

        SendMessageWithRetry(&manager, message);

        EXPECT_EQ(message->calls, c.calls);
        EXPECT_EQ(listener.Calls(), c.events);
        EXPECT_EQ(agent.Requests().size(), kMaxFailedSendAttempts);
        // The send loop's back-off between the attempts; the agent answered, so no reconnect.
        EXPECT_EQ(manager.Waits(), (std::vector<uint32_t>{50, 100, 200}));
        EXPECT_EQ(probes_.load(), 1);
    }
}

TEST_F(SendLoopTest, AReplyOfNoUseFollowedByAGoodOneIsHandledAsUsual) {
    // The agent is busy once (503, as in its "unavailable" answer), then takes the request.
    std::atomic<int> replies{0};
    LoopbackPeer agent([&](const PeerRequest&) {
        return ++replies == 1 ? PeerReply{503, "{}"} : PeerReply{200, R"({"ok": 1})"};
    });
    RecordingManager manager(MakeServer(agent.ServeHttp(), kTransportHttp));
    EventRecorder listener;
    manager.AddListener(&listener);
    auto message = MakeScoped<ScriptedMessage>("POST", "/register", R"({"uid":"g"})");

    SendMessageWithRetry(&manager, message);

    EXPECT_EQ(message->calls, (std::vector<std::string>{"OnResponse(200,{ok})", "OnFinished()"}));
    EXPECT_EQ(agent.Requests().size(), 2u);
    EXPECT_EQ(agent.Requests()[1].body, R"({"uid":"g"})");
    EXPECT_EQ(manager.Waits(), (std::vector<uint32_t>{50}));
    EXPECT_TRUE(listener.Calls().empty());
}

TEST_F(SendLoopTest, APathNotOnTheAgentIsNeverSent) {
    // The transports refuse these; resending them would never end.
    for (const char* path : {"", "game", "http://127.0.0.1:1120@elsewhere/x"}) {
        SCOPED_TRACE(path);
        probes_ = 0;
        LoopbackPeer agent([](const PeerRequest&) { return PeerReply{200, "{}"}; });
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
    LoopbackPeer agent([](const PeerRequest& seen) {
        return seen.Header("Authorization") == "t1" ? PeerReply{401, ""}
                                                    : PeerReply{200, R"({"ok": true})"};
    });
    const uint16_t port = agent.ServeHttp();
    RecordingManager manager(MakeServer(port, kTransportHttp));
    auto message = MakeScoped<ScriptedMessage>("POST", "/register", "{\"a\":1}");

    SendMessageWithRetry(&manager, message);

    EXPECT_EQ(message->calls, (std::vector<std::string>{"OnResponse(200,{ok})", "OnFinished()"}));
    const std::vector<PeerRequest> seen = agent.Requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const PeerRequest& request : seen) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/register");
        EXPECT_EQ(request.body, "{\"a\":1}");
    }
    EXPECT_EQ(seen[0].Header("Authorization"), "t1");
    EXPECT_EQ(seen[1].Header("Authorization"), "t2");
    EXPECT_EQ(probes_.load(), 2);
    EXPECT_EQ(manager.Waits(), std::vector<uint32_t>{50});  // the back-off of a failed send
}

TEST_F(SendLoopTest, AnAgentThatRefusesEveryTokenIsAskedAgainAfterAGrowingWait) {
    std::atomic<bool> refusing{true};
    std::atomic<int> requests{0};
    LoopbackPeer agent([&](const PeerRequest&) {
        // Past a hundred requests it gives in, so that a client that never waits still ends.
        return refusing.load() && ++requests <= 100 ? PeerReply{401, ""} : PeerReply{200, "{}"};
    });
    RecordingManager manager(MakeServer(agent.ServeHttp(), kTransportHttp));
    auto send = [&](const char* path) {
        auto message = MakeScoped<ScriptedMessage>("GET", path);
        SendMessageWithRetry(&manager, message);
        return message->calls;
    };

    // Each refused send: the request and three resends, each after a reconnect (a new token)
    // and a wait that keeps growing from one send to the next; then the send fails.
    const std::vector<std::string> failed = {"OnFinished()"};
    EXPECT_EQ(send("/first"), failed);
    EXPECT_EQ(send("/second"), failed);
    EXPECT_EQ(manager.Waits(), (std::vector<uint32_t>{50, 100, 200, 400, 800, 1600, 2000, 2000}));
    const std::vector<PeerRequest> seen = agent.Requests();
    ASSERT_EQ(seen.size(), 8u);
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].path, i < 4 ? "/first" : "/second");
        EXPECT_EQ(seen[i].Header("Authorization"), "t" + std::to_string(i + 1));
    }

    // Only another reply starts the waits again.
    refusing = false;
    EXPECT_EQ(send("/third"), (std::vector<std::string>{"OnResponse(200,{})", "OnFinished()"}));
    refusing = true;
    EXPECT_EQ(send("/fourth"), failed);
    const std::vector<uint32_t> waits = manager.Waits();
    EXPECT_EQ(std::vector<uint32_t>(waits.begin() + 8, waits.end()),
              (std::vector<uint32_t>{50, 100, 200, 400}));
}

TEST_F(SendLoopTest, RequestsBehindOneTheAgentRefusesStillGoOut) {
    std::atomic<int> requests{0};
    LoopbackPeer agent([&](const PeerRequest&) {
        // Past a hundred requests it gives in, so that a client that never waits still ends.
        return ++requests <= 100 ? PeerReply{401, ""} : PeerReply{200, "{}"};
    });
    LoopLayer layer;
    RecordingManager manager(MakeServer(agent.ServeHttp(), kTransportHttp), &layer);
    // Real waits, a twentieth of the back-off, so that the gaps between requests can be seen.
    manager.waitFor = [&manager](size_t count) { return manager.Waits()[count - 1] / 20; };
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<int> results;
    // Queued behind the constructor's opt-in; the game list goes out after both.
    manager.SendLocalRequest("/local", "", [&](int result) {
        {
            std::lock_guard<std::mutex> hold(mutex);
            results.push_back(result);
        }
        answered.notify_all();
    });
    manager.Start();
    {
        std::unique_lock<std::mutex> hold(mutex);
        ASSERT_TRUE(answered.wait_for(hold, std::chrono::milliseconds(kBoundMs),
                                      [&] { return !results.empty(); }))
            << agent.Requests().size() << " requests and no answer";
        EXPECT_EQ(results, std::vector<int>{kSimpleMessageNoReply});
    }
    ASSERT_TRUE(agent.WaitForRequests(12));
    manager.Stop();

    // Four tries of each, one after the other; none sooner than its wait allows.
    const std::vector<PeerRequest> seen = agent.Requests();
    std::vector<std::string> paths;
    for (const PeerRequest& request : seen)
        paths.push_back(request.method + " " + request.path);
    const std::vector<std::string> expected = {
        "POST /agent", "POST /agent", "POST /agent",  "POST /agent", "GET /local",
        "GET /local",  "GET /local",  "GET /local",   "GET /game",   "GET /game",
        "GET /game",   "GET /game",   "DELETE /agent"};
    EXPECT_EQ(paths, expected);
    const std::vector<uint32_t> waits = manager.Waits();
    ASSERT_GE(waits.size(), 11u);
    for (size_t i = 1; i + 1 < seen.size() && i <= waits.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(seen[i].at - seen[i - 1].at, std::chrono::milliseconds(waits[i - 1] / 20));
    }
    EXPECT_FALSE(manager.IsOptedIn());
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
        LoopbackPeer agent([&](const PeerRequest&) {
            const size_t n = turn++;
            return PeerReply{c.statuses[std::min(n, c.statuses.size() - 1)], ""};
        });
        RecordingManager manager(MakeServer(agent.ServeHttp(), kTransportHttp));
        EventRecorder listener;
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
    LoopbackPeer agent([](const PeerRequest&) { return PeerReply{200, R"({"over": "pipe"})"}; });
    ASSERT_TRUE(agent.ServePipe(PipePath(port)));
    RecordingManager manager(MakeServer(port, kTransportHttpFirst));
    auto message = MakeScoped<ScriptedMessage>("POST", "/agent", "{}");

    SendMessageWithRetry(&manager, message);

    EXPECT_EQ(message->calls, (std::vector<std::string>{"OnResponse(200,{over})", "OnFinished()"}));
    const std::vector<PeerRequest> seen = agent.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].transport, "pipe");
    EXPECT_EQ(seen[0].Header("Authorization"), "t1");
    EXPECT_EQ(manager.GetServer()->GetTransportMode(), kTransportHttpFirst);
    EXPECT_TRUE(manager.Waits().empty());
    EXPECT_EQ(probes_.load(), 1);
}

TEST_F(SendLoopTest, BothTransportsFailingAlternateWithAGrowingWaitUntilTheAgentCountsAsGone) {
    // Nothing serves the port or the pipes, but the agent answers every probe.
    RecordingManager manager(MakeServer(ClosedPort(), kTransportHttpFirst));
    EventRecorder listener;
    manager.AddListener(&listener);
    auto message = MakeScoped<ScriptedMessage>("GET", "/game");

    SendMessageWithRetry(&manager, message);

    EXPECT_EQ(manager.Waits(), (std::vector<uint32_t>{50, 100, 200}));
    // HTTP and the pipe first, then the pipe alone, HTTP alone, ... (the mode after each toggle).
    EXPECT_EQ(manager.Modes(), (std::vector<int32_t>{1, 0, 1}));
    // A reconnect (probe) before every resend.
    EXPECT_EQ(probes_.load(), 1 + 3);
    EXPECT_EQ(message->calls, (std::vector<std::string>{"Abort()"}));
    EXPECT_EQ(listener.Calls(), (std::vector<std::string>{"OnError(agent,2)"}));
    ASSERT_EQ(listener.Errors().size(), 1u);
    EXPECT_EQ(listener.Errors()[0].details.at("filename"), Bundle());
}

TEST_F(SendLoopTest, StopEndsAFailingSendWithoutAReport) {
    RecordingManager manager(MakeServer(ClosedPort(), kTransportHttpFirst));
    EventRecorder listener;
    manager.AddListener(&listener);
    manager.onWait = [&](size_t count) {
        if (count == 2)
            manager.Stop();  // from the sending thread, as a listener could
    };
    auto message = MakeScoped<ScriptedMessage>("GET", "/game");

    SendMessageWithRetry(&manager, message);

    EXPECT_EQ(manager.Waits(), (std::vector<uint32_t>{50, 100}));
    EXPECT_EQ(probes_.load(), 1 + 1);     // no reconnect once the manager stopped
    EXPECT_TRUE(message->calls.empty());  // no handler, no OnFinished
    EXPECT_TRUE(listener.Calls().empty());
}

TEST_F(SendLoopTest, TheWaitStartsAgainAfterADeliveredReply) {
    std::atomic<bool> dropping{true};
    LoopbackPeer agent([&](const PeerRequest&) {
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
    LoopbackPeer agent([](const PeerRequest& seen) {
        PeerReply reply{200, "{}"};
        reply.hold = seen.method == "POST" && seen.path == "/agent";
        return reply;
    });
    LoopLayer layer;
    RecordingManager manager(MakeServer(agent.ServeHttp(), kTransportHttp), &layer);
    manager.Start();
    ASSERT_TRUE(agent.WaitForRequests(1));  // the opt-in, held by the agent

    auto stopped = std::async(std::launch::async, [&] { manager.Stop(); });
    EXPECT_TRUE(Testing::WaitUntil([&] { return manager.IsQuitting(); }, kBoundMs));
    agent.ReleaseHeld();
    ASSERT_EQ(stopped.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);

    // The reply came, but the message was not finished: its callback would have opted in.
    EXPECT_FALSE(manager.IsOptedIn());
    std::vector<std::string> seen;
    for (const PeerRequest& request : agent.Requests())
        seen.push_back(request.method + " " + request.path);
    EXPECT_EQ(seen, (std::vector<std::string>{"POST /agent", "DELETE /agent"}));
}

TEST_F(SendLoopTest, AnUnreachableAgentReportsTheLaunchErrorAndAborts) {
    for (bool raise : {false, true}) {
        SCOPED_TRACE(raise);
        up_ = false;
        RecordingManager manager(MakeServer(ClosedPort(), kTransportHttp));
        EventRecorder listener;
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
    LoopbackPeer agent([](const PeerRequest&) { return PeerReply{200, "{}"}; });
    RecordingManager manager(MakeServer(agent.ServeHttp(), kTransportHttp));
    auto message = MakeScoped<ScriptedMessage>("GET", "/game");
    message->throwInResponse = true;

    EXPECT_NO_THROW(SendMessageWithRetry(&manager, message));

    EXPECT_EQ(message->calls, (std::vector<std::string>{"OnResponse(200,{})"}));
    EXPECT_EQ(message->GetState(), MESSAGE_DONE);
}

TEST_F(SendLoopTest, TheEventsStepRaisesByKind) {
    LoopbackPeer agent([](const PeerRequest&) {
        return PeerReply{200, R"({"client": {"link": "/game/client"}, "g1": {"link": "/l/g1"},
                                  "g2": {"nolink": 1}, "quarnvale": {"link": "/l/q"}})"};
    });
    RecordingManager manager(MakeServer(agent.ServeHttp(), kTransportHttp));
    EventRecorder listener;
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
    LoopbackPeer agent([](const PeerRequest& seen) {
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
    LoopbackPeer agent([&](const PeerRequest&) {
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

    const std::vector<PeerRequest> seen = agent.Requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const PeerRequest& request : seen) {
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
