// The manager against the agent stand-in, launched by the client itself: the order of the first
// requests, the goodbye, an agent that hangs and one that dies in the middle of a request.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/connection/agent_server.h"
#include "agent/connection/agent_transport.h"
#include "agent/manager/agent_manager_impl.h"
#include "agent/manager/manager_test_support.h"
#include "agent/testing/event_recorder.h"
#include "agent/testing/loopback_peer.h"
#include "agent/testing/wait_until.h"
#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"
#include "tools/agent_sim/sim_bundle.h"
#include "tools/agent_sim/sim_test_support.h"

namespace Agent {
namespace {

using Json = nlohmann::ordered_json;
using Testing::EventRecorder;
using Testing::TestMessage;

constexpr const char* kOptInBody = "{\n\t\"opt_in_feedback\" : true\n}";
constexpr int kBoundMs = 10000;

// Whether the process runs (a zombie has ended).
bool IsRunning(int pid) {
    // The line reads "pid (name) state ...", and the name may itself hold spaces and brackets, so
    // the state is looked up from the last ')'. For "4711 (sim (x)) Z 1" that bracket is at index
    // 13 and index 15 holds 'Z', so the result is false. If the process is gone the file cannot be
    // opened, the text stays empty and the result is false too.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

using Testing::WaitUntil;

// A message layer that really sends: each message is prepared by the agent server and sent
// over its transport; the one-off result is 0 for a 200 reply, else 2400.
class WireLayer : public Testing::FakeLayer {
public:
    explicit WireLayer(Scoped<AgentServer> server) : server_(std::move(server)) {}

    void SendMessageWithRetry(AgentManagerImpl* manager,
                              const Scoped<BaseMessage>& message) override {
        // The cast is unchecked: every message sent through this layer has to be a TestMessage.
        auto* test = static_cast<TestMessage*>(message.Get());
        // Marked before the request is prepared, so WaitBegun returns even while the send is still
        // blocked on the agent.
        Mark(&begun_, test->path);
        AgentRequest request;
        ResetRequest(&request);
        request.method = test->method;
        request.path = test->path;
        request.SetBody(test->body);
        // The failure result stands unless a 200 reply arrives; a launch exception, an undelivered
        // request and any other status all leave it at 2400.
        int result = 2400;
        try {
            server_->PrepareAgentRequest(&request);
            AgentResponse response;
            if (SendAgentRequest(&request, &response) == kSendDelivered && response.status == 200) {
                result = 0;
            }
        } catch (const AgentLaunchException&) {
        }
        // The callback runs before the end is marked, so once WaitEnded returns a test can read
        // the result without a further wait. While the manager is quitting the callback is
        // skipped, but the end is still marked.
        if (test->callback && !manager->IsQuitting())
            test->callback(result);
        Mark(&ended_, test->path);
    }

    // Bounded waits until a send of `path` has begun / ended.
    bool WaitBegun(const std::string& path) { return WaitFor(begun_, path); }
    bool WaitEnded(const std::string& path) { return WaitFor(ended_, path); }

private:
    // The lock is released before the notification, so a woken waiter does not block on it at
    // once.
    void Mark(std::vector<std::string>* list, const std::string& path) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            list->push_back(path);
        }
        changed_.notify_all();
    }
    // The lists only grow, so a path that was marked earlier is found at once and no wake-up is
    // lost. For the same reason a second send of the same path cannot be told from the first.
    // Returns false after kBoundMs.
    bool WaitFor(const std::vector<std::string>& list, const std::string& path) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::milliseconds(kBoundMs), [&] {
            return std::find(list.begin(), list.end(), path) != list.end();
        });
    }

    Scoped<AgentServer> server_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> begun_;  // guarded by mutex_
    std::vector<std::string> ended_;  // guarded by mutex_
};

class AgentManagerSimTest : public ::testing::Test {
protected:
    AgentManagerSimTest() : shared_("OSTV_SHARED_DATA_DIR", root_.File("shared").c_str()) {}

    // The agent's folder is laid out beside the program file, under bin, because the server is
    // given the program's path and starts its search from there.
    void SetUp() override {
        ASSERT_TRUE(root_.ok());
        ASSERT_TRUE(ostv::testing::WriteFileMakingFolders(Program(), "x"));
        logPath_ = root_.File("requests.jsonl");
        Json config = Json::object();
        config["log"] = logPath_;
        config["idle_ms"] = 20000;  // ends by itself should a test fail before the goodbye
        std::string error;
        ASSERT_TRUE(
            AgentSim::LayOutBundle(AGENT_SIM_EXECUTABLE, AgentFolder(), config, &bundle_, &error))
            << error;
        // Until the stand-in writes its own, the port file names a port nothing listens on.
        ASSERT_TRUE(ostv::testing::WriteFile(AgentFolder() + "/Agent.dat",
                                             std::to_string(Testing::ClosedPort()) + "\n"));
    }
    void TearDown() override {
        for (int pid : pids_) {
            // The check for a positive pid matters: kill with 0 or a negative number would signal
            // a whole process group, possibly the test's own.
            if (pid > 0 && IsRunning(pid))
                kill(pid, SIGKILL);
        }
    }

    std::string Program() const { return root_.File("bin/setup"); }
    std::string AgentFolder() const { return root_.File("bin/Apps/Ostravel/Agent"); }

    // A server with short waits and request time-outs that launches the stand-in for real;
    // connected, with `rules` put in front of the default script.
    Scoped<AgentServer> Connect(const Json& rules = Json::array()) {
        auto server =
            MakeScoped<AgentServer>(Program(), "enUS", "default", kTransportHttp, "session-hash");
        AgentWaitTiming timing;
        timing.firstProbeTimeoutMs = 200;
        timing.maxProbeTimeoutMs = 1000;
        timing.pauseMs = 20;
        timing.limitMs = kBoundMs;
        timing.finalProbeTimeoutMs = 1000;
        timing.launchPauseMs = 0;
        server->GetStatusCheck().SetTimingForTesting(timing);
        // Far below the 60000 ms delays that the hang test scripts, whose shutdown has to finish
        // in under 5 seconds.
        server->SetRequestTimeouts(500, 300);
        server->ConnectAgent();
        pids_.push_back(server->GetPid());
        // Rules can be posted only now, since the port is known once the agent is connected. The
        // check is an EXPECT because gtest's ASSERT macros need a function that returns void.
        if (!rules.empty()) {
            const sim_test::HttpResult reply =
                sim_test::Http(server->GetPort(), "POST", "/__sim/rules", rules.dump());
            EXPECT_EQ(reply.status, 200) << reply.body;
        }
        return server;
    }

    std::vector<Json> Log() const { return sim_test::ReadLog(logPath_); }

    ostv::testing::TempFolder root_{"ostv-mgr-sim"};
    ostv::testing::ScopedEnv shared_;
    std::string bundle_;
    std::string logPath_;
    std::vector<int> pids_;
};

TEST_F(AgentManagerSimTest, OptInComesFirstAndShutdownSaysGoodbyeOnce) {
    Scoped<AgentServer> server = Connect();
    // Read now because the server is released before the pid is needed.
    const int pid = server->GetPid();
    WireLayer layer(server);
    auto manager = std::make_unique<AgentManagerImpl>(server, &layer);
    manager->Start();
    // The test queues nothing itself: starting the manager must lead to this request. Waiting for
    // its end ensures that the shutdown does not cut the first requests short.
    ASSERT_TRUE(layer.WaitEnded("/game"));
    manager.reset();
    server = nullptr;
    // The log is read only after the process has ended, so no entry can still be on its way.
    EXPECT_TRUE(WaitUntil([&] { return !IsRunning(pid); })) << "the goodbye did not end it";

    const std::vector<Json> log = Log();
    // -1 means not seen. The "< 0" tests in the loop keep the index of the first match, so later
    // requests of the same kind do not move it.
    int optIn = -1;
    int gameList = -1;
    int goodbyes = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        const Json& entry = log[i];
        if (entry["method"] == "POST" && entry["path"] == "/agent" && optIn < 0) {
            EXPECT_EQ(entry["body"], kOptInBody);
            optIn = static_cast<int>(i);
        }
        if (entry["method"] == "GET" && entry["path"] == "/game" && gameList < 0) {
            gameList = static_cast<int>(i);
        }
        if (entry["method"] == "DELETE" && entry["path"] == "/agent") {
            ++goodbyes;
            // With 6 entries the goodbye must be at index 5. A second goodbye would also fail
            // here, as the first would not be last.
            EXPECT_EQ(i, log.size() - 1) << "a request after the goodbye";
        }
    }
    // Both must have been found before they are compared; a missing opt-in, still -1, would
    // otherwise count as coming first.
    ASSERT_GE(optIn, 0);
    ASSERT_GE(gameList, 0);
    EXPECT_LT(optIn, gameList);
    EXPECT_EQ(goodbyes, 1);
}

// The second rule names the method as well as the path, so only the goodbye hangs and other
// requests to "/agent" are still answered.
TEST_F(AgentManagerSimTest, AHungAgentDoesNotHoldShutdown) {
    // Accepts and never answers: the queued request and the goodbye.
    Scoped<AgentServer> server = Connect(Json::array(
        {{{"path", "/hang"}, {"reply", {{"delay_ms", 60000}}}},
         {{"method", "DELETE"}, {"path", "/agent"}, {"reply", {{"delay_ms", 60000}}}}}));
    WireLayer layer(server);
    auto manager = std::make_unique<AgentManagerImpl>(server, &layer);
    manager->Start();
    manager->SendLocalRequest("/hang", "", nullptr);
    // Shutdown must meet a request that is already in progress, not one still waiting in the
    // queue.
    ASSERT_TRUE(layer.WaitBegun("/hang"));

    const auto start = std::chrono::steady_clock::now();
    manager.reset();
    server = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The send must have returned, not been left behind on a thread. The layer is still alive
    // here, as only the manager and the server were released.
    EXPECT_TRUE(layer.WaitEnded("/hang"));
}

TEST_F(AgentManagerSimTest, AnAgentThatDiesInARequestIsLaunchedAgain) {
    Scoped<AgentServer> server = Connect(
        Json::array({{{"path", "/die"}, {"reply", {{"json", Json::object()}, {"exit", 3}}}}}));
    const int first = server->GetPid();
    WireLayer layer(server);
    EventRecorder listener;
    auto manager = std::make_unique<AgentManagerImpl>(server, &layer);
    manager->AddListener(&listener);
    manager->Start();
    // -1 is neither result the layer can give, so it shows that no callback has run yet.
    std::atomic<int> result{-1};
    manager->SendLocalRequest("/die", "{}", [&result](int code) { result = code; });
    ASSERT_TRUE(layer.WaitEnded("/die"));
    // The old process must be gone before the next query, or its probe might still find it.
    EXPECT_TRUE(WaitUntil([&] { return !IsRunning(first); }));
    EXPECT_EQ(result.load(), 2400);

    // The next query reconnects: the probe finds nothing and a new instance is launched.
    EXPECT_FALSE(manager->GetAgentVersion().empty());
    // The same server object now reports the new instance. Connect recorded only the first pid, so
    // this one is added for TearDown.
    const int second = server->GetPid();
    pids_.push_back(second);
    EXPECT_NE(second, first);
    EXPECT_TRUE(IsRunning(second));
    // A relaunch that succeeds is not reported to the listeners, although a request was lost on
    // the way.
    EXPECT_TRUE(listener.Errors().empty());

    // It serves the requests that follow, and is told goodbye.
    manager->SendLocalRequest("/agent", kOptInBody, [&result](int code) { result = code; });
    // The result still holds 2400 from "/die", so a 0 can come only from the new instance.
    // WaitEnded would prove nothing here, since the opt-in sent at start uses the same path.
    ASSERT_TRUE(WaitUntil([&] { return result.load() == 0; }));
    manager.reset();
    server = nullptr;
    EXPECT_TRUE(WaitUntil([&] { return !IsRunning(second); }));
}

}  // namespace
}  // namespace Agent
