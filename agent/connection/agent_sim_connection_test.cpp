// The connection against the agent stand-in: laid out as "Agent.app" where the client looks for
// it, not running, launched by the client itself, probed until it answers, spoken to over HTTP
// and the named pipe, and told goodbye.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/connection/agent_server.h"
#include "agent/connection/agent_transport.h"
#include "agent/testing/loopback_peer.h"
#include "agent/testing/wait_until.h"
#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"
#include "tools/agent_sim/sim_bundle.h"

namespace Agent {
namespace {

using ostv::testing::TempFolder;
using ostv::testing::WriteFileMakingFolders;

using Json = nlohmann::ordered_json;

// Whether the process runs (a zombie has ended).
bool IsRunning(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

class SimConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        WriteFileMakingFolders(Program(), "x");
        logPath_ = root_.File("requests.jsonl");
        Json config = Json::object();
        config["log"] = logPath_;
        config["idle_ms"] = 20000;  // ends by itself should a test fail before the goodbye
        std::string error;
        ASSERT_TRUE(
            AgentSim::LayOutBundle(AGENT_SIM_EXECUTABLE, AgentFolder(), config, &bundle_, &error))
            << error;
        // Until the stand-in writes its own, the port file names a port nothing listens on, so
        // that no probe of this test reaches whatever may listen on the default port.
        WriteFileMakingFolders(PortFile(), std::to_string(Testing::ClosedPort()) + "\n");
    }
    void TearDown() override {
        if (pid_ > 0 && IsRunning(pid_))
            kill(pid_, SIGKILL);
    }

    std::string Program() const { return root_.File("bin/setup"); }
    std::string AgentFolder() const { return root_.File("bin/Apps/Ostravel/Agent"); }
    std::string PortFile() const { return AgentFolder() + "/Agent.dat"; }

    std::vector<Json> Log() const {
        std::vector<Json> entries;
        std::ifstream in(logPath_);
        std::string line;
        while (std::getline(in, line))
            entries.push_back(Json::parse(line, nullptr, false));
        return entries;
    }

    static bool WaitUntil(const std::function<bool()>& done) {
        return Testing::WaitUntil(done, Testing::kPeerBoundMs);
    }

    TempFolder root_;
    std::string bundle_;
    std::string logPath_;
    int pid_ = -1;
};

TEST_F(SimConnectionTest, LaunchesTheAgentAndTalksOverBothTransports) {
    const std::string session = "0123456789abcdef0123456789abcdefTAIL";
    AgentServer server(Program(), "deDE", "ptr", kTransportHttp, session);

    // The first request launches the agent: nothing answered the probe.
    AgentRequest request;
    request.method = "GET";
    request.path = "/game";
    server.PrepareAgentRequest(&request);
    pid_ = server.GetPid();
    EXPECT_GT(pid_, 0);
    EXPECT_NE(pid_, getpid());
    EXPECT_EQ(server.GetAgentPath(), bundle_);
    EXPECT_EQ(std::to_string(server.GetPort()) + "\n", ostv::testing::ReadFile(PortFile()));
    // The session reached the agent whole in its one argument, cut to 31 characters.
    EXPECT_EQ(server.GetSession(), session.substr(0, 31));
    EXPECT_EQ(server.GetToken().size(), 32u);
    EXPECT_FALSE(server.GetAgentVersion().empty());

    AgentResponse response;
    ASSERT_EQ(SendAgentRequest(&request, &response), kSendDelivered);
    EXPECT_EQ(response.status, 200);
    ParsedData parsed;
    EXPECT_TRUE(server.ParseResponseBody(response, &parsed));

    AgentRequest overPipe;
    overPipe.method = "POST";
    overPipe.path = "/agent";
    const std::string body = "{\n\t\"opt_in_feedback\" : true\n}";
    overPipe.SetBody(body);
    server.PrepareAgentRequest(&overPipe);
    overPipe.transportMode = kTransportPipe;
    AgentResponse pipeResponse;
    ASSERT_EQ(SendAgentRequest(&overPipe, &pipeResponse), kSendDelivered);
    EXPECT_EQ(pipeResponse.status, 200);
    EXPECT_TRUE(server.ParseResponseBody(pipeResponse, &parsed));

    server.ShutdownAgent();
    EXPECT_TRUE(WaitUntil([&] { return !IsRunning(pid_); })) << "the agent did not end";

    // What the agent saw: probes, the game list over HTTP, the opt-in over the pipe, goodbye.
    const std::vector<Json> log = Log();
    ASSERT_GE(log.size(), 4u);
    const Json& game = log[log.size() - 3];
    EXPECT_EQ(game["transport"], "http");
    EXPECT_EQ(game["method"], "GET");
    EXPECT_EQ(game["path"], "/game");
    EXPECT_EQ(game["headers"].value("Authorization", ""), server.GetToken());
    EXPECT_EQ(game["headers"].value("pid", ""), std::to_string(getpid()));
    const Json& optIn = log[log.size() - 2];
    EXPECT_EQ(optIn["transport"], "pipe");
    EXPECT_EQ(optIn["pipe"], bundle_ + "." + std::to_string(server.GetPort()) + ".pipe");
    EXPECT_EQ(optIn["method"], "POST");
    EXPECT_EQ(optIn["body"], body);
    const Json& goodbye = log.back();
    EXPECT_EQ(goodbye["method"], "DELETE");
    EXPECT_EQ(goodbye["path"], "/agent");
    for (size_t i = 0; i + 3 < log.size(); ++i) {
        EXPECT_EQ(log[i]["method"], "GET");
        EXPECT_EQ(log[i]["path"], "/agent");
    }
}

TEST_F(SimConnectionTest, ARunningAgentIsFoundWithoutLaunchingAnother) {
    AgentServer first(Program(), "enUS", "default", kTransportHttpFirst, "");
    first.ConnectAgent();
    pid_ = first.GetPid();

    // A second client finds the same agent through its port file.
    AgentServer second(Program(), "enUS", "default", kTransportHttpFirst, "");
    second.ConnectAgent();
    EXPECT_EQ(second.GetPid(), pid_);
    EXPECT_EQ(second.GetPort(), first.GetPort());
    EXPECT_EQ(second.GetToken(), first.GetToken());

    first.ShutdownAgent();
    EXPECT_TRUE(WaitUntil([&] { return !IsRunning(pid_); }));
    second.ShutdownAgent();  // the agent is gone: the goodbye fails quietly
}

}  // namespace
}  // namespace Agent
