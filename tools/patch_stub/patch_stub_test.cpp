/*
 * Tests the stub at two levels: the Server class inside the test process, and the finished program
 * started as a child. The in-process tests start on port 0 and ask the server which port it got,
 * so they don't depend on a fixed one being free. The program's tests share a fixture that sends
 * the child's output to files in a temporary folder, learns its port from the port file and waits
 * for its exit. pid_ ties the fixture together: it is positive only while there is a child left to
 * reap.
 */
#include "tools/patch_stub/patch_stub.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/file_contents.h"
#include "testing/temp_folder.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the child gets
// the test's own environment.
extern char** environ;

namespace PatchStub {
namespace {

using namespace std::chrono_literals;
using ostv::testing::ReadFile;

// The stub doesn't parse the query; the text matters only for the comparison with the recorded
// body.
constexpr char kQuery[] =
    "<version program=\"RWMB\"><record program=\"Pvok\" component=\"cdn\" version=\"1\" />"
    "</version>";

// The server must already be started, since its port is read here. The time-outs are in seconds
// and keep a silent server from hanging a test.
httplib::Client ClientFor(const Server& server) {
    httplib::Client client("127.0.0.1", server.port());
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    return client;
}

TEST(PatchStubServer, AnswersTheVersionQueryAndRecordsIt) {
    Server server;
    std::string error;
    Options options;
    options.agentBuild = "3456";
    // The "&" is there to show that the address is escaped on its way into the XML.
    options.manifestUrl = "http://127.0.0.1:1/agent.mfil?a=1&b=2";
    ASSERT_TRUE(server.Start(options, 0, &error)) << error;
    EXPECT_EQ(server.Url(), "http://127.0.0.1:" + std::to_string(server.port()) + "/patch");

    httplib::Client client = ClientFor(server);
    auto answer = client.Post("/patch", kQuery, "text/html");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, MakeReply(options));
    // The check above takes its expected text from MakeReply itself, so a mistake there would go
    // unnoticed. This one spells the record out.
    EXPECT_NE(answer->body.find(
                  "component=\"Mac\" version=\"1\">;;;;3456;http://127.0.0.1:1/agent.mfil?a=1&amp;"
                  "b=2</record>"),
              std::string::npos)
        << answer->body;

    // Right path with the wrong method, then right method with the wrong path: both must match to
    // get a reply.
    auto other = client.Get("/patch");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404);
    auto elsewhere = client.Post("/geoip", kQuery, "text/html");
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->status, 404);

    const std::vector<Request> requests = server.Requests();
    // The two requests answered with 404 are recorded as well.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/patch");
    EXPECT_EQ(requests[0].contentType, "text/html");
    EXPECT_EQ(requests[0].body, kQuery);
}

TEST(PatchStubServer, RefusesStallsAndBreaksItsXmlWhenTold) {
    Server server;
    std::string error;
    ASSERT_TRUE(server.Start({}, 0, &error)) << error;
    httplib::Client client = ClientFor(server);

    // Each step starts from fresh Options, and SetOptions replaces the whole set, so the 403
    // doesn't carry over into the next step.
    Options refuse;
    refuse.status = 403;
    ASSERT_TRUE(server.SetOptions(refuse));
    auto refused = client.Post("/patch", kQuery, "text/html");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);

    Options broken;
    broken.malformed = true;
    ASSERT_TRUE(server.SetOptions(broken));
    auto cut = client.Post("/patch", kQuery, "text/html");
    ASSERT_TRUE(cut);
    // Halves with the same rounding down as the server does.
    EXPECT_EQ(cut->body, MakeReply(broken).substr(0, MakeReply(broken).size() / 2));

    Options own;
    own.body = "<not-a-reply";
    ASSERT_TRUE(server.SetOptions(own));
    auto body = client.Post("/patch", kQuery, "text/html");
    ASSERT_TRUE(body);
    EXPECT_EQ(body->body, "<not-a-reply");

    Options bad;
    bad.status = 7;
    // A status of 7 is below 100, so the options are refused.
    EXPECT_FALSE(server.SetOptions(bad));
}

TEST(PatchStubServer, StopEndsAStallAtOnce) {
    Server server;
    std::string error;
    Options stall;
    stall.stallMs = 600000;
    ASSERT_TRUE(server.Start(stall, 0, &error)) << error;
    std::thread client([&server] {
        httplib::Client stalled = ClientFor(server);
        // Replaces the 5 seconds from ClientFor, so that the client is still waiting when Stop is
        // called.
        stalled.set_read_timeout(60);
        stalled.Post("/patch", kQuery, "text/html");
    });
    // Without this wait, Stop could run before the request had arrived, and no stall would be
    // tested.
    ASSERT_TRUE(server.WaitForRequests(1, 10s));
    server.Stop();  // would wait the whole stall otherwise
    client.join();
    EXPECT_TRUE(server.WaitUntilStopped(1s));
}

TEST(PatchStubServer, StopsItselfAfterTheIdleLimit) {
    Server server;
    std::string error;
    Options idle;
    idle.idleExitMs = 50;
    // No request is sent, so the idle limit has to count from the start of the server.
    ASSERT_TRUE(server.Start(idle, 0, &error)) << error;
    EXPECT_TRUE(server.WaitUntilStopped(10s));
}

// The program itself, as the main job starts it.
class PatchStubProgram : public ::testing::Test {
protected:
    void TearDown() override {
        // Also runs after a failed assertion, so a child that is still running doesn't outlive its
        // test. The waitpid after the kill reaps it, leaving no zombie.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    void Spawn(std::vector<std::string> arguments) {
        ASSERT_TRUE(folder_.ok());
        // By convention the first argument is the program's own name, so the options start at
        // argv[1].
        arguments.insert(arguments.begin(), PATCH_STUB_PROGRAM);
        std::vector<char*> argv;
        // argv points into the strings of `arguments`, so that vector must not change between here
        // and the spawn. The null added below marks the end of the list.
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, folder_.File("stdout").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, folder_.File("stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn returns the error number itself instead of setting errno, so the result is
        // compared with 0.
        const int rc =
            posix_spawn(&pid_, PATCH_STUB_PROGRAM, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(rc, 0);
    }

    // The exit status, or -1 when the program has not ended within the bound.
    int WaitForExit(std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // With WNOHANG the call returns 0 at once while the child is still running, and its
            // pid once it has ended.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // The child is reaped and the system may reuse its pid, so TearDown must not
                // signal that number any more.
                pid_ = -1;
                // A child ended by a signal gives 128 plus its number, as shells do: SIGKILL, 9,
                // gives 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(2ms);
        }
        return -1;
    }

    uint16_t WaitForPortFile(const std::string& path) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = ReadFile(path);
            // The line feed ends the text, so seeing it means that the whole number is there; stoi
            // stops in front of it.
            if (!text.empty() && text.back() == '\n')
                return static_cast<uint16_t>(std::stoi(text));
            std::this_thread::sleep_for(2ms);
        }
        // Zero is never a port one can connect to, so it can stand for a time-out.
        return 0;
    }

    ostv::testing::TempFolder folder_{"ostv-patch-stub", ostv::testing::SystemTempRoot()};
    pid_t pid_ = -1;
};

TEST_F(PatchStubProgram, WritesItsPortAnswersLogsAndExitsWhenIdle) {
    const std::string portFile = folder_.File("port");
    // The limit has to be long enough for the query below to arrive and short enough that the
    // program soon ends by itself.
    Spawn({"--port-file=" + portFile, "--agent-build=77", "--manifest-url=http://x/a.mfil",
           "--idle-exit-ms=300"});
    const uint16_t port = WaitForPortFile(portFile);
    ASSERT_NE(port, 0);

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5);
    auto answer = client.Post("/patch", kQuery, "text/html");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find(";;;;77;http://x/a.mfil</record>"), std::string::npos);

    // Waiting for the exit first means that both output files are complete when they are read.
    EXPECT_EQ(WaitForExit(30s), 0);
    EXPECT_EQ(ReadFile(folder_.File("stdout")), std::to_string(port) + "\n");
    const std::string log = ReadFile(folder_.File("stderr"));
    EXPECT_NE(log.find("POST /patch -> 200"), std::string::npos) << log;
}

TEST_F(PatchStubProgram, RefusesABadOption) {
    // The value isn't a number, so the program ends at its arguments with status 2 and there is no
    // port to wait for.
    Spawn({"--status=abc"});
    EXPECT_EQ(WaitForExit(30s), 2);
}

}  // namespace
}  // namespace PatchStub
