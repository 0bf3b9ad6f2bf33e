// The manager against a real agent connection: the agent queries and the goodbye at shutdown,
// with a small HTTP agent of the test's own on 127.0.0.1.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/connection/agent_request.h"
#include "agent/connection/agent_server.h"
#include "agent/manager/agent_manager_impl.h"
#include "agent/testing/event_recorder.h"
#include "agent/testing/loopback_peer.h"
#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace Agent {
namespace {

using Testing::EventRecorder;
using Testing::HttpPeer;
using Testing::PeerReply;
using Testing::PeerRequest;

// The agent: answers the probe GET "/agent" and the goodbye DELETE "/agent".
PeerReply AnswerAsAgent(const PeerRequest& request) {
    // The path is tested before the method, so a DELETE to another path gets 404 and not the
    // goodbye's reply.
    if (request.path != "/agent")
        return {404, "{}"};
    if (request.method == "DELETE")
        return {200, "{}"};
    // Any method but DELETE ends up here. The tests below expect these very values back: the
    // version, the user id and the session from the manager's queries, and the token in the
    // goodbye's Authorization header.
    return {200,
            "{\"version\": \"7.1.0\", \"pid\": 4711, \"user_id\": \"user-5\", "
            "\"authorization\": \"agent-token\", \"session\": \"agent-session\"}"};
}

size_t CountMethod(const HttpPeer& agent, const std::string& method) {
    size_t count = 0;
    for (const PeerRequest& request : agent.Requests())
        count += request.method == method ? 1 : 0;
    return count;
}

// The shared data folder is pointed into the test's folder, so that no agent installed on the
// machine is found.
class AgentManagerServerTest : public ::testing::Test {
protected:
    // The value comes from folder_, so folder_ has to stay declared before shared_: members are
    // built in declaration order.
    AgentManagerServerTest() : shared_("OSTV_SHARED_DATA_DIR", folder_.File("shared").c_str()) {}

    // The program "is" the test's folder; the agent bundle, when made, lies where the search
    // looks first after the override file.
    std::string BundlePath() const { return folder_.path() + "/Apps/Ostravel/Agent/Agent.app"; }
    void MakeBundle(int port) {
        ASSERT_TRUE(ostv::testing::MakeFolders(BundlePath()));
        // With port 0 no port file is written, so the bundle exists but names no running agent;
        // port 40001 would give a file holding "40001" and a newline. A failed ASSERT leaves only
        // this helper, and the calling test carries on.
        if (port > 0) {
            ASSERT_TRUE(ostv::testing::WriteFile(folder_.File("Apps/Ostravel/Agent/Agent.dat"),
                                                 std::to_string(port) + "\n"));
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
        // Counts the attempt and refuses it, so a connection can succeed only through a probe. The
        // hook captures the fixture and must not be called after the test has ended.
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

    ostv::testing::TempFolder folder_{"ostv-mgr"};
    ostv::testing::ScopedEnv shared_;
    // Atomic, so the count holds whichever thread runs the launch hook.
    std::atomic<int> launches_{0};
};

// Both cases share one fixture and one folder. The case without a bundle must run first, because a
// bundle made by an earlier round would still be there.
TEST_F(AgentManagerServerTest, AFailedLaunchIsReportedOnTheCallingThread) {
    struct Case {
        const char* name;
        bool bundle;
        int32_t code;
    };
    for (const Case& c : {Case{"no agent program", false, 1}, Case{"launch refused", true, 2}}) {
        SCOPED_TRACE(c.name);
        if (c.bundle)
            MakeBundle(0);
        Scoped<AgentServer> server = MakeServer(/*probesFail=*/true);
        AgentManagerImpl manager(server, nullptr);
        EventRecorder listener;
        manager.AddListener(&listener);
        manager.Start();

        EXPECT_EQ(manager.GetAgentSession(), "");
        // Checked straight after the query with no waiting: the error must have been delivered by
        // the time GetAgentSession returns. The ASSERT also guards the index on the next line.
        ASSERT_EQ(listener.Errors().size(), 1u);
        const AgentErrorData error = listener.Errors()[0];
        EXPECT_EQ(error.target, "agent");
        EXPECT_EQ(error.code, c.code);
        ASSERT_EQ(error.details.count("filename"), 1u);
        const std::string filename = error.details.at("filename");
        if (c.bundle) {
            EXPECT_EQ(filename, BundlePath());
        } else {
            // Without a bundle the error still names a file, which must be one that is not on
            // disk.
            EXPECT_FALSE(std::filesystem::exists(filename)) << filename;
        }
        EXPECT_EQ(error.message, "");
        EXPECT_TRUE(error.flag);
        EXPECT_EQ(listener.Threads(), std::vector<std::string>{"Main"});

        // Each query reports once; the user id is read without connecting.
        EXPECT_EQ(manager.GetAgentVersion(), "");
        EXPECT_EQ(manager.GetAgentUserId(), "");
        // One error from the session query and one from the version query make 2; the user id
        // query adds none.
        EXPECT_EQ(listener.Errors().size(), 2u);
        // The two queries that connect each try one launch, giving 2. Without a bundle there is
        // nothing to launch, so the count stays 0.
        EXPECT_EQ(launches_.load(), c.bundle ? 2 : 0);
        // The counter belongs to the fixture and outlives the round, so it is cleared for the next
        // case.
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
        // The peer is created even for the case without an agent, because that is how the test
        // gets a port number that was just in use and is then closed.
        auto agent = std::make_unique<HttpPeer>(AnswerAsAgent);
        const int port = agent->port();
        if (!c.agentUp)
            agent.reset();  // nothing listens on the port any more
        // Each round writes the port file again, since each peer has its own port. The folders
        // exist from the second round on, and making them must still succeed.
        MakeBundle(port);
        Scoped<AgentServer> server = MakeServer(/*probesFail=*/false);
        auto manager = std::make_unique<AgentManagerImpl>(server, nullptr);
        EventRecorder listener;
        manager->AddListener(&listener);
        if (c.start)
            manager->Start();
        if (c.query) {
            // The session query comes first because it is the one that connects; the user id query
            // does not connect and can only return what an earlier probe brought.
            const std::string session = manager->GetAgentSession();
            EXPECT_EQ(session, c.agentUp ? "agent-session" : "");
            EXPECT_EQ(manager->GetAgentUserId(), c.agentUp ? "user-5" : "");
            EXPECT_EQ(manager->GetAgentVersion(), c.agentUp ? "7.1.0" : "");
            // When nothing answers, the session and version queries report one error each and the
            // user id query none, hence 2.
            EXPECT_EQ(listener.Errors().size(), c.agentUp ? 0u : 2u);
        }
        const auto start = std::chrono::steady_clock::now();
        // Destroying the manager is the shutdown under test, so it is done by hand inside the
        // timed span. It also ends the manager before the listener it points to.
        manager.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        // The test drops its own reference before counting, so a goodbye sent at either release
        // would be counted.
        server = nullptr;
        // In the failed connection case the peer is already gone, so there is no request list to
        // look at and the errors above are the evidence.
        if (agent) {
            EXPECT_EQ(CountMethod(*agent, "DELETE"), static_cast<size_t>(c.deletes));
            for (const PeerRequest& seen : agent->Requests()) {
                if (seen.method != "DELETE")
                    continue;
                EXPECT_EQ(seen.path, "/agent");
                EXPECT_EQ(seen.Header("Authorization"), "agent-token");
                // The goodbye carries the pid of this test process, the client, and not the 4711
                // that the agent gave as its own.
                EXPECT_EQ(seen.Header("pid"), std::to_string(getpid()));
            }
        }
    }
}

}  // namespace
}  // namespace Agent
