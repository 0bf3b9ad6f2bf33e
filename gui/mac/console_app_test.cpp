// Runs the built setup program the way a user would, with a private log folder: from the
// build's bin/ folder and from its application bundle.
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
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bootstrapper/bootstrap.h"
#include "platform/bundle/bundle.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

class TempFolder : public ostv::testing::TempFolder {
public:
    TempFolder() : ostv::testing::TempFolder("ostv-setup", ostv::testing::SystemTempRoot()) {}
};

struct RunResult {
    bool exited = false;  // false: killed at the time limit
    int exitCode = -1;
    std::string output;  // standard output
};

// The executable inside the built bundle.
std::string BundleExecutable() {
    return std::string(OSTV_SETUP_BUNDLE) + "/Contents/MacOS/ostravel-setup";
}

// Starts `program` with `arguments` and `extraEnvironment` added (the caller's OSTV_LOG_FOLDER
// and OSTV_MAIN_BUNDLE are not passed on), sends `signalNumber` (when not 0) as soon as
// `readyForSignal` says so, and collects its output until it ends or `limit` passes (then it is
// killed).
RunResult RunProgramAt(const std::string& executable, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& extraEnvironment,
                       std::chrono::milliseconds limit, int signalNumber = 0,
                       const std::function<bool()>& readyForSignal = nullptr) {
    RunResult result;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return result;

    std::vector<std::string> environment = extraEnvironment;
    // These runs are of the headless front end, with or without a display around.
    environment.push_back("OSTV_HEADLESS=1");
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind("OSTV_LOG_FOLDER=", 0) != 0 && text.rfind("OSTV_MAIN_BUNDLE=", 0) != 0)
            environment.push_back(text);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = executable;
    std::vector<std::string> argumentTexts = arguments;
    std::vector<char*> argv = {program.data()};
    for (std::string& argument : argumentTexts)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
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

RunResult RunProgram(const std::vector<std::string>& extraEnvironment,
                     std::chrono::milliseconds limit, int signalNumber = 0,
                     const std::function<bool()>& readyForSignal = nullptr) {
    return RunProgramAt(OSTV_SETUP_EXECUTABLE, {}, extraEnvironment, limit, signalNumber,
                        readyForSignal);
}

// The run logs in `folder` whose names start with `prefix` ("ostravel-setup-" or
// "ostravel-launcher-").
std::string ReadRunLog(const std::string& folder, const std::string& prefix = "ostravel-setup-") {
    std::string text;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && entry.path().extension() == ".log") {
            text += ostv::testing::ReadFile(entry.path().string());
        }
    }
    return text;
}

TEST(SetupProgramTest, EndsWithAFormattedErrorCodeAndLogsItsBanner) {
    TempFolder temp;
    const std::string logs = temp.path() + "/Logs";  // created by the program
    const RunResult run = RunProgram({"OSTV_LOG_FOLDER=" + logs}, std::chrono::seconds(20));

    ASSERT_TRUE(run.exited) << "the program did not end in time; output:\n" << run.output;
    EXPECT_EQ(run.exitCode, 1);
    // The first state without a handler ends the run with engine error 2000.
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

// The window is used when a display opens; without one, or when asked, the program runs the
// headless front end and logs why. (The windowed runs are the window tests'.)
TEST(SetupProgramTest, RunsHeadlessWithoutADisplayOrWhenAskedAndSaysWhy) {
    const struct {
        const char* name;
        std::vector<std::string> environment;  // before the caller's own, so they win
        const char* reason;
    } cases[] = {
        {"no display",
         {"OSTV_HEADLESS=", "DISPLAY=", "WAYLAND_DISPLAY=", "GDK_BACKEND=x11"},
         "Running headless: no display could be opened"},
        {"asked for", {"OSTV_HEADLESS=1"}, "Running headless: OSTV_HEADLESS is set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        std::vector<std::string> environment = c.environment;
        environment.push_back("OSTV_LOG_FOLDER=" + temp.path());
        const RunResult run = RunProgram(environment, std::chrono::seconds(20));
        ASSERT_TRUE(run.exited) << run.output;
        EXPECT_EQ(run.exitCode, 1) << "the headless run ends on its printed error screen";
        EXPECT_NE(run.output.find("Error QXROSVBTS000007D0: "), std::string::npos) << run.output;
        const std::string log = ReadRunLog(temp.path());
        EXPECT_NE(log.find(std::string("} ") + c.reason + "\n"), std::string::npos) << log;
    }
}

TEST(SetupProgramTest, LogsBelowTheProductSetupFolderWhenNoLogFolderIsGiven) {
    // A run as a new user starts it: no OSTV_LOG_FOLDER. The log goes to "Logs" in the product's
    // setup folder, below the shared data folder.
    TempFolder temp;
    const RunResult run = RunProgramAt(
        BundleExecutable(), {},
        {"OSTV_SHARED_DATA_DIR=" + temp.path(), "OSTV_PREFERENCES_DIR=" + temp.path() + "/prefs"},
        std::chrono::seconds(20));
    ASSERT_TRUE(run.exited) << run.output;
    const std::string log = ReadRunLog(temp.path() + "/Ostravel/Setup/quarnvale/Logs");
    EXPECT_NE(log.find("} Ostravel Setup 1.0.0.2955 started. \n"), std::string::npos) << run.output;
}

TEST(SetupProgramTest, InterruptEndsTheRunThroughTheShutdownState) {
    // An interrupt works like closing the window: a quit request, after which the program still
    // waits for the engine's thread before it ends. The signal comes once the engine runs (its
    // handler is installed before the engine starts).
    TempFolder temp;
    const RunResult run = RunProgram(
        {"OSTV_LOG_FOLDER=" + temp.path()}, std::chrono::seconds(20), SIGINT,
        [&] { return ReadRunLog(temp.path()).find("Entering main loop.") != std::string::npos; });
    ASSERT_TRUE(run.exited) << run.output;
    const std::string log = ReadRunLog(temp.path());
    EXPECT_NE(log.find("The user has asked bootstrapper to quit"), std::string::npos) << log;
    EXPECT_NE(log.find("Bootstrapper work completed. Shutting down."), std::string::npos) << log;
}

// The line of the first state the main loop ran, "" when it ran none.
std::string FirstStateLine(const std::string& log) {
    const std::string marker = "} Bootstrapper State: ";
    const size_t at = log.find(marker);
    if (at == std::string::npos)
        return "";
    const size_t start = at + marker.size();
    return log.substr(start, log.find('\n', start) - start);
}

// Runs the bundle's program once per argument list, each with a log folder of its own (made
// into `folders`, in the same order). The runs are independent, so they run side by side.
std::vector<RunResult> RunBundleSideBySide(
    const std::vector<std::vector<std::string>>& argumentLists,
    std::vector<std::unique_ptr<TempFolder>>* folders) {
    std::vector<RunResult> runs(argumentLists.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < argumentLists.size(); ++i) {
        folders->push_back(std::make_unique<TempFolder>());
        const std::string logFolder = "OSTV_LOG_FOLDER=" + folders->back()->path();
        threads.emplace_back([&runs, &argumentLists, logFolder, i] {
            runs[i] = RunProgramAt(BundleExecutable(), argumentLists[i], {logFolder},
                                   std::chrono::seconds(30));
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    return runs;
}

struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* mode;        // "Setup" or "Launcher": the banner and the log file's name
    const char* firstState;  // the first state the main loop runs
};

TEST(SetupProgramTest, CommandLineDecidesTheModeAndTheFirstState) {
    // The bundle's string table knows enUS, deDE and koKR, and deAT as an alias of deDE; frFR
    // counts as unknown and leads to the language screen, and so does enGB, an alias of the
    // default language.
    const std::vector<CommandLineCase> cases = {
        {"no options", {}, "Setup", "STATE_SELECT_LANGUAGE"},
        {"launcher mode", {"--mode=launcher"}, "Launcher", "STATE_SELECT_LANGUAGE"},
        {"launcher mode in capitals", {"--mode=LAUNCHER"}, "Launcher", "STATE_SELECT_LANGUAGE"},
        {"any other mode", {"--mode=launch"}, "Setup", "STATE_SELECT_LANGUAGE"},
        {"known locale", {"--locale=enUS"}, "Setup", "STATE_CHECK_ENVIRONMENT"},
        {"known lang", {"--mode=launcher", "--lang=enUS"}, "Launcher", "STATE_CHECK_ENVIRONMENT"},
        {"another known locale", {"--locale=deDE"}, "Setup", "STATE_CHECK_ENVIRONMENT"},
        {"an alias", {"--locale=deAT"}, "Setup", "STATE_CHECK_ENVIRONMENT"},
        {"an alias of the default language", {"--locale=enGB"}, "Setup", "STATE_SELECT_LANGUAGE"},
        {"unknown locale", {"--locale=frFR"}, "Setup", "STATE_SELECT_LANGUAGE"},
        {"selectlang", {"--locale=enUS", "--selectlang"}, "Setup", "STATE_SELECT_LANGUAGE"},
        {"selectlang, cmdver 1",
         {"--locale=enUS", "--selectlang", "--cmdver=1"},
         "Setup",
         "STATE_CHECK_ENVIRONMENT"},
        {"selectlang, processpath",
         {"--locale=enUS", "--selectlang", "--processpath=/Applications/Ostravel Setup.app"},
         "Setup",
         "STATE_CHECK_ENVIRONMENT"},
        {"selectlang without a language", {"--selectlang"}, "Setup", "STATE_SELECT_LANGUAGE"},
    };
    std::vector<std::vector<std::string>> argumentLists;
    for (const CommandLineCase& c : cases)
        argumentLists.push_back(c.arguments);
    std::vector<std::unique_ptr<TempFolder>> folders;
    const std::vector<RunResult> runs = RunBundleSideBySide(argumentLists, &folders);

    for (size_t i = 0; i < cases.size(); ++i) {
        const CommandLineCase& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(runs[i].exited) << runs[i].output;
        const std::string prefix =
            std::string("ostravel-") + (c.mode == std::string("Setup") ? "setup-" : "launcher-");
        const std::string log = ReadRunLog(folders[i]->path(), prefix);
        EXPECT_NE(log.find(std::string("} Ostravel ") + c.mode + " 1.0.0.2955 started. \n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(FirstStateLine(log), c.firstState) << log;
        // Every run ends on the first state without a handler.
        EXPECT_NE(runs[i].output.find("STATE_CHECK_ENVIRONMENT is not available in this build."),
                  std::string::npos)
            << runs[i].output;
    }
}

TEST(SetupProgramTest, ErrorOptionsRaiseTheirErrorBeforeAnyState) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* output;
        const char* logLine;
    };
    const std::vector<Case> cases = {
        {"engine error",
         {"--error=90"},
         "Error QXROSVBTS0000005A: ",
         "} An error code is set via command line argument. Raising that error now\n"},
        {"agent error",
         {"--agenterror=2300"},
         "Error QXROSVAGT000008FC: ",
         "} An agent error code is set via command line argument. Raising that error now\n"},
        {"engine error first",
         {"--agenterror=2300", "--error=12"},
         "Error QXROSVBTS0000000C: ",
         "} An error code is set via command line argument. Raising that error now\n"},
    };
    std::vector<std::vector<std::string>> argumentLists;
    for (const Case& c : cases)
        argumentLists.push_back(c.arguments);
    std::vector<std::unique_ptr<TempFolder>> folders;
    const std::vector<RunResult> runs = RunBundleSideBySide(argumentLists, &folders);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(runs[i].exited) << runs[i].output;
        EXPECT_EQ(runs[i].exitCode, 1);
        EXPECT_NE(runs[i].output.find(cases[i].output), std::string::npos) << runs[i].output;
        const std::string log = ReadRunLog(folders[i]->path());
        EXPECT_NE(log.find(cases[i].logLine), std::string::npos) << log;
        EXPECT_EQ(FirstStateLine(log), "") << "no state runs: " << log;
    }
}

TEST(SetupProgramTest, BundleIsLaidOutWithItsExecutableVersionAndSettings) {
    const std::string bundle = OSTV_SETUP_BUNDLE;
    std::string executable;
    ASSERT_TRUE(Platform::Bundle::GetBundleExecutable(bundle, &executable));
    EXPECT_EQ(executable, BundleExecutable());
    std::string version;
    EXPECT_TRUE(Platform::Bundle::GetInfoString(bundle, "CFBundleVersion", &version));
    EXPECT_EQ(version, Bootstrapper::kProgramVersionText);
    EXPECT_TRUE(
        ostv::testing::Exists(Platform::Bundle::GetResourcesPath(bundle) + "/Settings.json"));
    EXPECT_TRUE(ostv::testing::Exists(Platform::Bundle::GetResourcesPath(bundle) + "/Strings.bin"));
}

TEST(SetupProgramTest, SettingsAreReadFromTheBundleTheProgramRunsIn) {
    // A copy of the built bundle whose settings make it a launcher with a known language: the
    // program finds the copy as its own bundle through the path of its executable.
    TempFolder temp;
    const std::string built = OSTV_SETUP_BUNDLE;
    const std::string copy = temp.path() + "/Ostravel Launcher.app";
    std::filesystem::create_directories(copy + "/Contents/MacOS");
    std::filesystem::create_directories(copy + "/Contents/Resources");
    std::filesystem::copy_file(built + "/Contents/Info.plist", copy + "/Contents/Info.plist");
    std::filesystem::copy_file(BundleExecutable(), copy + "/Contents/MacOS/ostravel-setup");

    std::string text = ostv::testing::ReadFile(built + "/Contents/Resources/Settings.json");
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"\"IsLauncher\": false", "\"IsLauncher\": true"},
             {"\"DefaultLocale\": \"\"", "\"DefaultLocale\": \"enUS\""}}) {
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from << " in " << text;
        text.replace(at, from.size(), to);
    }
    ASSERT_TRUE(ostv::testing::WriteFile(copy + "/Contents/Resources/Settings.json", text));

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* mode;
        const char* prefix;
    };
    const Case cases[] = {
        {"settings alone", {}, "Launcher", "ostravel-launcher-"},
        {"mode option over the setting", {"--mode=setup"}, "Setup", "ostravel-setup-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder logs;
        const RunResult run =
            RunProgramAt(copy + "/Contents/MacOS/ostravel-setup", c.arguments,
                         {"OSTV_LOG_FOLDER=" + logs.path()}, std::chrono::seconds(30));
        ASSERT_TRUE(run.exited) << run.output;
        const std::string log = ReadRunLog(logs.path(), c.prefix);
        EXPECT_NE(log.find(std::string("} Ostravel ") + c.mode + " 1.0.0.2955 started. \n"),
                  std::string::npos)
            << log;
        // DefaultLocale makes the language known: no language screen first.
        EXPECT_EQ(FirstStateLine(log), "STATE_CHECK_ENVIRONMENT") << log;
    }
}

}  // namespace
