/*
 * Runs small system programs as real children and checks what the parent learns of their output,
 * end, status and /proc record; the stat parser is fed hand-made records instead. The flow in most
 * process tests is Spawn, then a ProcessWatch that waits for the end and, for a child, collects
 * it. OutputOf wraps that flow for tests that look at the program's output. Since Spawn leaves
 * collection to the caller, each test that starts a child also sees to its collection, by a child
 * watch or ReleaseProcess.
 */
#include "platform/launch/launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/scoped_env.h"

namespace Platform::Launch {
namespace {

// Upper limit for waits that should succeed. Wait returns once the end is seen, so a generous
// limit costs time only when a test fails.
constexpr int kBoundMs = 10000;

// Runs the program to its end and gives its standard output (empty when it cannot start).
std::string OutputOf(SpawnRequest request, int* status = nullptr) {
    // The request is taken by value, so turning capture on here doesn't change the caller's copy.
    request.captureOutput = true;
    pid_t pid = -1;
    int fd = -1;
    if (!Spawn(request, &pid, &fd, nullptr)) {
        return std::string();
    }
    std::string output;
    char buffer[256];
    // Reads to the end before waiting: a program that fills the pipe blocks until somebody reads,
    // so waiting first could run into the time limit. Zero (every write end closed) and an error
    // both end the loop.
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        output.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    ProcessWatch watch(pid, true);
    EXPECT_EQ(watch.Wait(kBoundMs), WaitOutcome::kEnded);
    if (status != nullptr) {
        *status = watch.exitStatus();
    }
    return output;
}

TEST(LaunchTest, SpawnPassesEveryArgumentAsItIs) {
    SpawnRequest request;
    request.executable = "/bin/echo";
    // A shell would expand or run the last three. The first holds a blank and must still arrive as
    // one argument; echo puts one blank between arguments.
    request.arguments = {"a b", "$HOME", "`id`;", "*"};
    EXPECT_EQ(OutputOf(request), "a b $HOME `id`; *\n");  // no shell saw them
}

TEST(LaunchTest, SpawnStartsInTheWorkingFolderWithOnlyStandardDescriptors) {
    SpawnRequest request;
    request.executable = "/bin/pwd";
    request.workingDirectory = "/usr";
    EXPECT_EQ(OutputOf(request), "/usr\n");

    // A descriptor opened without close-on-exec stays out of the child.
    const int opened = open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    // F_DUPFD gives the lowest free descriptor from 50 up and clears close-on-exec on the copy, so
    // only Spawn's own closing can keep it out of ls.
    const int leaked = fcntl(opened, F_DUPFD, 50);  // clear of the descriptors ls opens itself
    close(opened);
    ASSERT_GE(leaked, 50);
    SpawnRequest list;
    list.executable = "/bin/ls";
    list.arguments = {"/proc/self/fd"};
    const std::string fds = OutputOf(list);
    close(leaked);
    // Into a pipe, ls writes one sorted name per line, so the standard three come out together.
    EXPECT_NE(fds.find("0\n1\n2\n"), std::string::npos);
    // The line breaks on both sides make this match a whole entry: 50 must not be found inside
    // 150.
    EXPECT_EQ(fds.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << fds;
}

TEST(LaunchTest, SpawnFailuresGiveTheReason) {
    struct Case {
        const char* name;
        SpawnRequest request;
        int error;
    };
    SpawnRequest missing;
    missing.executable = "/no/such/program";
    // The file exists but has no execute bit, which execution refuses even for root.
    SpawnRequest notExecutable;
    notExecutable.executable = "/etc/passwd";
    SpawnRequest badFolder;
    badFolder.executable = "/bin/true";
    badFolder.workingDirectory = "/no/such/folder";
    SpawnRequest empty;
    const Case cases[] = {
        {"missing program", missing, ENOENT},
        {"not executable", notExecutable, EACCES},
        {"bad working folder", badFolder, ENOENT},
        {"no program", empty, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t pid = -1;
        int error = 0;
        EXPECT_FALSE(Spawn(c.request, &pid, nullptr, &error));
        EXPECT_EQ(error, c.error);
        // A failed start must leave the caller's pid as it was.
        EXPECT_EQ(pid, -1);
    }
}

TEST(LaunchTest, WatchSeesTheEndAndTheStatus) {
    struct Case {
        const char* name;
        const char* program;
        std::vector<std::string> arguments;
        int signal;  // sent after start; 0 for none
        int status;
    };
    const Case cases[] = {
        {"exit 0", "/bin/true", {}, 0, 0},
        {"exit 1", "/bin/false", {}, 0, 1},
        {"killed", "/bin/sleep", {"30"}, SIGKILL, SIGKILL},
        {"terminated", "/bin/sleep", {"30"}, SIGTERM, SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnRequest request;
        request.executable = c.program;
        request.arguments = c.arguments;
        pid_t pid = -1;
        ASSERT_TRUE(Spawn(request, &pid, nullptr, nullptr));
        ProcessWatch watch(pid, true);
        if (c.signal != 0) {
            // The sleep lasts 30 s, longer than the 10 s limit, so an end seen below must come
            // from the signal. The cases without a signal skip this look because their program may
            // already have ended.
            EXPECT_EQ(watch.Wait(0), WaitOutcome::kRunning);
            kill(pid, c.signal);
        }
        EXPECT_EQ(watch.Wait(kBoundMs), WaitOutcome::kEnded);
        EXPECT_TRUE(watch.hasStatus());
        EXPECT_EQ(watch.exitStatus(), c.status);
        // The child has been collected by now, so this answer has to come from what the watch
        // remembers.
        EXPECT_EQ(watch.Wait(0), WaitOutcome::kEnded);  // and stays so
        // A zombie keeps its /proc record, so a missing one shows collection and not merely the
        // end.
        EXPECT_FALSE(ReadProcessStat(pid, nullptr));    // collected
    }
    // To waitpid, -1 means any child, so passing it on could collect a process that belongs to
    // someone else.
    ProcessWatch none(-1, true);
    EXPECT_EQ(none.Wait(0), WaitOutcome::kFailed);
}

TEST(LaunchTest, WatchOfAnotherProcessSeesItsEndWithoutStatus) {
    SpawnRequest request;
    request.executable = "/bin/sleep";
    request.arguments = {"30"};
    pid_t pid = -1;
    ASSERT_TRUE(Spawn(request, &pid, nullptr, nullptr));
    ProcessWatch other(pid, false);  // as if someone else had started it
    EXPECT_EQ(other.Wait(20), WaitOutcome::kRunning);
    kill(pid, SIGKILL);
    // Nobody has collected the killed process, so it is a zombie here, and the watch must count
    // that as ended while leaving it in place.
    EXPECT_EQ(other.Wait(kBoundMs), WaitOutcome::kEnded);
    EXPECT_FALSE(other.hasStatus());
    ProcessWatch parent(pid, true);
    EXPECT_EQ(parent.Wait(kBoundMs), WaitOutcome::kEnded);  // the zombie is still ours to collect
}

TEST(LaunchTest, ReleasedProcessIsCollectedAndItsOutputDrained) {
    SpawnRequest request;
    request.executable = "/bin/cat";
    request.arguments = {"/proc/self/maps", "/proc/self/maps", "/proc/self/maps"};
    request.captureOutput = true;
    pid_t pid = -1;
    int fd = -1;
    ASSERT_TRUE(Spawn(request, &pid, &fd, nullptr));
    // From here the detached thread owns both the descriptor and the collection; closing or
    // waiting here would compete with it.
    ReleaseProcess(pid, true, fd);
    bool gone = false;
    // Nothing announces the collection, so the record is polled until it disappears: at most 5000
    // rounds of 2 ms.
    for (int waited = 0; waited < kBoundMs && !gone; waited += 2) {
        gone = !ReadProcessStat(pid, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(gone);
}

TEST(LaunchTest, DrainOutputReportsDataTimeOutAndEnd) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(DrainOutput(fds[0], 0), ReadOutcome::kNothing);
    ASSERT_EQ(write(fds[1], "line\n", 5), 5);
    EXPECT_EQ(DrainOutput(fds[0], 10), ReadOutcome::kData);
    // The call before took all 5 bytes, and the open write end makes this a time-out rather than
    // the end.
    EXPECT_EQ(DrainOutput(fds[0], 10), ReadOutcome::kNothing);
    close(fds[1]);
    EXPECT_EQ(DrainOutput(fds[0], 10), ReadOutcome::kClosed);
    close(fds[0]);
    EXPECT_EQ(DrainOutput(-1, 10), ReadOutcome::kClosed);
}

TEST(LaunchTest, ProcFactsOfThisProcess) {
    ProcessStat stat;
    ASSERT_TRUE(ReadProcessStat(getpid(), &stat));
    std::string comm;
    {
        FILE* file = fopen("/proc/self/comm", "r");
        ASSERT_NE(file, nullptr);
        char buffer[64] = "";
        ASSERT_NE(fgets(buffer, sizeof buffer, file), nullptr);
        fclose(file);
        comm = buffer;
        // Drops the line break the kernel adds. If nothing else were there, npos + 1 wraps to 0
        // and the whole string is erased.
        comm.erase(comm.find_last_not_of('\n') + 1);
    }
    EXPECT_EQ(stat.command, comm);
    const int64_t now = time(nullptr);
    // The start is rebuilt from boot time and clock ticks in whole seconds, so it may be a second
    // off. The lower bound expects this process to be under an hour old.
    EXPECT_LE(stat.startTimeUnix, now + 1);
    EXPECT_GT(stat.startTimeUnix, now - 3600);
    EXPECT_FALSE(ReadProcessStat(0, &stat));

    std::string executable;
    ASSERT_TRUE(GetProcessExecutable(getpid(), &executable));
    // With a null buffer realpath allocates the result, hence the free below.
    char* real = realpath("/proc/self/exe", nullptr);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(executable, real);
    free(real);

    bool seen = false;
    EnumerateProcesses([&](pid_t pid, const std::string& path) {
        if (pid == getpid()) {
            seen = path == executable;
            // Stops the enumeration at this process; if the visitor never meets it, `seen` stays
            // false.
            return false;
        }
        return true;
    });
    EXPECT_TRUE(seen);
}

// A record is outside input: the command between the first "(" and the last ")", the start the
// 20th field after it; anything short of that is refused and leaves the answer alone.
TEST(LaunchTest, StatRecordsAreParsedOrRefused) {
    // "S" and 18 numbers make 19 fields, so what a case appends first is the 20th, the start.
    const std::string fields18 = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18";
    struct Case {
        const char* name;
        std::string text;
        bool parsed;
        std::string command;
        uint64_t ticks;
        int64_t startTimeUnix;  // boot 1000, 100 ticks a second
    };
    // Expected times are 1000 + ticks / 100 in whole seconds: 12345 ticks give 1000 + 123 = 1123,
    // and 500 give 1005.
    const Case cases[] = {
        {"a plain record", "42 (agent-sim)" + fields18 + " 12345 99 100\n", true, "agent-sim",
         12345, 1123},
        {"blanks and parentheses in the command", "42 (a (b) c))" + fields18 + " 500 0", true,
         "a (b) c)", 500, 1005},
        {"an empty command", "42 ()" + fields18 + " 0", true, "", 0, 1000},
        {"the largest start", "1 (x)" + fields18 + " 18446744073709551615", true, "x",
         18446744073709551615ull, 1000 + 184467440737095516},
        {"a start beyond 64 bits", "1 (x)" + fields18 + " 18446744073709551616", false, "", 0, 0},
        {"a signed start", "1 (x)" + fields18 + " -5", false, "", 0, 0},
        {"a start that is no number", "1 (x)" + fields18 + " 12ab", false, "", 0, 0},
        {"one field short", "1 (x)" + fields18, false, "", 0, 0},
        {"no closing parenthesis", "1 (x" + fields18 + " 5", false, "", 0, 0},
        {"the parentheses the wrong way", "1 )x(" + fields18 + " 5", false, "", 0, 0},
        {"empty", "", false, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessStat stat;
        // A marker that must survive a refused record.
        stat.command = "unchanged";
        EXPECT_EQ(ParseProcessStat(c.text, 1000, 100, &stat), c.parsed);
        EXPECT_EQ(stat.command, c.parsed ? c.command : "unchanged");
        if (c.parsed) {
            EXPECT_EQ(stat.startTicks, c.ticks);
            EXPECT_EQ(stat.startTimeUnix, c.startTimeUnix);
        }
    }
    // Without a boot time or a tick rate there is no Unix time; a sum that would not fit none.
    ProcessStat stat;
    ASSERT_TRUE(ParseProcessStat("1 (x)" + fields18 + " 500", 0, 100, &stat));
    EXPECT_EQ(stat.startTimeUnix, 0);
    ASSERT_TRUE(ParseProcessStat("1 (x)" + fields18 + " 500", 1000, 0, &stat));
    EXPECT_EQ(stat.startTimeUnix, 0);
    // At one tick a second the start alone exceeds a signed 64-bit count. The record is still
    // accepted; only the Unix time falls back to 0.
    ASSERT_TRUE(
        ParseProcessStat("1 (x)" + fields18 + " 18446744073709551615", INT64_MAX - 5, 1, &stat));
    EXPECT_EQ(stat.startTimeUnix, 0);
}

TEST(LaunchTest, HandOffVariableSelectsTheLaunchersWay) {
    struct Case {
        const char* value;
        bool passes;
    };
    const Case cases[] = {{nullptr, true}, {"", true}, {"0", true}, {"1", false}, {"yes", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
        // The variable changes between rows within one process, so an answer remembered from the
        // first row would fail at "1".
        ostv::testing::ScopedEnv handOff(kHandOffVariable, c.value);
        EXPECT_EQ(LauncherPassesArguments(), c.passes);
    }
}

}  // namespace
}  // namespace Platform::Launch
