// The download servers' stand-in, through a plain HTTP client: ranges, each fault, the request
// log, the split layout, and the program.
#include "tools/download_server/download_server.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hash/md5.h"
#include "testing/temp_folder.h"

// Exercises the download servers from the client's side in two ways. The fixture runs two servers
// inside the test process and compares their answers over HTTP, and their request log, with a
// generated 1000-byte text. The program tests spawn the built executable instead, learn from its
// standard output that it listens, and judge it by its answers and its exit status. Both kinds
// depend on order: options must be set before the request they shape, and a child's output must be
// read before it is contacted or waited for.
extern char** environ;

namespace DownloadServer {
namespace {

// Makes text in which a wrong offset shows. 7 and 26 share no factor, so each run of 26 bytes
// holds every letter once, and i / 26 shifts the next run by one letter: bytes 0, 1 and 2 are 'a',
// 'h' and 'o', while byte 26 is (182 + 1) % 26 = 1, 'b'.
std::string Numbers(size_t size) {
    std::string text;
    for (size_t i = 0; i < size; ++i)
        text += static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return text;
}

// The length is written out in the expected Content-Range values, the logged body sizes and the
// throttle timing, so changing it means changing those too.
const std::string kFile = Numbers(1000);

class DownloadServerTest : public ::testing::Test {
protected:
    // Runs before each test, so options, files and the log never carry over from one test to
    // another.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(servers_.Start(2, &error)) << error;
        servers_.AddFile("/f", kFile);
    }

    // Each call uses a new client and so a new connection; a connection cut in one call cannot
    // disturb the next. The result is empty when the transfer fails, which is why callers check it
    // before reading the status. Redirects are not followed, as is the client's default.
    httplib::Result Get(int server, const std::string& path, const std::string& range = "") {
        httplib::Client client("127.0.0.1", servers_.port(server));
        client.set_read_timeout(10, 0);
        httplib::Headers headers;
        if (!range.empty())
            headers.emplace("Range", range);
        return client.Get(path.c_str(), headers);
    }

    Server servers_;
};

TEST_F(DownloadServerTest, RangesAreAnsweredWith206) {
    struct Case {
        const char* range;
        int status;
        std::string contentRange;
        std::string body;
    };
    // The edges of a 1000-byte file: an end past the file is clamped to 999, a suffix of 5 starts
    // at 1000 - 5 = 995, and a start of 1000 is one past the last byte and so unsatisfiable.
    const std::vector<Case> cases = {
        {"", 200, "", kFile},
        {"bytes=10-19", 206, "bytes 10-19/1000", kFile.substr(10, 10)},
        {"bytes=990-", 206, "bytes 990-999/1000", kFile.substr(990)},
        {"bytes=995-2000", 206, "bytes 995-999/1000", kFile.substr(995)},
        {"bytes=-5", 206, "bytes 995-999/1000", kFile.substr(995)},
        {"bytes=1000-1001", 416, "bytes */1000", ""},
        {"bytes=0-1,5-6", 200, "", kFile},  // several ranges: the whole file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        auto result = Get(0, "/f", c.range);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->get_header_value("Content-Range"), c.contentRange);
        // An error answer may carry a body of its own, so only the status and Content-Range count
        // for 416.
        if (c.status != 416) {
            EXPECT_EQ(result->body, c.body);
        }
    }
    auto missing = Get(1, "/nothing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST_F(DownloadServerTest, EachServerHasItsOwnFaults) {
    ServerOptions ignoring;
    ignoring.honourRange = false;
    servers_.SetOptions(1, ignoring);
    auto whole = Get(1, "/f", "bytes=10-19");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, kFile);
    // Server 0 still has default options, which shows that the fault set on server 1 stays there.
    auto honoured = Get(0, "/f", "bytes=10-19");
    ASSERT_TRUE(honoured);
    EXPECT_EQ(honoured->status, 206);

    ServerOptions scripted;
    // Four requests use this up in order: 503, then 0 which serves the file as 200, then 404; the
    // fourth finds the script empty and gets the lasting status 403.
    scripted.script = {503, 0, 404};
    scripted.status = 403;
    servers_.SetOptions(1, scripted);
    std::vector<int> statuses;
    for (int i = 0; i < 4; ++i)
        statuses.push_back(Get(1, "/f")->status);
    EXPECT_EQ(statuses, (std::vector<int>{503, 200, 404, 403}));

    // Each block starts from a fresh ServerOptions, so the faults of the block before do not leak
    // into this one.
    ServerOptions redirecting;
    redirecting.redirectTo = servers_.Url(0, "/moved");
    servers_.SetOptions(1, redirecting);
    auto redirect = Get(1, "/f");
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->status, 302);
    EXPECT_EQ(redirect->get_header_value("Location"), servers_.Url(0, "/moved/f"));

    // Cutting: the first answer stops inside its body, the second is whole.
    ServerOptions cutting;
    cutting.closeAfterBytes = 100;
    cutting.closeCount = 1;
    servers_.SetOptions(1, cutting);
    auto cut = Get(1, "/f");
    // A body shorter than announced can reach the caller as a failed result or as a short body;
    // either proves the cut.
    EXPECT_TRUE(!cut || cut->body.size() < kFile.size());
    auto again = Get(1, "/f");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, kFile);

    // The log holds this test's requests in order of arrival. The first two are read from the
    // front and the cut pair from the back, so the requests between them need not be counted.
    const std::vector<RequestRecord> log = servers_.Requests();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[0].server, 1);
    EXPECT_EQ(log[0].range, "bytes=10-19");
    EXPECT_EQ(log[0].status, 200);
    EXPECT_EQ(log[0].bodyBytes, 1000);
    EXPECT_EQ(log[1].server, 0);
    EXPECT_EQ(log[1].status, 206);
    EXPECT_EQ(log[1].bodyBytes, 10);
    EXPECT_TRUE(log[log.size() - 2].cut);
    EXPECT_FALSE(log.back().cut);
}

TEST_F(DownloadServerTest, DelayAndThrottleShapeTheAnswer) {
    ServerOptions slow;
    slow.delayMs = 200;
    slow.bytesPerSecond = 5000;  // 1000 bytes: about 200 ms
    servers_.SetOptions(0, slow);
    const auto start = std::chrono::steady_clock::now();
    auto result = Get(0, "/f");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result);
    EXPECT_EQ(result->body, kFile);
    // Delay and throttle add up to about 400 ms. The bound of 350 leaves some slack, yet neither
    // of them alone would reach it.
    EXPECT_GE(elapsed, std::chrono::milliseconds(350));
}

TEST_F(DownloadServerTest, FilesFromAFolderStayInsideIt) {
    ostv::testing::TempFolder folder;
    ASSERT_TRUE(folder.ok());
    std::filesystem::create_directories(folder / "sub");
    std::ofstream(folder / "sub/disk.bin", std::ios::binary) << "on disk";
    // Lies beside the served folder, not in it, so the request with ".." has a real file to miss.
    // The process id keeps test processes running at once from sharing the name.
    std::ofstream(folder / "../outside-" + std::to_string(getpid()), std::ios::binary) << "x";
    servers_.ServeFolder(folder.path());
    auto onDisk = Get(0, "/sub/disk.bin", "bytes=3-6");
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(onDisk->status, 206);
    EXPECT_EQ(onDisk->body, "disk");
    // Two paths that climb out of the folder, and one that names a directory, which is not a
    // regular file.
    const std::vector<std::string> refusedPaths = {"/../outside-" + std::to_string(getpid()),
                                                   "/sub/../../x", "/sub"};
    for (const std::string& path : refusedPaths) {
        SCOPED_TRACE(path);
        auto refused = Get(0, path);
        ASSERT_TRUE(refused);
        EXPECT_NE(refused->status, 200);
        EXPECT_NE(refused->body, "x");
    }
    // The file is outside the temporary folder, so it is removed by hand.
    std::remove((folder / "../outside-" + std::to_string(getpid())).c_str());
}

TEST(DownloadServerLayoutTest, SplitLayoutPutsADigestAfterEveryBlock) {
    const std::string data = Numbers(40);
    // Blocks of 16 bytes, parts of 32 data bytes: (16 + 32) × 2 = 96 stored bytes a part.
    const auto parts = LaySplitLayout("/d/file", data, 16, 32);
    // 40 bytes make blocks of 16, 16 and 8. With three digests the stream is 40 + 3 × 32 = 136
    // bytes, cut into 96 and 40.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].first, "/d/file.0");
    EXPECT_EQ(parts[1].first, "/d/file.1");
    EXPECT_EQ(parts[0].second.size(), 96u);
    EXPECT_EQ(parts[1].second.size(), 8u + 32u);
    const std::string stored = parts[0].second + parts[1].second;
    // Position in the rejoined stream; each block moves it on by its own length plus 32 digest
    // digits, so it must end exactly at the stream's end.
    size_t at = 0;
    for (size_t block = 0; block * 16 < data.size(); ++block) {
        const std::string chunk = data.substr(block * 16, 16);
        EXPECT_EQ(stored.substr(at, chunk.size()), chunk);
        uint8_t digest[16];
        Corvalen::Hash::MD5Buffer(digest, chunk.data(), static_cast<int32_t>(chunk.size()));
        // 32 digits and the terminator that the last snprintf writes.
        char hex[33];
        for (int i = 0; i < 16; ++i)
            std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        EXPECT_EQ(stored.substr(at + chunk.size(), 32), std::string(hex));
        at += chunk.size() + 32;
    }
    EXPECT_EQ(at, stored.size());
    EXPECT_TRUE(LaySplitLayout("/d/file", data, 0, 32).empty());
}

TEST(DownloadServerProgramTest, PrintsItsPortsServesAndStopsOnSignal) {
    ostv::testing::TempFolder folder;
    ASSERT_TRUE(folder.ok());
    std::ofstream(folder / "a.bin", std::ios::binary) << "abcdefgh";
    const std::string portFile = folder / "ports";
    const std::string root = "--root=" + folder.path();
    const std::string ports = "--port-file=" + portFile;
    // Holds bare pointers into `root` and `ports`, which must outlive the spawn; the closing
    // nullptr ends the list for posix_spawn.
    std::vector<const char*> argv = {
        DOWNLOAD_SERVER_PROGRAM, "--servers=2", root.c_str(), ports.c_str(),
        "--status=1:404",        "--split=4:4", nullptr};
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, DOWNLOAD_SERVER_PROGRAM, &actions, nullptr,
                          const_cast<char**>(argv.data()), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end closed, a child that dies early gives end of file
    // instead of a read that blocks forever.
    close(out[1]);
    FILE* printed = fdopen(out[0], "r");
    int first = 0;
    int second = 0;
    // Blocks until both ports are printed, so the requests below need no retry or sleep.
    ASSERT_EQ(std::fscanf(printed, "%d %d", &first, &second), 2);
    fclose(printed);

    httplib::Client client0("127.0.0.1", first);
    auto plain = client0.Get("/a.bin", {{"Range", "bytes=2-3"}});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body, "cd");
    // With --split=4:4 each part holds one 4-byte block and its digest, 4 + 32 = 36 bytes; part 1
    // starts at the file's fifth byte.
    auto part = client0.Get("/a.bin.1");
    ASSERT_TRUE(part);
    EXPECT_EQ(part->body.substr(0, 4), "efgh");
    EXPECT_EQ(part->body.size(), 36u);
    httplib::Client client1("127.0.0.1", second);
    auto refused = client1.Get("/a.bin");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 404);
    std::ifstream written(portFile);
    int fromFile0 = 0;
    int fromFile1 = 0;
    written >> fromFile0 >> fromFile1;
    EXPECT_EQ(fromFile0, first);
    EXPECT_EQ(fromFile1, second);

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A normal exit, not death by the signal: the program has to handle SIGTERM and return 0.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Starts the program (with `arguments` after its name) and waits until it has printed its port
// (it listens then). Answers its pid, 0 on failure.
pid_t StartListening(const std::vector<std::string>& arguments) {
    int printed[2];
    if (pipe(printed) != 0)
        return 0;
    std::vector<const char*> argv = {DOWNLOAD_SERVER_PROGRAM};
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, printed[1], 1);
    posix_spawn_file_actions_addclose(&actions, printed[0]);
    pid_t program = 0;
    const bool spawned = posix_spawn(&program, DOWNLOAD_SERVER_PROGRAM, &actions, nullptr,
                                     const_cast<char**>(argv.data()), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(printed[1]);
    char port[16];
    // Any output counts as the sign of listening; the port itself is not used. A program that ends
    // silently gives 0 bytes here, because the write end was closed above.
    const bool listening = spawned && read(printed[0], port, sizeof port) > 0;
    close(printed[0]);
    return listening ? program : 0;
}

// Starts the program from a child that ends as soon as the program listens; this process, as
// the subreaper, gets the orphan. Answers the program's pid, 0 on failure.
pid_t StartOrphaned(const std::vector<std::string>& arguments) {
    // Only the forked child learns the program's pid, so it comes back through this pipe.
    int report[2];
    if (pipe(report) != 0)
        return 0;
    const pid_t middle = fork();
    if (middle == 0) {
        const pid_t program = StartListening(arguments);
        (void)!write(report[1], &program, sizeof program);
        // Leaves without running the exit handlers and static destructors copied from the test
        // process.
        _exit(0);
    }
    close(report[1]);
    pid_t program = 0;
    const bool reported = read(report[0], &program, sizeof program) == sizeof program;
    close(report[0]);
    // Once this returns the middle process is gone, so the program has surely lost its parent.
    waitpid(middle, nullptr, 0);
    return reported ? program : 0;
}

// Waits up to `timeoutMs` for the child to end; its status, or -1 (the child killed) when it
// did not.
int WaitForEnd(pid_t child, int timeoutMs) {
    // A pidfd becomes readable when its process ends, so poll can wait with a time limit, which
    // waitpid lacks.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (pidfd >= 0) {
        pollfd ended{pidfd, POLLIN, 0};
        poll(&ended, 1, timeoutMs);
        close(pidfd);
    }
    int status = 0;
    // WNOHANG gives 0 while the child still runs, which leads to the kill below; the blocking
    // waitpid after it leaves no zombie.
    if (waitpid(child, &status, WNOHANG) == child)
        return status;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

TEST(DownloadServerProgramTest, EndsWhenIdleAndWhenItsParentEnds) {
    // Makes orphaned descendants children of this process; otherwise waitpid could not collect the
    // orphaned program's status.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Case {
        const char* name;
        bool orphaned;
        std::vector<std::string> arguments;
    };
    const std::vector<Case> cases = {
        {"idle for its limit", false, {"--idle-exit-ms=300"}},
        {"its parent ended", true, {}},  // the default idle limit is a minute
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t program = c.orphaned ? StartOrphaned(c.arguments) : StartListening(c.arguments);
        ASSERT_GT(program, 0);
        // Ten seconds is far above the 300 ms limit and far below the default minute, so the
        // orphan's end within it cannot come from idling.
        const int status = WaitForEnd(program, 10000);
        ASSERT_NE(status, -1);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // The setting belongs to the whole process, so it is put back for tests that run later.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace DownloadServer
