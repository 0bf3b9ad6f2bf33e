/*
 * Checks AgentServer from connection to goodbye, against two kinds of fake agent. The
 * AgentServerTest cases replace the status check's clock, sleep, download and launch with hooks,
 * so a probe reads a canned body and long waits pass at once. The HTTP cases run a loopback peer
 * instead and write its port to Agent.dat in the bundle's folder, which leads the real probe and
 * the real send loop to it. In both, the program file and the bundle folder must exist before the
 * server connects, and hooks, transport or environment must be set before the call that first uses
 * them.
 */
#include "agent/connection/agent_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/connection/agent_transport.h"
#include "agent/testing/loopback_peer.h"
#include "agent/testing/probe_reply.h"
#include "core/process/process_info.h"
#include "streaming/url/download_callback.h"
#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace Agent {
namespace {

using ostv::testing::MakeFolders;
using ostv::testing::ScopedEnv;
using ostv::testing::TempFolder;
using ostv::testing::WriteFileMakingFolders;
using Testing::PlayDownload;
using Testing::ProbeBody;

// A program at T/bin/setup with a bundle beside it and a fake agent behind the probe; the waits
// take no time (the clock moves only by the sleeps).
class AgentServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The agent search starts at the program's path, so both the file and the bundle folder
        // are made before a server exists. The tests compare bundle_ with GetAgentPath, the pipe
        // names and the exception text, so it must stay the full path.
        WriteFileMakingFolders(Program(), "x");
        bundle_ = root_.File("bin/Apps/Ostravel/Agent/Agent.app");
        MakeFolders(bundle_);
    }

    std::string Program() const { return root_.File("bin/setup"); }

    std::unique_ptr<AgentServer> MakeServer(int32_t mode = kTransportHttpFirst,
                                            const char* placeholder = nullptr) {
        // A null placeholder leaves the argument out, so DefaultPlaceholderToken() runs at this
        // call and reads the environment as it is now. Passing null on would not test the default.
        auto server = placeholder == nullptr
                          ? std::make_unique<AgentServer>(Program(), "enUS", "default", mode, "s")
                          : std::make_unique<AgentServer>(Program(), "enUS", "default", mode, "s",
                                                          placeholder);
        AgentCheckHooks hooks;
        // The hooks capture the fixture, not copies: a test that changes up_ or body_ after this
        // call changes what the next probe sees. The server must not outlive the fixture.
        hooks.milliseconds = [this] { return clock_; };
        // Sleeping is the only thing that moves the clock. A wait of 30 s therefore ends after a
        // few calls, while a sleep that left clock_ alone could keep a loop with a deadline
        // running for good.
        hooks.sleep = [this](uint32_t ms) { clock_ += ms; };
        hooks.download = [this](const char*, Corvalen::URL::DownloadCallback* callback) {
            // Counted before the answer, so failed probes count too. Status 0 plays an agent that
            // does not answer.
            ++probes_;
            return PlayDownload(callback, up_ ? 200 : 0, body_);
        };
        // Reports a successful launch but leaves up_ as it is, so a server whose agent is down
        // launches once, goes on probing in vain and then fails.
        hooks.launch = [this](const std::string&, const std::vector<std::string>&) {
            ++launches_;
            return true;
        };
        server->GetStatusCheck().SetHooksForTesting(hooks);
        return server;
    }

    TempFolder root_;
    std::string bundle_;
    uint64_t clock_ = 0;
    bool up_ = true;
    // The arguments are version, pid, token, session and user id, in that order, as the getters
    // checked in the first test show.
    std::string body_ = ProbeBody("1.2.3", 4711, "agent-token", "agent-session", "user-9");
    int probes_ = 0;
    int launches_ = 0;
};

TEST_F(AgentServerTest, ConnectingKeepsWhatTheAgentReported) {
    auto server = MakeServer();
    EXPECT_FALSE(server->IsConnected());
    EXPECT_EQ(server->GetPort(), 0);
    EXPECT_EQ(server->GetPid(), -1);
    server->ConnectAgent();
    EXPECT_TRUE(server->IsConnected());
    // The port is neither given to ProbeBody nor written to an Agent.dat by this fixture; 1120 is
    // what the status check uses without them. The URL and the first pipe name expected further
    // down rest on the same number.
    EXPECT_EQ(server->GetPort(), 1120);
    EXPECT_EQ(server->GetToken(), "agent-token");
    EXPECT_EQ(server->GetPid(), 4711);
    EXPECT_EQ(server->GetUserId(), "user-9");
    EXPECT_EQ(server->GetSession(), "agent-session");
    EXPECT_EQ(server->GetAgentPath(), bundle_);
    EXPECT_EQ(server->GetAgentVersion(), "1.2.3");
    EXPECT_EQ(probes_, 1);

    server->ConnectAgent();  // connected: nothing more
    EXPECT_EQ(probes_, 1);

    body_ = ProbeBody("1.2.4", 4712, "new-token", "agent-session");
    // Reconnect forgets the connection first, so it probes where the second ConnectAgent did not:
    // the count goes from 1 to 2. The agent answers that probe, so nothing is launched.
    server->Reconnect();
    EXPECT_EQ(probes_, 2);
    EXPECT_EQ(server->GetToken(), "new-token");
    EXPECT_EQ(server->GetAgentVersion(), "1.2.4");
    EXPECT_EQ(launches_, 0);
}

TEST_F(AgentServerTest, TheTokenFallsBackToTheConfiguredPlaceholder) {
    // A valid reply without a token: the connection succeeds, yet the token has to come from the
    // placeholder.
    body_ = R"({"version": "1", "pid": 5})";
    struct Case {
        const char* name;
        const char* variable;   // OSTV_AGENT_PLACEHOLDER_TOKEN, null: unset
        const char* parameter;  // the constructor's, null: its default
        std::string token;
    };
    // The first row spells the built-in token out instead of using the constant, so a change to
    // kBuiltInPlaceholderToken shows up here. The last row sets both sources to prove that the
    // constructor's argument beats the variable.
    const std::vector<Case> cases = {
        {"the built-in default", nullptr, nullptr, "5d1e8a4c9b2f7e3d6a0c4b8e2f9d1a7c"},
        {"an empty variable keeps the default", "", nullptr, kBuiltInPlaceholderToken},
        {"the deployment's variable", "from-environment", nullptr, "from-environment"},
        {"the engine's setting wins", "from-environment", "from-settings", "from-settings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must be set before MakeServer, since the default argument is worked out while the server
        // is constructed; it goes back at the end of each round.
        ScopedEnv variable(kPlaceholderTokenVariable, c.variable);
        auto server = MakeServer(kTransportHttpFirst, c.parameter);
        server->ConnectAgent();
        EXPECT_EQ(server->GetToken(), c.token);
        AgentRequest request;
        server->PrepareAgentRequest(&request);
        EXPECT_EQ(request.headers["Authorization"], c.token);
    }
}

TEST_F(AgentServerTest, ATokenHoldingALineBreakIsSentAsNoToken) {
    for (const char* token : {"k\r\nX-Injected: 1", "k\nx", "k\rx"}) {
        SCOPED_TRACE(token);
        auto server = MakeServer(kTransportHttpFirst, "placeholder");
        // A good token is stored first, so the reconnect has to replace it. A server that merely
        // ignored the bad token would still hold "good-token" and fail the check below.
        body_ = ProbeBody("1", 5, "good-token", "s");
        server->ConnectAgent();
        EXPECT_EQ(server->GetToken(), "good-token");

        body_ = ProbeBody("1", 5, token, "s");
        server->Reconnect();
        EXPECT_EQ(server->GetToken(), "placeholder");
        AgentRequest request;
        ResetRequest(&request);
        request.method = "GET";
        request.path = "/game";
        server->PrepareAgentRequest(&request);
        EXPECT_EQ(request.headers["Authorization"], "placeholder");
        // Over the pipe each header is a line: two of them, "Authorization" and "pid".
        const std::string message = BuildPipeMessage(request);
        EXPECT_EQ(message.find('\r'), std::string::npos);
        // With a token such as "k\nx" passed through, the count would be 3 and the peer would read
        // "x" as a line of its own.
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 2);
    }
}

TEST_F(AgentServerTest, AFailedConnectionThrowsTheTestedPathAndResetsThePortAndToken) {
    // Points the search's shared data folder into the temporary folder, so that an agent installed
    // on the test machine cannot be found and the path tested last is known.
    ScopedEnv shared("OSTV_SHARED_DATA_DIR", root_.File("shared").c_str());
    auto server = MakeServer();
    server->ConnectAgent();
    ASSERT_EQ(server->GetPort(), 1120);

    up_ = false;
    try {
        server->Reconnect();
        FAIL() << "no exception";
    } catch (const AgentLaunchException& exception) {
        EXPECT_EQ(std::string(exception.what()), bundle_);
    }
    EXPECT_EQ(server->GetPort(), 0);
    EXPECT_EQ(server->GetToken(), kBuiltInPlaceholderToken);
    EXPECT_FALSE(server->IsConnected());
    // The first connection was answered by its probe, so this one launch belongs to the reconnect.
    // The bundle exists, which is why the message names it even though the agent never answered.
    EXPECT_EQ(launches_, 1);

    // Without any bundle the message is the path tested last, which names nothing.
    std::filesystem::remove_all(bundle_);
    try {
        // ConnectAgent is enough here: the failed reconnect left the server unconnected, so it
        // makes a fresh attempt and searches again.
        server->ConnectAgent();
        FAIL() << "no exception";
    } catch (const AgentLaunchException& exception) {
        EXPECT_EQ(std::string(exception.what()), root_.File("shared/Ostravel/Agent/Agent.app"));
    }
    EXPECT_EQ(server->GetStatusCheck().GetErrorCode(), kAgentErrorAppNotFound);

    // Shutting down after a failed connection sends nothing.
    const int before = probes_;
    server->ShutdownAgent();
    EXPECT_EQ(probes_, before);
}

TEST_F(AgentServerTest, PreparingARequestConnectsAndFillsAddressHeadersAndPipes) {
    auto server = MakeServer(kTransportPipeFirst);
    AgentRequest request;
    request.method = "POST";
    request.path = "/install";
    // Preparing overwrites only the headers it owns; a caller's own header has to survive it.
    request.headers["X-Extra"] = "kept";
    server->PrepareAgentRequest(&request);
    EXPECT_EQ(probes_, 1);  // connected on the way
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/install");
    ASSERT_TRUE(request.host.has_value());
    EXPECT_EQ(*request.host, "127.0.0.1");
    EXPECT_EQ(request.port, 1120);
    EXPECT_EQ(request.headers["Authorization"], "agent-token");
    // This is the id of the calling process, not the agent's pid, which is 4711 here.
    EXPECT_EQ(request.headers["pid"], std::to_string(Corvalen::Process::GetProcessId()));
    EXPECT_EQ(request.headers["X-Extra"], "kept");
    // The first name carries the port and the second does not: for port 1120 they are the bundle
    // path plus ".1120.pipe" and plus ".pipe".
    EXPECT_EQ(request.firstPipeName, bundle_ + ".1120.pipe");
    EXPECT_EQ(request.secondPipeName, bundle_ + ".pipe");
    EXPECT_EQ(request.transportMode, kTransportPipeFirst);
    EXPECT_EQ(GetRequestURL(&request), "http://127.0.0.1:1120/install");
}

TEST_F(AgentServerTest, PreparingWhileTheAgentIsDownLaunchesIt) {
    up_ = false;
    auto server = MakeServer();
    // The launched agent answers the first probe after the launch.
    server->GetStatusCheck().SetHooksForTesting([&] {
        AgentCheckHooks hooks;
        hooks.milliseconds = [this] { return clock_; };
        hooks.sleep = [this](uint32_t ms) { clock_ += ms; };
        hooks.download = [this](const char*, Corvalen::URL::DownloadCallback* callback) {
            ++probes_;
            // The answer depends on the launch count: probe one gets 0, the launch raises
            // launches_ to 1, and probe two gets 200. That makes the two probes and one launch
            // expected below.
            return PlayDownload(callback, launches_ > 0 ? 200 : 0, body_);
        };
        hooks.launch = [this](const std::string&, const std::vector<std::string>&) {
            ++launches_;
            return true;
        };
        return hooks;
    }());
    AgentRequest request;
    server->PrepareAgentRequest(&request);
    EXPECT_EQ(launches_, 1);
    EXPECT_EQ(probes_, 2);
    EXPECT_TRUE(server->IsConnected());
}

TEST_F(AgentServerTest, ToggleTransportAlternatesBetweenPipeAndHttp) {
    // Only 1 turns into 0 and any other mode turns into 1, so the two "first" modes are left at
    // the first toggle and never come back. Starting at 1 (kTransportPipe) shifts the sequence by
    // one step.
    const std::vector<std::pair<int32_t, std::vector<int32_t>>> cases = {
        {kTransportHttpFirst, {1, 0, 1}},
        {kTransportPipeFirst, {1, 0, 1}},
        {kTransportHttp, {1, 0, 1}},
        {kTransportPipe, {0, 1, 0}},
    };
    for (const auto& [start, steps] : cases) {
        SCOPED_TRACE(start);
        auto server = MakeServer(start);
        EXPECT_EQ(server->GetTransportMode(), start);
        for (int32_t expected : steps) {
            server->ToggleTransport();
            EXPECT_EQ(server->GetTransportMode(), expected);
        }
    }
}

TEST_F(AgentServerTest, ParsesReplyBodiesAsOneObject) {
    struct Case {
        const char* name;
        std::string body;
        bool ok;
        std::vector<std::string> names;
    };
    // The names "b", "a", "c" are out of alphabetical order on purpose, to tell document order
    // from sorted order. The nested "x" is not listed, since only the outer object's members
    // count.
    const std::vector<Case> cases = {
        {"an empty body is an empty object", "", true, {}},
        {"members in document order",
         R"({"b": 1, "a": {"x": 2}, "c": "t"})",
         true,
         {"b", "a", "c"}},
        {"an array is no object", "[1, 2]", false, {}},
        {"an object cut short", R"({"a": 1, )", false, {}},
        {"not JSON at all", "<html>", false, {}},
        {"two objects", "{} {}", false, {}},
    };
    auto server = MakeServer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentResponse response;
        response.status = 200;
        response.body = c.body;
        ParsedData parsed;
        // A leftover member shows whether parsing clears its target. After a failure the object
        // must be empty too, so the "a" read before the text broke off may not remain.
        parsed.Set("stale", "value");
        EXPECT_EQ(server->ParseResponseBody(response, &parsed), c.ok);
        EXPECT_EQ(parsed.names, c.names);
        EXPECT_TRUE(parsed.object.is_object());
        if (!c.ok) {
            EXPECT_TRUE(parsed.object.empty());
        }
    }
}

TEST_F(AgentServerTest, ATransportGivenForTestingCarriesEveryRequestAndTheGoodbye) {
    // Pipe mode with no pipe anywhere: only the given transport can answer.
    auto server = MakeServer(kTransportPipe);
    std::vector<std::string> seen;
    server->SetTransportForTesting([&seen](AgentRequest* request, AgentResponse* response) {
        // Records method, path, token and mode as one string, so a single comparison checks the
        // order of the calls as well as what PrepareAgentRequest filled in for both.
        seen.push_back(request->method + " " + request->path + " " +
                       request->headers["Authorization"] + " " +
                       std::to_string(request->transportMode));
        response->status = 204;
        response->body = "canned";
        return kSendDelivered;
    });
    AgentRequest request;
    ResetRequest(&request);
    request.method = "GET";
    request.path = "/game";
    server->PrepareAgentRequest(&request);
    AgentResponse response;
    EXPECT_EQ(server->SendRequest(&request, &response), kSendDelivered);
    EXPECT_EQ(response.status, 204);
    EXPECT_EQ(response.body, "canned");
    // The goodbye is sent here, while `seen` is alive: the transport holds a reference to it, and
    // `seen` is destroyed before the server declared above it.
    server->ShutdownAgent();
    EXPECT_EQ(seen,
              (std::vector<std::string>{"GET /game agent-token 1", "DELETE /agent agent-token 1"}));

    // Without one, the request goes to the real transports, which find no pipe.
    auto plain = MakeServer(kTransportPipe);
    plain->PrepareAgentRequest(&request);
    EXPECT_EQ(plain->SendRequest(&request, &response), kSendFailed);
}

TEST(ParsedDataTest, SetKeepsOneNameEachInFirstOrder) {
    ParsedData data;
    data.Set("uid", "x");
    data.Set("flag", true);
    data.Set("count", static_cast<uint32_t>(7));
    data.Set("ratio", 0.5);
    // Setting "uid" again replaces its value but keeps its place, so the name is listed once and
    // still first.
    data.Set("uid", std::string("y"));
    EXPECT_EQ(data.names, (std::vector<std::string>{"uid", "flag", "count", "ratio"}));
    EXPECT_EQ(data.object["uid"], "y");
    EXPECT_EQ(data.object["flag"], true);
    EXPECT_EQ(data.object["count"], 7);
    EXPECT_EQ(data.object["ratio"], 0.5);
    data.Clear();
    EXPECT_TRUE(data.names.empty());
    EXPECT_TRUE(data.object.empty());
}

// A real peer answers the probe and takes the goodbye: DELETE "/agent" once, with the headers.
TEST(AgentServerHttpTest, ShutdownSaysGoodbyeOnceAfterAConnection) {
    TempFolder root;
    WriteFileMakingFolders(root.File("bin/setup"), "x");
    MakeFolders(root.File("bin/Apps/Ostravel/Agent/Agent.app"));
    Testing::HttpPeer peer([](const Testing::PeerRequest& request) -> Testing::PeerReply {
        if (request.method == "GET" && request.path == "/agent") {
            return {200, ProbeBody("9.9", 12, "tok-http", "sess"), ""};
        }
        return {200, "", ""};
    });
    // The peer picks its port when constructed, so the file can be written only after it and must
    // be there before the server probes.
    WriteFileMakingFolders(root.File("bin/Apps/Ostravel/Agent/Agent.dat"),
                           std::to_string(peer.port()));

    {
        AgentServer server(root.File("bin/setup"), "enUS", "default", kTransportHttp, "");
        server.ConnectAgent();
        EXPECT_EQ(server.GetPort(), peer.port());
        // The server is destroyed right after this. Two requests in all, the probe and one DELETE,
        // show that its destruction sends no second goodbye.
        server.ShutdownAgent();
    }
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "DELETE");
    EXPECT_EQ(requests[1].path, "/agent");
    EXPECT_EQ(requests[1].Header("Authorization"), "tok-http");
    EXPECT_EQ(requests[1].Header("pid"), std::to_string(Corvalen::Process::GetProcessId()));
    EXPECT_EQ(requests[1].body, "");
}

// An agent that answers its probe only while `probing` and holds every other request.
class StallingAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFileMakingFolders(root_.File("bin/setup"), "x");
        MakeFolders(root_.File("bin/Apps/Ostravel/Agent/Agent.app"));
        ASSERT_NE(peer_.port(), 0);
        WriteFileMakingFolders(root_.File("bin/Apps/Ostravel/Agent/Agent.dat"),
                               std::to_string(peer_.port()));
    }

    std::unique_ptr<AgentServer> MakeServer() {
        // No hooks are set, so probing, sleeping and the clock are real here, and the time limits
        // in these tests measure real time.
        return std::make_unique<AgentServer>(root_.File("bin/setup"), "enUS", "default",
                                             kTransportHttp, "");
    }

    TempFolder root_;
    // Atomic because the test thread changes the flags while the peer's handler reads them.
    std::atomic<bool> probing_{false};
    std::atomic<bool> holdGoodbye_{false};
    // Declared after the flags its handler reads, so it is made after them and destroyed before
    // them. While probing_ is false the probe itself is held; a DELETE is answered at once unless
    // holdGoodbye_ is set.
    Testing::HttpPeer peer_{[this](const Testing::PeerRequest& request) {
        Testing::PeerReply reply{200, ""};
        if (request.method == "GET" && request.path == "/agent" && probing_.load()) {
            reply.body = ProbeBody("9.9", 12, "tok", "sess");
        } else if (request.method != "DELETE" || holdGoodbye_.load()) {
            reply.hold = true;
        }
        return reply;
    }};
};

TEST_F(StallingAgentTest, AnInterruptEndsTheConnectionAndAWaitingCallerTakesItsFailure) {
    auto server = MakeServer();
    // Two threads connect at once, as the engine and the policy thread do; the agent's probe
    // stalls, which alone would hold each of them for over a minute.
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> failures{0};
    auto connect = [&] {
        try {
            server->ConnectAgent();
        } catch (const AgentLaunchException&) {
            ++failures;
        }
    };
    std::thread first(connect);
    // Waits until the first probe has reached the peer, so the interrupt meets a probe under way.
    // The second thread may start before or after the interrupt; either way it must fail without a
    // request of its own.
    ASSERT_TRUE(peer_.WaitForRequests(1));
    std::thread second(connect);
    server->Interrupt();
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(peer_.Requests().size(), 1u) << "the second caller probed once more";
    EXPECT_EQ(server->GetStatusCheck().GetLaunchCount(), 0u);
    EXPECT_TRUE(server->IsInterrupted());

    // Interrupted for good: a later connection fails at once too.
    EXPECT_THROW(server->ConnectAgent(), AgentLaunchException);
    EXPECT_EQ(peer_.Requests().size(), 1u);
}

TEST_F(StallingAgentTest, ARequestUnderWayEndsAtTheInterruptAndTheGoodbyeStillGoesOut) {
    probing_ = true;
    auto server = MakeServer();
    server->ConnectAgent();
    AgentRequest request;
    ResetRequest(&request);
    server->PrepareAgentRequest(&request);
    request.method = "GET";
    request.path = "/game";
    AgentResponse response;
    int result = -1;
    const auto start = std::chrono::steady_clock::now();
    std::thread sender([&] { result = server->SendRequest(&request, &response); });
    // The probe was request 1, so the second one is "/game", now held by the peer. Interrupting
    // earlier could end the send before it reached the peer, and the count of 3 below would not
    // hold.
    ASSERT_TRUE(peer_.WaitForRequests(2));
    server->Interrupt();
    sender.join();
    // Reading `result` is sound only after the join, as the sender thread writes it.
    EXPECT_EQ(result, kSendFailed);
    peer_.ReleaseHeld();  // the peer answers one request at a time: the one it held goes
    server->ShutdownAgent();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    const auto requests = peer_.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].method, "DELETE");
    EXPECT_EQ(requests[2].path, "/agent");
}

TEST_F(StallingAgentTest, AGoodbyeTheAgentNeverAnswersHoldsTheEndBrieflyOnly) {
    probing_ = true;
    auto server = MakeServer();
    server->ConnectAgent();
    // Set after connecting, so that only the goodbye stalls. The limit below comes to 2 * 1000 +
    // 2000 = 4000 ms, far under the 15 s an ordinary request would wait.
    holdGoodbye_ = true;
    const auto start = std::chrono::steady_clock::now();
    server->ShutdownAgent();
    // The goodbye's own time-out, once over HTTP (the requests' idle time-out is 15 s).
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(2 * kGoodbyeTimeoutMs + 2000));
}

TEST(AgentServerStaticTest, ApplicationParentFolderIsTheBundleFoldersParent) {
    // The bundle's folder is "/Volumes/Install Media" and its parent "/Volumes". The result is
    // kept for the whole process, so this must be set before anything in the test program first
    // asks for the folder.
    ScopedEnv bundle("OSTV_MAIN_BUNDLE", "/Volumes/Install Media/Setup.app");
    EXPECT_EQ(AgentServer::GetApplicationParentFolder(), "/Volumes");
    // Made once for the run.
    ScopedEnv other("OSTV_MAIN_BUNDLE", "/elsewhere/a/b/Setup.app");
    EXPECT_EQ(AgentServer::GetApplicationParentFolder(), "/Volumes");
}

}  // namespace
}  // namespace Agent
