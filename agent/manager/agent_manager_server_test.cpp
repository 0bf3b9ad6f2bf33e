// The manager against a real agent connection: the agent queries and the goodbye at shutdown,
// with a small HTTP agent of the test's own on 127.0.0.1.
#include <stdlib.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/connection/agent_request.h"
#include "agent/connection/agent_server.h"
#include "agent/manager/agent_manager_impl.h"
#include "agent/manager/manager_test_support.h"

namespace Agent {
namespace {

using Testing::RecordingListener;

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/ostv-mgr-XXXXXX";
        if (const char* made = mkdtemp(pattern)) path_ = made;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The shared data folder is pointed into the test's folder, so that no agent installed on the
// machine is found; restored at the end.
class SharedDataFolder {
public:
    explicit SharedDataFolder(const std::string& path) {
        if (const char* old = getenv(kVariable)) old_ = old, hadOld_ = true;
        setenv(kVariable, path.c_str(), 1);
    }
    ~SharedDataFolder() {
        if (hadOld_) {
            setenv(kVariable, old_.c_str(), 1);
        } else {
            unsetenv(kVariable);
        }
    }

private:
    static constexpr const char* kVariable = "OSTV_SHARED_DATA_DIR";
    std::string old_;
    bool hadOld_ = false;
};

struct Seen {
    std::string method;
    std::string path;
    std::string authorization;
    std::string pid;
};

// The agent: answers the probe GET "/agent" and records every request.
class LocalAgent {
public:
    LocalAgent() {
        server_.Get("/agent", [this](const httplib::Request& request, httplib::Response& response) {
            Record(request);
            response.set_content(
                "{\"version\": \"7.1.0\", \"pid\": 4711, \"user_id\": \"user-5\", "
                "\"authorization\": \"agent-token\", \"session\": \"agent-session\"}",
                "application/json");
        });
        server_.Delete("/agent", [this](const httplib::Request& request, httplib::Response& response) {
            Record(request);
            response.set_content("{}", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Until the accept loop runs, a stop would be lost.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~LocalAgent() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::vector<Seen> Requests() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return seen_;
    }
    int Count(const std::string& method) const {
        int count = 0;
        for (const Seen& seen : Requests()) count += seen.method == method ? 1 : 0;
        return count;
    }

private:
    void Record(const httplib::Request& request) {
        std::lock_guard<std::mutex> hold(mutex_);
        seen_.push_back({request.method, request.path, request.get_header_value("Authorization"),
                         request.get_header_value("pid")});
    }

    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

class AgentManagerServerTest : public ::testing::Test {
protected:
    AgentManagerServerTest() : shared_(folder_.path() + "/shared") {}

    // The program "is" the test's folder; the agent bundle, when made, lies where the search
    // looks first after the override file.
    std::string BundlePath() const { return folder_.path() + "/Apps/Ostravel/Agent/Agent.app"; }
    void MakeBundle(int port) {
        std::filesystem::create_directories(BundlePath());
        if (port > 0) {
            std::ofstream(folder_.path() + "/Apps/Ostravel/Agent/Agent.dat") << port << "\n";
        }
    }
    // A server whose waits are short and which never launches anything; with `probesFail` no
    // probe reaches the network.
    Scoped<AgentServer> MakeServer(bool probesFail) {
        auto server = MakeScoped<AgentServer>(folder_.path(), "enUS", "default", kTransportHttp,
                                              "session-hash");
        AgentWaitTiming timing;
        timing.firstProbeTimeoutMs = 200;
        timing.maxProbeTimeoutMs = 200;
        timing.pauseMs = 1;
        timing.limitMs = 5;
        timing.finalProbeTimeoutMs = 500;
        timing.launchPauseMs = 0;
        server->GetStatusCheck().SetTimingForTesting(timing);
        AgentCheckHooks hooks;
        hooks.launch = [this](const std::string&, const std::vector<std::string>&) {
            ++launches_;
            return false;
        };
        if (probesFail) {
            hooks.download = [](const char*, Corvalen::URL::DownloadCallback*) { return false; };
        }
        server->GetStatusCheck().SetHooksForTesting(hooks);
        return server;
    }

    TempFolder folder_;
    SharedDataFolder shared_;
    std::atomic<int> launches_{0};
};

TEST_F(AgentManagerServerTest, AFailedLaunchIsReportedOnTheCallingThread) {
    struct Case {
        const char* name;
        bool bundle;
        int32_t code;
    };
    for (const Case& c : {Case{"no agent program", false, 1}, Case{"launch refused", true, 2}}) {
        SCOPED_TRACE(c.name);
        if (c.bundle) MakeBundle(0);
        Scoped<AgentServer> server = MakeServer(/*probesFail=*/true);
        AgentManagerImpl manager(server, nullptr);
        RecordingListener listener;
        manager.AddListener(&listener);
        manager.Start();

        EXPECT_EQ(manager.GetAgentSession(), "");
        ASSERT_EQ(listener.Errors().size(), 1u);
        const AgentErrorData error = listener.Errors()[0];
        EXPECT_EQ(error.target, "agent");
        EXPECT_EQ(error.code, c.code);
        ASSERT_EQ(error.details.count("filename"), 1u);
        const std::string filename = error.details.at("filename");
        if (c.bundle) {
            EXPECT_EQ(filename, BundlePath());
        } else {
            EXPECT_FALSE(std::filesystem::exists(filename)) << filename;
        }
        EXPECT_EQ(error.message, "");
        EXPECT_TRUE(error.flag);
        EXPECT_EQ(listener.Threads(), std::vector<std::string>{"Main"});

        // Each query reports once; the user id is read without connecting.
        EXPECT_EQ(manager.GetAgentVersion(), "");
        EXPECT_EQ(manager.GetAgentUserId(), "");
        EXPECT_EQ(listener.Errors().size(), 2u);
        EXPECT_EQ(launches_.load(), c.bundle ? 2 : 0);
        launches_ = 0;
    }
}

TEST_F(AgentManagerServerTest, ShutdownSaysGoodbyeOnlyWhenConnected) {
    struct Case {
        const char* name;
        bool agentUp;
        bool query;
        bool start;
        int deletes;
    };
    const Case cases[] = {
        {"connected, started", true, true, true, 1},
        {"connected, never started", true, true, false, 1},
        {"never connected", true, false, true, 0},
        {"connection failed", false, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto agent = std::make_unique<LocalAgent>();
        const int port = agent->port();
        if (!c.agentUp) agent.reset();  // nothing listens on the port any more
        MakeBundle(port);
        Scoped<AgentServer> server = MakeServer(/*probesFail=*/false);
        auto manager = std::make_unique<AgentManagerImpl>(server, nullptr);
        RecordingListener listener;
        manager->AddListener(&listener);
        if (c.start) manager->Start();
        if (c.query) {
            const std::string session = manager->GetAgentSession();
            EXPECT_EQ(session, c.agentUp ? "agent-session" : "");
            EXPECT_EQ(manager->GetAgentUserId(), c.agentUp ? "user-5" : "");
            EXPECT_EQ(manager->GetAgentVersion(), c.agentUp ? "7.1.0" : "");
            EXPECT_EQ(listener.Errors().size(), c.agentUp ? 0u : 2u);
        }
        const auto start = std::chrono::steady_clock::now();
        manager.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        server = nullptr;
        if (agent) {
            EXPECT_EQ(agent->Count("DELETE"), c.deletes);
            for (const Seen& seen : agent->Requests()) {
                if (seen.method != "DELETE") continue;
                EXPECT_EQ(seen.path, "/agent");
                EXPECT_EQ(seen.authorization, "agent-token");
                EXPECT_EQ(seen.pid, std::to_string(getpid()));
            }
        }
    }
}

}  // namespace
}  // namespace Agent
