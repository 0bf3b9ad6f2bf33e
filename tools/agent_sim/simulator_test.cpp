// The stand-in started in-process: the HTTP side's request reading, the end conditions, and
// start failures.
#include "tools/agent_sim/simulator.h"

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tools/agent_sim/sim_test_support.h"

namespace AgentSim {
namespace {

using sim_test::Http;
using sim_test::HttpResult;
using sim_test::kBoundMs;
using sim_test::ParseHttpReply;
using sim_test::ReadUpTo;
using sim_test::SendAll;
namespace fs = std::filesystem;

class SimulatorTest : public ::testing::Test {
protected:
    Options MakeOptions() {
        Options options;
        options.bundlePath = dir_.File("Agent.app");
        options.logPath = dir_.File("log.jsonl");
        options.inProcess = true;
        return options;
    }
    void StartWith(Options options) {
        simulator_ = std::make_unique<Simulator>(std::move(options));
        std::string error;
        ASSERT_TRUE(simulator_->Start(&error)) << error;
        port_ = simulator_->port();
    }
    void AddRules(const Json& rules) {
        ASSERT_EQ(Http(port_, "POST", "/__sim/rules", rules.dump()).status, 200);
    }
    // Raw bytes in, everything the server sends until it closes (or the bound) out.
    std::string Exchange(const std::string& bytes, size_t expect = 1 << 20) {
        int fd = sim_test::ConnectTcp(port_);
        EXPECT_GE(fd, 0);
        SendAll(fd, bytes);
        std::string got = ReadUpTo(fd, expect);
        close(fd);
        return got;
    }

    sim_test::TempDir dir_;
    std::unique_ptr<Simulator> simulator_;
    uint16_t port_ = 0;
};

TEST_F(SimulatorTest, PlacesFollowFromTheBundle) {
    StartWith(MakeOptions());
    EXPECT_EQ(simulator_->portFilePath(), dir_.File("Agent.dat"));
    EXPECT_EQ(sim_test::ReadFile(dir_.File("Agent.dat")), std::to_string(port_) + "\n");
    EXPECT_EQ(simulator_->pipeNames(),
              (std::vector<std::string>{dir_.File("Agent.app." + std::to_string(port_) + ".pipe"),
                                        dir_.File("Agent.app.pipe")}));
    simulator_->Stop();
    EXPECT_FALSE(fs::exists(dir_.File("Agent.dat")));
    EXPECT_FALSE(fs::exists(simulator_->pipeNames()[0]));
}

TEST_F(SimulatorTest, PortFileOfAnotherStandInIsLeftAlone) {
    StartWith(MakeOptions());
    sim_test::WriteFile(dir_.File("Agent.dat"), "1\n");  // someone else took the place since
    simulator_->Stop();
    EXPECT_EQ(sim_test::ReadFile(dir_.File("Agent.dat")), "1\n");
}

TEST_F(SimulatorTest, HttpRequestReading) {
    StartWith(MakeOptions());
    AddRules({{{"method", "POST"}, {"path", "/echo"}, {"reply", {{"body", "[{body.v}]"}}}}});
    struct Case {
        const char* name;
        std::string bytes;
        const char* statusLine;
        const char* body;  // null: not checked
    } cases[] = {
        {"chunked body",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         "4\r\n{\"v\"\r\n6;ext=1\r\n: \"ab\"\r\n1\r\n}\r\n0\r\n\r\n",
         "HTTP/1.1 200 OK", "[ab]"},
        {"bad request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
        {"bad version", "GET / SMTP/1.0\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
        {"header without colon", "GET / HTTP/1.1\r\nnocolon\r\n\r\n", "HTTP/1.1 400 Bad Request",
         ""},
        {"bad length", "POST /echo HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
         "HTTP/1.1 400 Bad Request", ""},
        {"body too large", "POST /echo HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large", ""},
        {"chunk too large",
         "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "ffffffffffffffff\r\n",
         "HTTP/1.1 413 Payload Too Large", ""},
        {"head too large", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'),
         "HTTP/1.1 431 Request Header Fields Too Large", ""},
        {"HTTP/1.0 closes after the reply", "GET /agent HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResult reply = ParseHttpReply(Exchange(c.bytes));
        EXPECT_EQ(reply.head.substr(0, reply.head.find("\r\n")), c.statusLine);
        if (c.body) {
            EXPECT_EQ(reply.body, c.body);
        }
    }
}

TEST_F(SimulatorTest, ExpectContinueAndKeepAlive) {
    StartWith(MakeOptions());
    AddRules({{{"method", "POST"}, {"path", "/echo"}, {"reply", {{"body", "<{body.v}>"}}}}});
    int fd = sim_test::ConnectTcp(port_);
    ASSERT_GE(fd, 0);
    const std::string body = R"({"v": "one"})";
    ASSERT_TRUE(SendAll(fd, "POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n"));
    EXPECT_EQ(ReadUpTo(fd, 25), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(SendAll(fd, body));
    std::string first = ReadUpTo(fd, 200, nullptr, 300);  // stays open: ends by the short wait
    HttpResult one = ParseHttpReply(first);
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.body, "<one>");
    EXPECT_EQ(one.Header("Connection"), "keep-alive");
    // A second request on the same connection.
    ASSERT_TRUE(SendAll(fd,
                        "POST /echo HTTP/1.1\r\nContent-Length: 12\r\nConnection: close\r\n"
                        "\r\n{\"v\": \"two\"}"));
    bool closed = false;
    HttpResult two = ParseHttpReply(ReadUpTo(fd, 1 << 16, &closed));
    EXPECT_EQ(two.body, "<two>");
    EXPECT_TRUE(closed);
    close(fd);
}

TEST_F(SimulatorTest, EndsByShutdownRequest) {
    StartWith(MakeOptions());
    EXPECT_EQ(simulator_->WaitFor(0), ExitReason::kRunning);
    EXPECT_EQ(Http(port_, "DELETE", "/agent").status, 200);
    EXPECT_EQ(simulator_->WaitFor(kBoundMs), ExitReason::kShutdownRequest);
    EXPECT_FALSE(fs::exists(dir_.File("Agent.dat")));
    EXPECT_LT(sim_test::ConnectTcp(port_), 0);
}

TEST_F(SimulatorTest, EndsWhenIdle) {
    Options options = MakeOptions();
    options.idleMs = 200;
    StartWith(options);
    EXPECT_EQ(simulator_->WaitFor(kBoundMs), ExitReason::kIdle);
}

TEST_F(SimulatorTest, IdleClockStandsWhileADelayedReplyIsPending) {
    Options options = MakeOptions();
    options.idleMs = 150;
    StartWith(options);
    AddRules({{{"path", "/slow"}, {"reply", {{"body", "done"}, {"delay_ms", 400}}}}});
    auto reply = std::async(std::launch::async, [this] { return Http(port_, "GET", "/slow"); });
    EXPECT_EQ(simulator_->WaitFor(kBoundMs), ExitReason::kIdle);
    HttpResult result = reply.get();
    EXPECT_EQ(result.body, "done");  // answered in full before the idle end
}

TEST_F(SimulatorTest, StopCutsADelayedReplyShort) {
    StartWith(MakeOptions());
    AddRules({{{"path", "/slow"}, {"reply", {{"body", "late"}, {"delay_ms", 600000}}}}});
    auto reply = std::async(std::launch::async, [this] { return Http(port_, "GET", "/slow"); });
    // The request is logged before its delay starts: wait for that line, then stop.
    const uint64_t deadline = sim_test::NowMs() + kBoundMs;
    while (sim_test::ReadLog(dir_.File("log.jsonl")).empty() && sim_test::NowMs() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const uint64_t start = sim_test::NowMs();
    simulator_->Stop();
    EXPECT_LT(sim_test::NowMs() - start, static_cast<uint64_t>(kBoundMs));
    HttpResult result = reply.get();
    EXPECT_TRUE(result.head.empty());
    EXPECT_EQ(simulator_->Wait(), ExitReason::kStopped);
}

TEST_F(SimulatorTest, ScriptedExitInProcessTearsDownLikeACrash) {
    StartWith(MakeOptions());
    AddRules({{{"path", "/crash"}, {"reply", {{"exit", 5}}}}});
    HttpResult reply = Http(port_, "GET", "/crash");
    EXPECT_TRUE(reply.head.empty());
    EXPECT_EQ(simulator_->WaitFor(kBoundMs), ExitReason::kCrash);
    EXPECT_EQ(simulator_->crashCode(), 5);
    EXPECT_TRUE(fs::exists(dir_.File("Agent.dat")));
    EXPECT_TRUE(fs::exists(simulator_->pipeNames()[1]));
    EXPECT_LT(sim_test::ConnectTcp(port_), 0);
}

TEST_F(SimulatorTest, StartFailures) {
    StartWith(MakeOptions());
    struct Case {
        const char* name;
        std::function<void(Options*)> change;
    } cases[] = {
        {"port taken", [this](Options* o) { o->port = port_; }},
        {"bad script", [](Options* o) { o->scriptText = "{\"rules\": 1}"; }},
        {"missing script file", [this](Options* o) { o->scriptPath = dir_.File("none.json"); }},
        {"log folder missing", [this](Options* o) { o->logPath = dir_.File("no/log"); }},
        {"port file folder missing",
         [this](Options* o) { o->portFileFolder = dir_.File("no-such-folder"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_test::TempDir other;
        Options options = MakeOptions();
        options.bundlePath = other.File("Agent.app");
        c.change(&options);
        Simulator second(options);
        std::string error;
        EXPECT_FALSE(second.Start(&error));
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(fs::exists(other.File("Agent.dat")));
        EXPECT_FALSE(fs::exists(other.File("Agent.app.pipe")));
    }
}

TEST_F(SimulatorTest, PipeFolderOpenToOthersIsRefused) {
    sim_test::TempDir open;
    fs::permissions(open.path(), fs::perms::all);  // 0777 without the sticky bit
    Options options = MakeOptions();
    options.bundlePath = open.File("Agent.app");
    Simulator simulator(options);
    std::string error;
    EXPECT_FALSE(simulator.Start(&error));
    EXPECT_NE(error.find("pipe"), std::string::npos) << error;
    // Served over HTTP only, the folder does not matter.
    options.transports = Transports::kHttpOnly;
    Simulator httpOnly(options);
    EXPECT_TRUE(httpOnly.Start(&error)) << error;
}

}  // namespace
}  // namespace AgentSim
