// The stand-in started in-process: the HTTP side's request reading, the end conditions, and
// start failures.
#include "tools/agent_sim/simulator.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // Keeps the bundle and the log inside the temporary folder. `inProcess` is what turns a
    // scripted exit into `kCrash` from Wait; without it, such a script would take the test program
    // down with it.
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
    // Posted without `?append`, so the new rules go in front of the script already loaded. The
    // request is a control request and leaves no line in the log, so tests that count log lines
    // need not allow for it.
    void AddRules(const Json& rules) {
        ASSERT_EQ(Http(port_, "POST", "/__sim/rules", rules.dump()).status, 200);
    }
    // Raw bytes in, everything the server sends until it closes (or the bound) out.
    std::string Exchange(const std::string& bytes, size_t expect = 1 << 20) {
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns a string.
        int fd = sim_test::ConnectTcp(port_);
        EXPECT_GE(fd, 0);
        SendAll(fd, bytes);
        std::string got = ReadUpTo(fd, expect);
        close(fd);
        return got;
    }

    sim_test::TempFolder dir_{"ostv-sim"};
    std::unique_ptr<Simulator> simulator_;
    uint16_t port_ = 0;
};

TEST_F(SimulatorTest, PlacesFollowFromTheBundle) {
    StartWith(MakeOptions());
    EXPECT_EQ(simulator_->portFilePath(), dir_.File("Agent.dat"));
    EXPECT_EQ(sim_test::ReadFile(dir_.File("Agent.dat")), std::to_string(port_) + "\n");
    // The order matters to the other tests: index 0 is the pipe with the port in its name, index 1
    // the one without. With port 5000 they would be Agent.app.5000.pipe and Agent.app.pipe.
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
    // The reply is built from member `v` of the parsed request body, so the right text comes back
    // only if the body was reassembled and read as JSON.
    AddRules({{{"method", "POST"}, {"path", "/echo"}, {"reply", {{"body", "[{body.v}]"}}}}});
    // The chunked case splits the JSON into pieces of 4, 6 and 1 bytes that join to {"v": "ab"},
    // with an extension after the second size to be skipped. The too-large cases announce a size
    // but send no such body, so the answer has to come from the announcement alone. The last chunk
    // size is the largest 64-bit value, which would wrap if simply added to a running total.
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
        // Reads until the server closes. The malformed requests do not ask for a close, so these
        // cases also depend on the server hanging up by itself after an error, as it does after an
        // HTTP/1.0 request.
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
    // The interim reply is exactly 25 bytes: 21 for the status line and 4 for the two line ends.
    // Reading just that many shows it arrives while the body is still held back, and leaves the
    // stream at the start of the final reply.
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
    // Set by the read when the server ends the connection, which tells a real close after
    // "Connection: close" from a read that merely ran out of time.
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
    // Teardown happens inside the wait, on this thread, so the port file and the listening socket
    // can be checked only after it returns.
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
    // The request needs its own thread because this one must sit in WaitFor, where the idle limit
    // is watched.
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
    // The connection ends without a status line: the cut delay drops the reply instead of sending
    // it early.
    EXPECT_TRUE(result.head.empty());
    // The reason is remembered, so a Wait after Stop returns at once with it.
    EXPECT_EQ(simulator_->Wait(), ExitReason::kStopped);
}

TEST_F(SimulatorTest, AClientThatHangsUpEndsItsDelayAndTheIdleClockRunsAgain) {
    // A stall the client gave up on must not keep the stand-in alive for the whole delay.
    Options options = MakeOptions();
    options.idleMs = 300;
    StartWith(options);
    AddRules({{{"path", "/stall"}, {"reply", {{"body", "late"}, {"delay_ms", 600000}}}}});
    const int fd = sim_test::ConnectTcp(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sim_test::SendAll(fd, "GET /stall HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(sim_test::WaitForRequests(dir_.File("log.jsonl"), "GET", "/stall", 1).size(), 1u);
    const uint64_t start = sim_test::NowMs();
    close(fd);
    // The scripted delay is ten minutes and holds the idle clock while pending. Reaching `kIdle`
    // within the bound is therefore possible only if the hang-up ended the delay; otherwise this
    // would return `kRunning`.
    EXPECT_EQ(simulator_->WaitFor(kBoundMs), ExitReason::kIdle);
    EXPECT_LT(sim_test::NowMs() - start, static_cast<uint64_t>(kBoundMs));
}

TEST_F(SimulatorTest, ScriptedExitInProcessTearsDownLikeACrash) {
    StartWith(MakeOptions());
    AddRules({{{"path", "/crash"}, {"reply", {{"exit", 5}}}}});
    HttpResult reply = Http(port_, "GET", "/crash");
    // A scripted exit takes effect in place of the reply, so the client sees the connection drop
    // with no bytes of an answer.
    EXPECT_TRUE(reply.head.empty());
    EXPECT_EQ(simulator_->WaitFor(kBoundMs), ExitReason::kCrash);
    EXPECT_EQ(simulator_->crashCode(), 5);
    // The port file and the pipe stay behind while the port refuses connections. This is the stale
    // state a client finds after a real crash, and the opposite of the orderly end.
    EXPECT_TRUE(fs::exists(dir_.File("Agent.dat")));
    EXPECT_TRUE(fs::exists(simulator_->pipeNames()[1]));
    EXPECT_LT(sim_test::ConnectTcp(port_), 0);
}

TEST_F(SimulatorTest, StartFailures) {
    StartWith(MakeOptions());
    // Each case changes one setting of options that would otherwise start. In the last one the
    // script file is valid, so only naming a scenario as well can be what makes Start refuse.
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
        {"script file and scenario",
         [this](Options* o) {
             sim_test::WriteFile(dir_.File("s.json"), R"({"rules": []})");
             o->scriptPath = dir_.File("s.json");
             o->scenario = "full_run";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim_test::TempFolder other{"ostv-sim"};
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

TEST_F(SimulatorTest, RotatedTokenIsRetired) {
    StartWith(MakeOptions());
    AddRules(
        {{{"path", "/rotate"}, {"times", 1}, {"reply", {{"status", 401}, {"rotate_token", true}}}},
         {{"path", "/echo"}, {"reply", {{"body", "ok"}}}}});
    // Reads the token the way a client does, from the body of the probe, so it can be compared
    // with what the accessor reports.
    auto probeToken = [this] {
        std::string token;
        EXPECT_TRUE(
            sim_test::ScanString(Http(port_, "GET", "/agent").body, "authorization", &token));
        return token;
    };
    const std::string old = simulator_->authorization();
    EXPECT_EQ(probeToken(), old);
    EXPECT_EQ(Http(port_, "GET", "/rotate", "", {{"Authorization", old}}).status, 401);
    const std::string fresh = simulator_->authorization();
    EXPECT_NE(fresh, old);
    EXPECT_EQ(fresh.size(), 32u);
    // The order of the rows is fixed by the log checks below, which pick entries by index. The
    // second row spells the header name in lower case, since HTTP header names ignore case.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    } cases[] = {
        {"old token", {{"Authorization", old}}, 401},
        {"old token again", {{"authorization", old}}, 401},
        {"new token", {{"Authorization", fresh}}, 200},
        {"no token", {}, 200},  // only --require-authorization asks for one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Http(port_, "GET", "/echo", "", c.headers).status, c.status);
    }
    EXPECT_EQ(probeToken(), fresh);  // the next probe hands out the new one
    const std::vector<Json> log = sim_test::ReadLog(dir_.File("log.jsonl"));
    // Seven logged requests: the first probe (0), the rotation (1), the four cases (2 to 5) and
    // the last probe (6). Posting the rules is not counted.
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[1]["faults"], Json({"rotate_token"}));
    EXPECT_EQ(log[2]["rule"], "(old token)");
    EXPECT_EQ(log[4]["status"], 200);  // the script answered the new token
}

TEST_F(SimulatorTest, GameSessionChildIsReportedWhileItRuns) {
    StartWith(MakeOptions());
    const std::string launch = R"({"uid": "sim_game", "launch_arguments": ["-x"]})";
    HttpResult start = Http(port_, "POST", "/gamesession", launch);
    ASSERT_EQ(start.status, 200);
    EXPECT_EQ(start.JsonBody()["response_uri"], "/operations/gamesession/sim_game");
    // A second launch before the first game ends: two sessions.
    ASSERT_EQ(Http(port_, "POST", "/gamesession", launch).status, 200);
    const Json sessions = Http(port_, "GET", "/operations/gamesession/sim_game").JsonBody();
    ASSERT_EQ(sessions.size(), 2u) << sessions.dump();
    const long first = sessions["session_0"]["pid"].get<long>();
    const long second = sessions["session_1"]["pid"].get<long>();
    EXPECT_NE(first, second);
    for (long pid : {first, second}) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(sim_test::ParentPid(pid), static_cast<long>(getpid()));
        // Started with a fixed argument list: the lifetime, nothing from the request.
        std::string command = sim_test::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        // The kernel separates arguments with NUL bytes, so the length of 12 is given explicitly:
        // 6 bytes for the name and 6 for the lifetime. The literal is split because "\0" directly
        // followed by the digit 6 would be read as one octal escape.
        EXPECT_EQ(command, std::string("sleep\0"
                                       "6.000\0",
                                       12));
    }
    EXPECT_EQ(Http(port_, "GET", "/__sim/state").JsonBody()["vars"]["sessions_sim_game"], sessions);

    ASSERT_EQ(kill(static_cast<pid_t>(first), SIGTERM), 0);  // default action, not blocked
    // Ended children are taken out just before a request is handled, so the process must have
    // ended before the next poll, or that poll could still report it.
    ASSERT_TRUE(sim_test::WaitUntilEnded(first));
    const Json left = Http(port_, "GET", "/operations/gamesession/sim_game").JsonBody();
    // The remaining session keeps its key; session_1 is not renumbered when session_0 goes.
    EXPECT_EQ(left, Json({{"session_1", sessions["session_1"]}}));
    EXPECT_EQ(sim_test::ProcessState(first), '\0');  // collected by the stand-in

    // The orderly end does not leave the other game running.
    simulator_->Stop();
    EXPECT_EQ(sim_test::ProcessState(second), '\0');
}

TEST_F(SimulatorTest, SessionLifetimeComesFromTheScript) {
    StartWith(MakeOptions());
    ASSERT_EQ(Http(port_, "POST", "/__sim/vars", R"({"session_ms": 1234})").status, 200);
    ASSERT_EQ(Http(port_, "POST", "/gamesession", R"({"uid": "sim_game"})").status, 200);
    const Json sessions = Http(port_, "GET", "/operations/gamesession/sim_game").JsonBody();
    // The defaults turn a missing session into pid -1, so the next line fails with the reply
    // printed instead of an exception being thrown.
    const long pid = sessions.value("session_0", Json::object()).value("pid", -1L);
    ASSERT_GT(pid, 0) << sessions.dump();
    EXPECT_EQ(sim_test::ReadFile("/proc/" + std::to_string(pid) + "/cmdline"),
              std::string("sleep\0"
                          "1.234\0",
                          12));

    // A child that ends by itself is taken out of the polls.
    ASSERT_EQ(Http(port_, "POST", "/__sim/vars", R"({"session_ms": 0})").status, 200);
    ASSERT_EQ(Http(port_, "POST", "/gamesession", R"({"uid": "client"})").status, 200);
    Json left;
    const uint64_t deadline = sim_test::NowMs() + kBoundMs;
    for (;;) {
        left = Http(port_, "GET", "/operations/gamesession/client").JsonBody();
        if (left.empty() || sim_test::NowMs() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(left, Json::object());
}

TEST_F(SimulatorTest, KeptStateOutlivesACrash) {
    Options options = MakeOptions();
    // `keepState` is left unset here, so it is the scenario's own script that asks for the state
    // to be kept.
    options.scenario = "install_crash";
    StartWith(options);
    const std::string statePath = simulator_->stateFilePath();
    EXPECT_EQ(statePath, dir_.File("Agent.sim-state.json"));
    ASSERT_EQ(Http(port_, "POST", "/install", R"({"uid": "g"})").status, 201);
    ASSERT_EQ(Http(port_, "POST", "/operations/install/g", R"({"game_dir": "/games/g"})").status,
              200);
    // A running game is not part of what a relaunch may report.
    ASSERT_EQ(Http(port_, "POST", "/gamesession", R"({"uid": "sim_game"})").status, 200);
    EXPECT_EQ(Http(port_, "GET", "/operations/install/g").JsonBody()["state"], 1001);
    EXPECT_TRUE(Http(port_, "GET", "/operations/install/g").head.empty());  // it died here
    ASSERT_EQ(simulator_->WaitFor(kBoundMs), ExitReason::kCrash);
    struct stat info {};
    ASSERT_EQ(stat(statePath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const Json kept = Json::parse(sim_test::ReadFile(statePath));
    EXPECT_EQ(kept["vars"]["dir_g"], "/games/g");
    EXPECT_FALSE(kept["vars"].contains("sessions_sim_game"));

    StartWith(options);  // the relaunch, at the same place
    // The sequence goes 1001, then the poll that crashed, then 1003. The crashed poll counts as
    // taken because its state was saved before the exit; had it been lost, the relaunch would
    // repeat that step and crash again.
    EXPECT_EQ(Http(port_, "GET", "/operations/install/g").JsonBody()["state"], 1003);
    EXPECT_EQ(Http(port_, "GET", "/operations/install/g").JsonBody()["state"], 1005);
    const Json done = Http(port_, "GET", "/operations/install/g").JsonBody();
    EXPECT_EQ(done["state"], 1200);
    EXPECT_EQ(done["install_dir"], "/games/g");
    EXPECT_EQ(Http(port_, "GET", "/operations/gamesession/sim_game").JsonBody(), Json::object());
    simulator_->Stop();
    EXPECT_TRUE(fs::exists(statePath));  // kept after an orderly end too

    // A state file that cannot be read is ignored: the job starts over.
    sim_test::WriteFile(statePath, "{\"vars\": ");
    // The text written above is cut off in the middle of a value. Start must still succeed, and
    // the sequence is back at 1001 instead of going on from the finished job.
    StartWith(options);
    EXPECT_EQ(Http(port_, "GET", "/operations/install/g").JsonBody()["state"], 1001);
}

TEST_F(SimulatorTest, StateIsNotKeptUnlessAsked) {
    StartWith(MakeOptions());
    ASSERT_EQ(Http(port_, "GET", "/game").status, 200);
    // The path is known even when nothing is written to it, which lets the test look for the file
    // that must not exist.
    EXPECT_FALSE(fs::exists(simulator_->stateFilePath()));
    simulator_->Stop();
    Options options = MakeOptions();
    options.keepState = true;
    StartWith(options);
    // Control requests change the script's state too, and the file already holds the change by the
    // time the 200 arrives.
    ASSERT_EQ(Http(port_, "POST", "/__sim/vars", R"({"marker": 1})").status, 200);
    EXPECT_EQ(Json::parse(sim_test::ReadFile(simulator_->stateFilePath()))["vars"]["marker"], 1);
}

TEST_F(SimulatorTest, PipeFolderOpenToOthersIsRefused) {
    sim_test::TempFolder open{"ostv-sim"};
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
    // Same folder and same permissions: only the transports differ, which shows that the refusal
    // belongs to the pipes and not to the port file or the bundle path.
    EXPECT_TRUE(httpOnly.Start(&error)) << error;
}

}  // namespace
}  // namespace AgentSim
