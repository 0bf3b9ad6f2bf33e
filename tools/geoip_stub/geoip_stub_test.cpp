/*
 * Checks the stub at two levels. The in-process tests start a Server on a free port, send it real
 * HTTP requests and compare both the answers and what the server recorded. The program tests spawn
 * the built executable in a fixture that sends its output to files in a temporary folder, learns
 * the port from a file the program writes, and judges it by its exit status. Waits are polls or
 * timed calls with generous bounds, so a slow machine does not fail a test and a hang still ends.
 */
#include "tools/geoip_stub/geoip_stub.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "testing/file_contents.h"
#include "testing/temp_folder.h"

extern char** environ;

namespace GeoIpStub {
namespace {

using namespace std::chrono_literals;

// Fixes the name and the root so that the fixture below can hold a folder as a plain member
// without constructor arguments.
class TempFolder : public ostv::testing::TempFolder {
public:
    TempFolder() : ostv::testing::TempFolder("ostv-geoip-stub", ostv::testing::SystemTempRoot()) {}
};

using ostv::testing::ReadFile;

// Reads the port when called, so the server must have been started. The time-outs, in seconds,
// keep a test from hanging on a server that never answers.
httplib::Client ClientFor(const Server& server) {
    httplib::Client client("127.0.0.1", server.port());
    client.set_connection_timeout(5);
    client.set_read_timeout(5);
    return client;
}

TEST(GeoIpStubServer, AnswersGeoIpAndRecordsEveryRequest) {
    Server server;
    std::string error;
    Options options;
    options.region = "eu";
    options.country = "DE";
    options.extraHeaders = {{"X-Extra", "1"}};
    ASSERT_TRUE(server.Start(options, 0, &error)) << error;
    // Port 0 was asked for, so port() has to report the one the system chose.
    EXPECT_NE(server.port(), 0);
    EXPECT_EQ(server.Url(), "http://127.0.0.1:" + std::to_string(server.port()) + "/geoip");

    httplib::Client client = ClientFor(server);
    auto answer = client.Get("/geoip");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 204);
    EXPECT_EQ(answer->get_header_value("X-Geoip-Region"), "eu");
    EXPECT_EQ(answer->get_header_value("X-Geoip-Country"), "DE");
    EXPECT_EQ(answer->get_header_value("X-Extra"), "1");
    EXPECT_TRUE(answer->body.empty());

    auto other = client.Post("/elsewhere", "payload", "text/plain");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404);

    // The order is certain because the second request was sent only after the first had been
    // answered.
    const std::vector<Request> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/geoip");
    EXPECT_EQ(requests[0].remoteAddress, "127.0.0.1");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, "/elsewhere");
    EXPECT_EQ(requests[1].body, "payload");
    EXPECT_EQ(requests[1].Header("content-type"), "text/plain");
}

TEST(GeoIpStubServer, OptionsChangeLaterAnswers) {
    Server server;
    std::string error;
    // Starts with the defaults (204, "US", "US") so that each value checked below can only come
    // from SetOptions.
    ASSERT_TRUE(server.Start({}, 0, &error)) << error;
    Options options;
    options.status = 503;
    options.region.reset();
    options.country = "FR";
    ASSERT_TRUE(server.SetOptions(options));

    httplib::Client client = ClientFor(server);
    auto answer = client.Get("/geoip");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    EXPECT_FALSE(answer->has_header("X-Geoip-Region"));
    EXPECT_EQ(answer->get_header_value("X-Geoip-Country"), "FR");
}

TEST(GeoIpStubServer, RefusesTextsThatWouldSplitTheAnswer) {
    struct Case {
        const char* name;
        Options options;
    };
    std::vector<Case> cases(5);
    cases[0] = {"region with CR LF", {}};
    cases[0].options.region = "US\r\nX-Injected: 1";
    cases[1] = {"country with LF", {}};
    cases[1].options.country = "US\n";
    cases[2] = {"extra value with zero byte", {}};
    // The explicit length of 3 keeps the zero byte; built from the bare literal, the string would
    // end at "a".
    cases[2].options.extraHeaders = {{"X-A", std::string("a\0b", 3)}};
    cases[3] = {"extra name with colon", {}};
    cases[3].options.extraHeaders = {{"X-A: b", "c"}};
    cases[4] = {"status out of range", {}};
    cases[4].options.status = 42;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        std::string error;
        EXPECT_FALSE(server.Start(c.options, 0, &error));
        EXPECT_FALSE(error.empty());
        // A refused Start must leave the server startable. Running it with valid options also lets
        // the same bad options be tried through SetOptions.
        ASSERT_TRUE(server.Start({}, 0, &error)) << error;
        EXPECT_FALSE(server.SetOptions(c.options));
    }
}

TEST(GeoIpStubServer, CloseDropsTheConnectionWithoutAnAnswer) {
    Server server;
    std::string error;
    Options options;
    options.closeConnection = true;
    ASSERT_TRUE(server.Start(options, 0, &error)) << error;
    httplib::Client client = ClientFor(server);
    auto answer = client.Get("/geoip");
    EXPECT_FALSE(answer);
    EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(GeoIpStubServer, StopEndsAStallAtOnce) {
    Server server;
    std::string error;
    Options options;
    // Two minutes is longer than the client's 60 s and the 30 s bound below, so the test passes
    // only if Stop cuts the stall short.
    options.stallMs = 120000;
    ASSERT_TRUE(server.Start(options, 0, &error)) << error;
    // Get blocks for as long as the stall lasts, so it needs a thread of its own while this one
    // calls Stop.
    std::thread client([&server] {
        httplib::Client c = ClientFor(server);
        c.set_read_timeout(60);
        (void)c.Get("/geoip");
    });
    // Makes sure that Stop meets a request already under way. An ASSERT would return with the
    // thread still joinable, and its destructor would then terminate the process.
    EXPECT_TRUE(server.WaitForRequests(1, 10s));  // the client thread is joined either way
    const auto before = std::chrono::steady_clock::now();
    server.Stop();
    client.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    EXPECT_TRUE(server.WaitUntilStopped(0ms));
}

TEST(GeoIpStubServer, StopsItselfAfterTheIdleLimit) {
    Server server;
    std::string error;
    Options options;
    // No request is ever sent, so the limit has to count from the start and not just from the last
    // answer.
    options.idleExitMs = 50;
    ASSERT_TRUE(server.Start(options, 0, &error)) << error;
    EXPECT_TRUE(server.WaitUntilStopped(10s));
    httplib::Client client = ClientFor(server);
    EXPECT_FALSE(client.Get("/geoip"));
}

TEST(GeoIpStubServer, LogLinesEscapeWhatTheClientSent) {
    Request request;
    request.method = "GET";
    request.path = "/geoip\n\x01";
    request.headers = {{"User-Agent", "agent \"x\"\r\nFAKE"}};
    request.body = "abc";
    // The quote becomes \x22 because plain quotes delimit the agent in the line. The body appears
    // only as its length, 3 for "abc".
    EXPECT_EQ(FormatLogLine(request, "204"),
              "GET /geoip\\x0A\\x01 -> 204 (user agent \"agent \\x22x\\x22\\x0D\\x0AFAKE\", "
              "3 body bytes)");
}

// The program itself, as the main job starts it.
class GeoIpStubProgram : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so no child outlives its test. The check matters because
    // kill with -1 would signal every process this user may signal.
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    void Spawn(std::vector<std::string> arguments) {
        ASSERT_TRUE(folder_.ok());
        // Goes in before the pointers are taken, since an insertion moves the strings and would
        // leave argv dangling.
        arguments.insert(arguments.begin(), GEOIP_STUB_PROGRAM);
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // O_TRUNC gives each run empty files when a test spawns the program several times.
        posix_spawn_file_actions_addopen(&actions, 1, folder_.File("stdout").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, folder_.File("stderr").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn returns the error number itself. The actions are destroyed before the
        // assertion, which may leave the method.
        const int rc =
            posix_spawn(&pid_, GEOIP_STUB_PROGRAM, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(rc, 0);
    }

    // The exit status, or -1 when the program has not ended within the bound.
    int WaitForExit(std::chrono::milliseconds bound) {
        // Polls with WNOHANG because waitpid has no time-out of its own.
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                // The child is reaped and its number may be reused, so TearDown must not signal
                // it.
                pid_ = -1;
                // Death by a signal is told apart as 128 plus its number: an unhandled SIGTERM
                // (15) gives 143, not 0.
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
            // The closing newline shows that the number is complete; without this check a
            // half-written "51234" could be read as 512.
            if (!text.empty() && text.back() == '\n')
                return static_cast<uint16_t>(std::stoi(text));
            std::this_thread::sleep_for(2ms);
        }
        return 0;
    }

    TempFolder folder_;
    pid_t pid_ = -1;
};

TEST_F(GeoIpStubProgram, WritesItsPortAnswersLogsAndExitsWhenIdle) {
    const std::string portFile = folder_.File("port");
    Spawn({"--port-file=" + portFile, "--region=SEA", "--country=SG", "--idle-exit-ms=300"});
    const uint16_t port = WaitForPortFile(portFile);
    ASSERT_NE(port, 0);

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5);
    auto answer = client.Get("/geoip");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 204);
    EXPECT_EQ(answer->get_header_value("X-Geoip-Region"), "SEA");
    EXPECT_EQ(answer->get_header_value("X-Geoip-Country"), "SG");

    EXPECT_EQ(WaitForExit(30s), 0);
    // Compares the whole output, so the port must be all that goes to stdout; the log belongs on
    // stderr.
    EXPECT_EQ(ReadFile(folder_.File("stdout")), std::to_string(port) + "\n");
    const std::string log = ReadFile(folder_.File("stderr"));
    EXPECT_NE(log.find("GET /geoip -> 204 (user agent"), std::string::npos) << log;
    EXPECT_NE(log.find("listening on http://127.0.0.1:" + std::to_string(port)), std::string::npos)
        << log;
}

TEST_F(GeoIpStubProgram, EndsOnSigterm) {
    const std::string portFile = folder_.File("port");
    // Ten minutes lies far beyond the 30 s wait, so the exit must come from the signal.
    Spawn({"--port-file=" + portFile, "--idle-exit-ms=600000"});
    ASSERT_NE(WaitForPortFile(portFile), 0);
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    EXPECT_EQ(WaitForExit(30s), 0);
}

TEST_F(GeoIpStubProgram, RejectsBadOptions) {
    const char* const bad[] = {"--port=70000", "--status=99", "--stall-ms=-1",
                               "--close=1",    "--unknown",   "--region=a\nb"};
    for (const char* argument : bad) {
        SCOPED_TRACE(argument);
        Spawn({argument});
        // The region is well formed as an option but refused as a header value, which gives 1; the
        // other arguments are usage errors and give 2.
        EXPECT_EQ(WaitForExit(30s), strcmp(argument, "--region=a\nb") == 0 ? 1 : 2);
    }
}

}  // namespace
}  // namespace GeoIpStub
