// Runs the built setup program the way a user would, with a private log folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

class TempFolder {
public:
    TempFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ostv-setup-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

struct RunResult {
    bool exited = false;  // false: killed at the time limit
    int exitCode = -1;
    std::string output;  // standard output
};

// Starts the program with `extraEnvironment` added, sends `signalNumber` (when not 0) as soon as
// `readyForSignal` says so, and collects its output until it ends or `limit` passes (then it is
// killed).
RunResult RunProgram(const std::vector<std::string>& extraEnvironment,
                     std::chrono::milliseconds limit, int signalNumber = 0,
                     const std::function<bool()>& readyForSignal = nullptr) {
    RunResult result;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return result;

    std::vector<std::string> environment = extraEnvironment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string(*entry).rfind("OSTV_LOG_FOLDER=", 0) != 0)
            environment.push_back(*entry);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = OSTV_SETUP_EXECUTABLE;
    char* argv[] = {program.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return result;
    }

    const auto deadline = Clock::now() + limit;
    bool signalled = signalNumber == 0;
    bool open = true;
    while (open && Clock::now() < deadline) {
        if (!signalled && readyForSignal()) {
            ::kill(pid, signalNumber);
            signalled = true;
        }
        pollfd fd = {pipeFds[0], POLLIN, 0};
        if (::poll(&fd, 1, 50) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n > 0) {
                result.output.append(buffer, static_cast<size_t>(n));
            } else {
                open = false;  // the program closed its output: it is ending
            }
        }
    }
    ::close(pipeFds[0]);

    int status = 0;
    while (Clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            result.exited = WIFEXITED(status);
            result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return result;
        }
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return result;
}

std::string ReadRunLog(const std::string& folder) {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("ostravel-setup-", 0) == 0 && entry.path().extension() == ".log") {
            std::ifstream in(entry.path());
            text +=
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return text;
}

TEST(SetupProgramTest, EndsWithAFormattedErrorCodeAndLogsItsBanner) {
    TempFolder temp;
    const std::string logs = temp.Path() + "/Logs";  // created by the program
    const RunResult run = RunProgram({"OSTV_LOG_FOLDER=" + logs}, std::chrono::seconds(20));

    ASSERT_TRUE(run.exited) << "the program did not end in time; output:\n" << run.output;
    EXPECT_EQ(run.exitCode, 1);
    // The first state this build has no handler for ends the run with engine error 2000.
    EXPECT_NE(run.output.find("Error QXROSVBTS000007D0: Whoops! Looks like something broke. "
                              "STATE_CHECK_ENVIRONMENT is not available in this build."),
              std::string::npos)
        << run.output;

    const std::string log = ReadRunLog(logs);
    EXPECT_NE(log.find("[Main] "), std::string::npos) << log;
    EXPECT_NE(log.find("} Ostravel Setup 1.0.0.2955 started. \n"), std::string::npos) << log;
    const std::vector<std::string> inOrder = {
        "} Couldn't find error reporter.\n",
        "} Entering main loop.\n",
        "} Bootstrapper State: STATE_SELECT_LANGUAGE\n",
        "} Bootstrapper State: STATE_CHECK_ENVIRONMENT\n",
        "} Posting exception to controller: BootstrapperException(code=QXROSVBTS000007D0, "
        "details={message=STATE_CHECK_ENVIRONMENT is not available in this build.}\n",
        "} Bootstrapper thread completed\n",
        "} Bootstrapper is now ready to shutdown\n",
        "} Bootstrapper work completed. Shutting down.\n",
    };
    size_t at = 0;
    for (const std::string& line : inOrder) {
        SCOPED_TRACE(line);
        const size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << log;
        at = found + line.size();
    }
}

TEST(SetupProgramTest, InterruptEndsTheRunThroughTheShutdownState) {
    // An interrupt works like closing the window: a quit request, after which the program still
    // waits for the engine's thread before it ends. The signal comes once the engine runs (its
    // handler is installed before the engine starts).
    TempFolder temp;
    const RunResult run = RunProgram(
        {"OSTV_LOG_FOLDER=" + temp.Path()}, std::chrono::seconds(20), SIGINT,
        [&] { return ReadRunLog(temp.Path()).find("Entering main loop.") != std::string::npos; });
    ASSERT_TRUE(run.exited) << run.output;
    const std::string log = ReadRunLog(temp.Path());
    EXPECT_NE(log.find("The user has asked bootstrapper to quit"), std::string::npos) << log;
    EXPECT_NE(log.find("Bootstrapper work completed. Shutting down."), std::string::npos) << log;
}

}  // namespace
