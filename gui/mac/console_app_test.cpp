// Runs the built setup program the way a user would, with a private log folder: from the
// build's bin/ folder and from its application bundle; headless, and once in its window on a
// virtual display (Xvfb) with the run answerer playing the user.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bootstrapper/bootstrap.h"
#include "bootstrapper/settings/bundle_resources.h"
#include "bootstrapper/update/setup_archive_test_support.h"
#include "bootstrapper/update/signed_archive_test_support.h"
#include "gui/mac/setup_run_test_support.h"
#include "platform/appkit/xvfb_test_support.h"
#include "platform/bundle/bundle.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"
#include "tools/download_server/download_server.h"
#include "tools/geoip_stub/geoip_stub.h"
#include "tools/patch_stub/patch_stub.h"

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

// A patch service that refuses every connection at once: runs that need it end quickly with
// its error.
const char kUnreachablePatchService[] = "--patchurl=http://127.0.0.1:9";

// `environment` with the product family's folders and the preferences below `folder`, so that
// a run touches nothing of the machine's own; and without pauses between the patch service's
// attempts, so that a run against a service that is not there ends at once.
std::vector<std::string> WithPrivateFolders(const std::string& folder,
                                            std::vector<std::string> environment) {
    environment.push_back("OSTV_SHARED_DATA_DIR=" + folder + "/shared");
    environment.push_back("OSTV_PREFERENCES_DIR=" + folder + "/prefs");
    environment.push_back("OSTV_PATCH_RETRY_PAUSE_MS=0");
    return environment;
}

// The executable inside the built bundle.
std::string BundleExecutable() {
    return std::string(OSTV_SETUP_BUNDLE) + "/Contents/MacOS/ostravel-setup";
}

// A program started and not yet collected: its process and the read end of its output.
struct StartedProgram {
    pid_t pid = -1;
    int outputFd = -1;
};

// Starts `executable` with `arguments` and `extraEnvironment` added (the caller's
// OSTV_LOG_FOLDER and OSTV_MAIN_BUNDLE are not passed on) and returns at once; pid -1 when it
// could not be started.
StartedProgram StartProgram(const std::string& executable,
                            const std::vector<std::string>& arguments,
                            const std::vector<std::string>& extraEnvironment) {
    StartedProgram started;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return started;

    std::vector<std::string> environment = extraEnvironment;
    // These runs are of the headless front end, with or without a display around, unless the
    // caller names the front end.
    bool frontEndNamed = false;
    for (const std::string& entry : extraEnvironment)
        frontEndNamed = frontEndNamed || entry.rfind("OSTV_HEADLESS=", 0) == 0;
    if (!frontEndNamed)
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
        return started;
    }
    started.pid = pid;
    started.outputFd = pipeFds[0];
    return started;
}

// Sends `signalNumber` (when not 0) to a started program as soon as `readyForSignal` says so,
// and collects its output until it ends or `limit` passes (then it is killed).
RunResult CollectProgram(StartedProgram started, std::chrono::milliseconds limit,
                         int signalNumber = 0,
                         const std::function<bool()>& readyForSignal = nullptr) {
    RunResult result;
    if (started.pid < 0)
        return result;
    const pid_t pid = started.pid;
    const auto deadline = Clock::now() + limit;
    bool signalled = signalNumber == 0;
    bool open = true;
    while (open && Clock::now() < deadline) {
        if (!signalled && readyForSignal()) {
            ::kill(pid, signalNumber);
            signalled = true;
        }
        pollfd fd = {started.outputFd, POLLIN, 0};
        if (::poll(&fd, 1, 50) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(started.outputFd, buffer, sizeof buffer);
            if (n > 0) {
                result.output.append(buffer, static_cast<size_t>(n));
            } else {
                open = false;  // the program closed its output: it is ending
            }
        }
    }
    ::close(started.outputFd);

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

// Starts `program` with `arguments` and `extraEnvironment` added and collects it
// (StartProgram, CollectProgram).
RunResult RunProgramAt(const std::string& executable, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& extraEnvironment,
                       std::chrono::milliseconds limit, int signalNumber = 0,
                       const std::function<bool()>& readyForSignal = nullptr) {
    return CollectProgram(StartProgram(executable, arguments, extraEnvironment), limit,
                          signalNumber, readyForSignal);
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

// A copy of the built bundle in `folder` under a name of its own (the program allows one running
// copy of a bundle name, and other tests run the built bundle meanwhile), with its settings and
// string table; the path of its executable. The program itself is not in a bundle of its own:
// without the bundle's settings it names no product and ends at its start.
std::string PrivateBundleCopy(const std::string& folder) {
    const std::string built = OSTV_SETUP_BUNDLE;
    const std::string bundle =
        folder + "/Ostravel Setup " + std::filesystem::path(folder).filename().string() + ".app";
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::filesystem::create_directories(bundle + "/Contents/Resources");
    std::filesystem::copy_file(built + "/Contents/Info.plist", bundle + "/Contents/Info.plist");
    for (const char* name : {"Settings.json", "Strings.bin"}) {
        std::filesystem::copy_file(built + "/Contents/Resources/" + name,
                                   bundle + "/Contents/Resources/" + name);
    }
    const std::string executable = bundle + "/Contents/MacOS/ostravel-setup";
    std::error_code linked;
    std::filesystem::create_hard_link(OSTV_SETUP_EXECUTABLE, executable, linked);
    if (linked)
        std::filesystem::copy_file(OSTV_SETUP_EXECUTABLE, executable);
    return executable;
}

TEST(SetupProgramTest, EndsWithAFormattedErrorCodeAndLogsItsBanner) {
    TempFolder temp;
    const std::string logs = temp.path() + "/Logs";  // created by the program
    const RunResult run = RunProgramAt(PrivateBundleCopy(temp.path()), {kUnreachablePatchService},
                                       WithPrivateFolders(temp.path(), {"OSTV_LOG_FOLDER=" + logs}),
                                       std::chrono::seconds(30));

    ASSERT_TRUE(run.exited) << "the program did not end in time; output:\n" << run.output;
    EXPECT_EQ(run.exitCode, 1);
    // No agent, and no patch service to ask for one: the patch service's error.
    EXPECT_NE(run.output.find("Error QXROSVBTS00000028: "), std::string::npos) << run.output;

    const std::string log = ReadRunLog(logs);
    EXPECT_NE(log.find("[Main] "), std::string::npos) << log;
    EXPECT_NE(log.find("} Ostravel Setup 1.0.0.2955 started. \n"), std::string::npos) << log;
    const std::vector<std::string> inOrder = {
        "} Couldn't find error reporter.\n",
        "} Entering main loop.\n",
        "} Bootstrapper State: STATE_SELECT_LANGUAGE\n",
        "} Bootstrapper State: STATE_CHECK_ENVIRONMENT\n",
        "} Bootstrapper State: STATE_EXTRACT_AGENT\n",
        "} Posting exception to controller: BootstrapperException(code=QXROSVBTS00000028, "
        "details={}\n",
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
        const std::string logs = temp.path() + "/Logs";
        std::vector<std::string> environment = c.environment;
        environment.push_back("OSTV_LOG_FOLDER=" + logs);
        const RunResult run =
            RunProgramAt(PrivateBundleCopy(temp.path()), {kUnreachablePatchService},
                         WithPrivateFolders(temp.path(), environment), std::chrono::seconds(30));
        ASSERT_TRUE(run.exited) << run.output;
        EXPECT_EQ(run.exitCode, 1) << "the headless run ends on its printed error screen";
        // No agent, and no patch service to ask for one: the patch service's error.
        EXPECT_NE(run.output.find("Error QXROSVBTS00000028: "), std::string::npos) << run.output;
        const std::string log = ReadRunLog(logs);
        EXPECT_NE(log.find(std::string("} ") + c.reason + "\n"), std::string::npos) << log;
    }
}

TEST(SetupProgramTest, LogsBelowTheProductSetupFolderWhenNoLogFolderIsGiven) {
    // A run as a new user starts it: no OSTV_LOG_FOLDER. The log goes to "Logs" in the product's
    // setup folder, below the shared data folder.
    TempFolder temp;
    const RunResult run = RunProgramAt(
        BundleExecutable(), {kUnreachablePatchService},
        {"OSTV_SHARED_DATA_DIR=" + temp.path(), "OSTV_PREFERENCES_DIR=" + temp.path() + "/prefs",
         "OSTV_PATCH_RETRY_PAUSE_MS=0"},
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
    const RunResult run = RunProgramAt(
        PrivateBundleCopy(temp.path()), {},
        WithPrivateFolders(temp.path(), {"OSTV_LOG_FOLDER=" + temp.path()}),
        std::chrono::seconds(20), SIGINT,
        [&] { return ReadRunLog(temp.path()).find("Entering main loop.") != std::string::npos; });
    ASSERT_TRUE(run.exited) << run.output;
    const std::string log = ReadRunLog(temp.path());
    EXPECT_NE(log.find("The user has asked bootstrapper to quit"), std::string::npos) << log;
    EXPECT_NE(log.find("Bootstrapper work completed. Shutting down."), std::string::npos) << log;
}

// The program outside any bundle (as the build leaves it in bin/) has no settings: it names no
// product and ends at its start on the engine's general error, before any state.
TEST(SetupProgramTest, OutsideItsBundleTheProgramEndsAtItsStart) {
    TempFolder temp;
    const std::string logs = temp.path() + "/Logs";
    const RunResult run = RunProgram(WithPrivateFolders(temp.path(), {"OSTV_LOG_FOLDER=" + logs}),
                                     std::chrono::seconds(30));
    ASSERT_TRUE(run.exited) << run.output;
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("Error QXROSVBTS000007D0: "), std::string::npos) << run.output;
    const std::string log = ReadRunLog(logs);
    EXPECT_NE(log.find("} Failed to parse settings\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("} Bootstrapper State: "), std::string::npos) << log;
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
        const std::vector<std::string> environment = WithPrivateFolders(
            folders->back()->path(), {"OSTV_LOG_FOLDER=" + folders->back()->path()});
        std::vector<std::string> arguments = argumentLists[i];
        arguments.push_back(kUnreachablePatchService);
        threads.emplace_back([&runs, arguments, environment, i] {
            runs[i] =
                RunProgramAt(BundleExecutable(), arguments, environment, std::chrono::seconds(30));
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
        // Every run ends on an error screen: the agent it needs cannot be checked with the
        // patch service, or (setup mode) another of these setup programs runs beside it.
        EXPECT_EQ(runs[i].exitCode, 1) << runs[i].output;
        EXPECT_TRUE(runs[i].output.find("Error QXROSVBTS00000028: ") != std::string::npos ||
                    runs[i].output.find("Error QXROSVBTS0000000B: ") != std::string::npos)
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
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back(kUnreachablePatchService);
        const RunResult run =
            RunProgramAt(copy + "/Contents/MacOS/ostravel-setup", arguments,
                         WithPrivateFolders(logs.path(), {"OSTV_LOG_FOLDER=" + logs.path()}),
                         std::chrono::seconds(30));
        ASSERT_TRUE(run.exited) << run.output;
        const std::string log = ReadRunLog(logs.path(), c.prefix);
        EXPECT_NE(log.find(std::string("} Ostravel ") + c.mode + " 1.0.0.2955 started. \n"),
                  std::string::npos)
            << log;
        // DefaultLocale makes the language known: no language screen first.
        EXPECT_EQ(FirstStateLine(log), "STATE_CHECK_ENVIRONMENT") << log;
    }
}

// ---- Whole runs against the local stand-ins ----

bool WaitUntilTrue(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

using setup_run_test::JoinLines;
using setup_run_test::kWholeRun;
using setup_run_test::StateSequence;

// One run's world below a temporary folder: a copy of the built bundle in "App" whose settings
// ask the geo-IP stand-in, with the setup archive the test gives; the product family's folders,
// preferences and logs of the run; the patch service's and the geo-IP service's stand-ins.
class SetupRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.ok());
        std::string error;
        PatchStub::Options answers;
        answers.agentBuild = "1";
        ASSERT_TRUE(patch.Start(answers, 0, &error)) << error;
        GeoIpStub::Options where;
        where.region = "EU";
        where.country = "DE";
        ASSERT_TRUE(geoIp.Start(where, 0, &error)) << error;
        LayOutBundle();
    }

    // A bundle name of its own: the setup program allows one running copy of a bundle name per
    // machine, and other runs of the built bundle may be going on meanwhile.
    std::string Bundle() const {
        const std::string unique = std::filesystem::path(temp.path()).filename().string();
        return temp.path() + "/App/Ostravel Setup " + unique + ".app";
    }
    std::string Resources() const { return Bundle() + "/Contents/Resources"; }
    std::string AgentLog() const { return temp.path() + "/agent-sim.log"; }
    std::string Logs() const { return temp.path() + "/logs"; }

    void LayOutBundle() {
        ASSERT_TRUE(
            setup_run_test::LayOutBundleCopy(OSTV_SETUP_BUNDLE, Bundle(), geoIp.port(), false));
    }

    // The agent stand-in as the setup archive carries it: reporting this process's user, with
    // its request log in the test's folder.
    // `userId` replaces the user the agent reports.
    Bootstrapper::testing::ArchiveEntries AgentEntries(
        std::optional<std::string> userId = std::nullopt) const {
        const std::string settings = "{\"idle_ms\": 30000, \"user_id\": \"" +
                                     userId.value_or(std::to_string(::getuid())) +
                                     "\", \"log\": \"" + AgentLog() + "\"}";
        return Bootstrapper::testing::AgentEntries(
            1, "agent-sim", ostv::testing::ReadFile(AGENT_SIM_EXECUTABLE), settings);
    }
    void WriteSetupArchive(const std::string& bytes) {
        ASSERT_TRUE(ostv::testing::WriteFile(Resources() + "/SetupOSX.zqv", bytes));
    }

    RunResult Run(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
        arguments.push_back("--locale=enUS");
        arguments.push_back("--patchurl=" + patch.Url(""));
        environment.push_back("OSTV_LOG_FOLDER=" + Logs());
        return RunProgramAt(Bundle() + "/Contents/MacOS/ostravel-setup", arguments,
                            WithPrivateFolders(temp.path(), environment), std::chrono::seconds(60));
    }

    // The body of the agent's one POST "/gamesession" request (the launch), "" without one.
    std::string LaunchRequest() const {
        const std::string log = ostv::testing::ReadFile(AgentLog());
        std::string found;
        size_t count = 0;
        size_t start = 0;
        while (start < log.size()) {
            const size_t end = log.find('\n', start);
            const std::string line = log.substr(start, end - start);
            if (line.find("\"method\": \"POST\"") != std::string::npos ||
                line.find("\"method\":\"POST\"") != std::string::npos) {
                if (line.find("/gamesession") != std::string::npos) {
                    found = line;
                    ++count;
                }
            }
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return count == 1 ? found : std::string();
    }

    TempFolder temp;
    PatchStub::Server patch;
    GeoIpStub::Server geoIp;
};

TEST_F(SetupRunTest, SetupRunInstallsTheAgentAndTheApplicationAndLaunchesIt) {
    WriteSetupArchive(Bootstrapper::testing::BuildSetupArchive(AgentEntries()));
    const RunResult run = Run({});
    ASSERT_TRUE(run.exited) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::string log = ReadRunLog(Logs());
    EXPECT_EQ(JoinLines(StateSequence(log)), JoinLines(kWholeRun)) << log;
    EXPECT_TRUE(ostv::testing::Exists(temp.path() +
                                      "/shared/Ostravel/Agent/Agent.app/Contents/MacOS/agent-sim"));
    // The desktop application is launched by the agent, with the install arguments.
    const std::string launch = LaunchRequest();
    ASSERT_NE(launch, "") << ostv::testing::ReadFile(AgentLog());
    // No region option, setting or language region: the geo-IP answer alone names the place.
    EXPECT_NE(log.find("Launching Calyxor: arguments={[0]=--detected-country=DE, "
                       "[1]=--detected-region=EU, [2]=--game=quarnvale, [3]=--install, "
                       "[4]=--installlocale=enUS, [5]=--setlanguage=enUS, [6]=--torrentinstall}"),
              std::string::npos)
        << log;
    for (const char* argument : {"--game=quarnvale", "--install", "--installlocale=enUS",
                                 "--torrentinstall", "--detected-country=DE"}) {
        EXPECT_NE(launch.find(argument), std::string::npos) << argument << " in " << launch;
    }
}

// The whole setup in the window: the program's run answerer (OSTV_RUN_ANSWER=1) answers each
// screen with synthetic clicks and Return through the display. No language option, so the run
// starts on the language screen, and the language picked there is the one the engine installs
// and launches with. (The stand-in agent takes the engine's default answers to its install form,
// so the form itself is not shown in this run.)
TEST_F(SetupRunTest, WindowedSetupRunAnsweredBySyntheticInputInstallsAndLaunches) {
    if (Platform::AppKit::testing::XvfbServer::Display() == nullptr) {
        if (!Platform::AppKit::testing::XvfbServer::Installed())
            GTEST_SKIP() << Platform::AppKit::testing::XvfbServer::SkipReason();
        FAIL() << Platform::AppKit::testing::XvfbServer::SkipReason();
    }
    // The window draws the screens from the bundle's layouts and images.
    for (const auto& entry : std::filesystem::directory_iterator(std::string(OSTV_SETUP_BUNDLE) +
                                                                 "/Contents/Resources")) {
        const std::string target = Resources() + "/" + entry.path().filename().string();
        if (!ostv::testing::Exists(target))
            std::filesystem::copy(entry.path(), target, std::filesystem::copy_options::recursive);
    }
    WriteSetupArchive(Bootstrapper::testing::BuildSetupArchive(AgentEntries()));
    const std::string shots = temp.path() + "/screenshots";
    std::filesystem::create_directories(shots);
    const RunResult run = RunProgramAt(
        Bundle() + "/Contents/MacOS/ostravel-setup", {"--patchurl=" + patch.Url("")},
        WithPrivateFolders(temp.path(), {"OSTV_LOG_FOLDER=" + Logs(), "OSTV_HEADLESS=0",
                                         "OSTV_RUN_ANSWER=1", "OSTV_RUN_SCREENSHOTS=" + shots}),
        std::chrono::seconds(90));
    ASSERT_TRUE(run.exited) << run.output << ReadRunLog(Logs());
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::string log = ReadRunLog(Logs());
    EXPECT_EQ(log.find("Running headless"), std::string::npos) << log;
    std::vector<std::string> states = {"STATE_SELECT_LANGUAGE"};
    states.insert(states.end(), kWholeRun.begin(), kWholeRun.end());
    EXPECT_EQ(JoinLines(StateSequence(log)), JoinLines(states)) << log;
    EXPECT_NE(log.find("Active screen changed: language"), std::string::npos) << log;
    EXPECT_NE(log.find("Launching Calyxor: arguments={[0]=--detected-country=DE, "
                       "[1]=--detected-region=EU, [2]=--game=quarnvale, [3]=--install, "
                       "[4]=--installlocale=enUS, [5]=--setlanguage=enUS, [6]=--torrentinstall}"),
              std::string::npos)
        << log;
    EXPECT_NE(LaunchRequest(), "") << ostv::testing::ReadFile(AgentLog());
    for (const char* screen : {"language", "bootstrap", "install"}) {
        EXPECT_TRUE(ostv::testing::Exists(shots + "/" + screen + ".png")) << screen;
    }
}

TEST_F(SetupRunTest, LauncherRunStartsTheInstalledAgentAndLaunchesTheApplication) {
    // The agent is on disk already: a launcher neither installs nor updates it.
    WriteSetupArchive(Bootstrapper::testing::BuildSetupArchive(AgentEntries()));
    const RunResult setup = Run({});
    ASSERT_TRUE(setup.exited && setup.exitCode == 0) << setup.output;
    std::filesystem::remove_all(Logs());
    std::filesystem::remove(AgentLog());

    const RunResult run = Run({"--mode=launcher"});
    ASSERT_TRUE(run.exited) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::string log = ReadRunLog(Logs(), "ostravel-launcher-");
    EXPECT_EQ(JoinLines(StateSequence(log)), JoinLines(kWholeRun)) << log;
    EXPECT_EQ(log.find("Will download Agent."), std::string::npos) << log;
    const std::string launch = LaunchRequest();
    ASSERT_NE(launch, "") << ostv::testing::ReadFile(AgentLog());
    // A launch, not an install: the game and its folder (this program's), and the language.
    EXPECT_NE(log.find("Launching Calyxor: arguments={[0]=--game=quarnvale, [1]=--gamepath=" +
                       temp.path() + "/App/, [2]=--setlanguage=enUS}\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(launch.find("--install\""), std::string::npos) << launch;
}

TEST_F(SetupRunTest, EachFaultOfTheSetupArchiveEndsTheRunWithItsCode) {
    struct Case {
        const char* name;
        std::optional<std::string> archive;  // nullopt: none in the bundle
        const char* output;
    };
    const std::vector<Case> cases = {
        {"no setup archive", std::nullopt, "Error QXROSVBTS00000052: "},
        {"a file that is no archive", std::string("plain text, no archive"),
         "Error QXROSVBTS00000050: "},
        {"a name that leaves the agent folder",
         Bootstrapper::testing::BuildSetupArchive(
             {{"Agent.app\\Contents\\Info.plist", "x"}, {"Agent.app\\..\\..\\evil", "x"}}),
         "Error QXROSVBTS00000036: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(Resources() + "/SetupOSX.zqv");
        std::filesystem::remove_all(Logs());
        if (c.archive)
            WriteSetupArchive(*c.archive);
        const RunResult run = Run({});
        ASSERT_TRUE(run.exited) << run.output;
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.output.find(c.output), std::string::npos) << run.output;
        const std::string log = ReadRunLog(Logs());
        const std::vector<std::string> states = StateSequence(log);
        ASSERT_FALSE(states.empty()) << log;
        EXPECT_EQ(states.back(), "STATE_EXTRACT_AGENT") << log;
        EXPECT_FALSE(ostv::testing::Exists(temp.path() + "/shared/Ostravel/evil"));
        EXPECT_FALSE(ostv::testing::Exists(temp.path() + "/shared/Ostravel/Agent/Agent.app"));
    }
}

// No setup archive in the bundle: the patch service names the manifest of the agent's archive,
// which the download servers' stand-in serves in the split layout. The archive is streamed, its
// signature checked with the key the bundle's settings name, the agent extracted and started,
// and the run goes on to the launch; the download does not stay. A bundle whose settings name no
// key trusts only the built-in one, and the same download is refused.
TEST_F(SetupRunTest, WithoutASetupArchiveTheAgentIsStreamedCheckedAndStarted) {
    DownloadServer::Server servers;
    std::string error;
    ASSERT_TRUE(servers.Start(1, &error)) << error;
    Bootstrapper::testing::ArchiveEntries entries = AgentEntries();
    entries.push_back({"Agent.app\\Contents\\Resources\\big.bin", std::string(200000, 'z')});
    const std::string archive =
        Bootstrapper::testing::SignedWithTestKey(Bootstrapper::testing::BuildSetupArchive(entries));
    servers.AddSplitFile("/files/SetupOSX.zqv", archive, 16384, 8 * 16384);
    servers.AddFile("/agent.mfil",
                    Bootstrapper::testing::SplitArchiveManifest(
                        servers.Url(0, "/"), "SetupOSX.zqv", static_cast<int64_t>(archive.size())));
    PatchStub::Options answers;
    answers.agentBuild = "1";
    answers.manifestUrl = servers.Url(0, "/agent.mfil");
    ASSERT_TRUE(patch.SetOptions(answers));
    const std::string agentFolder = temp.path() + "/shared/Ostravel/Agent";
    const std::string settingsPath = Resources() + "/Settings.json";
    const std::string shipped = ostv::testing::ReadFile(settingsPath);
    ASSERT_EQ(shipped.front(), '{');

    {
        SCOPED_TRACE("the settings name the key it was signed with");
        ASSERT_TRUE(ostv::testing::WriteFile(
            settingsPath,
            "{" + Bootstrapper::testing::TestKeySettings() + "," + shipped.substr(1)));
        const RunResult run = Run({});
        ASSERT_TRUE(run.exited) << run.output;
        EXPECT_EQ(run.exitCode, 0) << run.output;
        const std::string log = ReadRunLog(Logs());
        EXPECT_EQ(JoinLines(StateSequence(log)), JoinLines(kWholeRun)) << log;
        EXPECT_NE(log.find("Downloaded archives are checked with the signature key of the "
                           "settings (2048 bits)."),
                  std::string::npos)
            << log;
        EXPECT_EQ(ostv::testing::ReadFile(agentFolder + "/Agent.app/Contents/Resources/big.bin"),
                  std::string(200000, 'z'));
        EXPECT_FALSE(ostv::testing::Exists(agentFolder + "/SetupOSX.zqv"));
        EXPECT_FALSE(ostv::testing::Exists(agentFolder + "/SetupOSX.zqv.lock"));
        EXPECT_NE(LaunchRequest(), "") << ostv::testing::ReadFile(AgentLog());
        // The archive came from the servers, no range of it twice.
        std::set<std::string> ranges;
        for (const DownloadServer::RequestRecord& request : servers.Requests()) {
            if (request.path.rfind("/files/SetupOSX.zqv", 0) == 0) {
                EXPECT_TRUE(ranges.insert(request.path + " " + request.range).second)
                    << request.path << " " << request.range;
            }
        }
        EXPECT_FALSE(ranges.empty());
    }
    struct Refused {
        const char* name;
        std::string settings;
        const char* logged;  // null: nothing about the key
    };
    const Refused refusals[] = {
        {"the settings name no key: only the built-in one is trusted", shipped, nullptr},
        {"the settings name a key that cannot be read: the built-in one stays",
         "{\"ArchiveSignatureModulus\": \"0x12\", \"ArchiveSignatureExponent\": \"010001\"," +
             shipped.substr(1),
         "The archive signature key of the settings is not usable"},
    };
    for (const Refused& c : refusals) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(agentFolder);
        std::filesystem::remove_all(Logs());
        ASSERT_TRUE(ostv::testing::WriteFile(settingsPath, c.settings));
        const RunResult run = Run({});
        ASSERT_TRUE(run.exited) << run.output;
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.output.find("Error QXROSVBTS00000050: "), std::string::npos) << run.output;
        const std::string log = ReadRunLog(Logs());
        if (c.logged != nullptr) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
        const std::vector<std::string> states = StateSequence(log);
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), "STATE_EXTRACT_AGENT");
        EXPECT_FALSE(ostv::testing::Exists(agentFolder + "/Agent.app"));
        EXPECT_FALSE(ostv::testing::Exists(agentFolder + "/SetupOSX.zqv"));
        EXPECT_FALSE(ostv::testing::Exists(agentFolder + "/SetupOSX.zqv.lock"));
    }
}

TEST_F(SetupRunTest, MalformedOptionValueLeavesItsTraceInTheLog) {
    // The command line is read before the log file opens; what it logs is written first.
    const RunResult run = Run({"--error=abc", "--launch=0"});
    ASSERT_TRUE(run.exited) << run.output;
    const std::string log = ReadRunLog(Logs());
    const size_t trace = log.find("abc");
    ASSERT_NE(trace, std::string::npos) << log;
    EXPECT_LT(trace, log.find("} Ostravel Setup 1.0.0.2955 started. ")) << log;
}

TEST_F(SetupRunTest, SetupRunOfANormalUserRestartsElevatedThroughTheElevator) {
    // A user without administrator rights: the setup program asks for itself to be run again
    // with them, through the elevation stand-in, which records what it was asked to run. The
    // relaunched program is still no administrator and ends with error 35.
    const std::string record = temp.path() + "/elevator.txt";
    const RunResult run = Run({"--session=4242"}, {"OSTV_AS_NORMAL_USER=1", "OSTV_ELEVATOR=allow",
                                                   "OSTV_ELEVATOR_RECORD=" + record});
    ASSERT_TRUE(run.exited) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // Two runs, two log files: this run's, and the relaunched run's, which ends with error 35.
    std::string first, relaunched;
    ASSERT_TRUE(WaitUntilTrue([&] {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(Logs(), error)) {
            const std::string text = ostv::testing::ReadFile(entry.path().string());
            if (text.find("Respawning bootstrapper") != std::string::npos)
                first = text;
            else if (text.find("code=QXROSVBTS00000023") != std::string::npos)
                relaunched = text;
        }
        return !first.empty() && !relaunched.empty();
    })) << first
        << relaunched;

    EXPECT_EQ(JoinLines(StateSequence(first)),
              JoinLines({"STATE_CHECK_ENVIRONMENT", "STATE_TRIGGER_RESTART", "STATE_EXITING"}))
        << first;
    EXPECT_EQ(JoinLines(StateSequence(relaunched)),
              JoinLines({"STATE_CHECK_ENVIRONMENT", "STATE_TRIGGER_RESTART"}))
        << relaunched;
    const std::string respawn = "Respawning bootstrapper: path=" + Bundle() +
                                " elevate=1 arguments={[0]=--cmdver=1, [1]=--elevated, "
                                "[2]=--locale=enUS, [3]=--mode=setup, [4]=--patchurl=" +
                                patch.Url("") + ", [5]=--session=4242}\n";
    EXPECT_NE(first.find(respawn), std::string::npos) << first;
    // The elevator ran the bundle's program with exactly those arguments.
    const std::string recorded = ostv::testing::ReadFile(record);
    EXPECT_EQ(recorded, Bundle() +
                            "/Contents/MacOS/ostravel-setup\n--cmdver=1\n--elevated\n"
                            "--locale=enUS\n--mode=setup\n--patchurl=" +
                            patch.Url("") + "\n--session=4242\n\n");
}

TEST_F(SetupRunTest, AnAgentOfAnotherOrNoUserIsNotUsed) {
    struct Case {
        const char* name;
        std::string userId;
    };
    const Case cases[] = {
        {"another user", std::to_string(::getuid() + 1)},
        {"no user id at all", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(temp.path() + "/shared");
        std::filesystem::remove_all(Logs());
        WriteSetupArchive(Bootstrapper::testing::BuildSetupArchive(AgentEntries(c.userId)));
        const RunResult run = Run({});
        ASSERT_TRUE(run.exited) << run.output;
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.output.find("Error QXROSVBTS0000000A: "), std::string::npos) << run.output;
        const std::string log = ReadRunLog(Logs());
        const std::vector<std::string> states = StateSequence(log);
        ASSERT_FALSE(states.empty()) << log;
        EXPECT_EQ(states.back(), "STATE_CHECK_AGENT") << log;
        EXPECT_NE(log.find("Agent is running as another user."), std::string::npos) << log;
    }
}

// A patch service that takes the connection and never answers: a run that asks it waits in
// STATE_EXTRACT_AGENT (for the request's time-out) until the test ends it.
class SilentPatchService {
public:
    SilentPatchService() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::listen(fd_, 16) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~SilentPatchService() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SilentPatchService(const SilentPatchService&) = delete;
    SilentPatchService& operator=(const SilentPatchService&) = delete;
    uint16_t port() const { return port_; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

bool IsStillRunning(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Two copies of the setup started in turn, each checking while the other runs: the first goes
// on, the later one ends with error 11. Each copy is held (SIGSTOP) right after its start, long
// before its instance check, so the order of the checks is the test's.
TEST_F(SetupRunTest, OfTwoCopiesTheFirstGoesOnAndTheLaterOneEndsWithError11) {
    SilentPatchService silent;
    ASSERT_NE(silent.port(), 0);
    const std::string executable = Bundle() + "/Contents/MacOS/ostravel-setup";
    const std::vector<std::string> arguments = {"--locale=enUS", "--patchurl=" + silent.Url()};
    const std::string firstLogs = temp.path() + "/logs-first";
    const std::string laterLogs = temp.path() + "/logs-later";

    StartedProgram first = StartProgram(
        executable, arguments, WithPrivateFolders(temp.path(), {"OSTV_LOG_FOLDER=" + firstLogs}));
    ASSERT_GT(first.pid, 0);
    ::kill(first.pid, SIGSTOP);
    StartedProgram later = StartProgram(
        executable, arguments, WithPrivateFolders(temp.path(), {"OSTV_LOG_FOLDER=" + laterLogs}));
    ASSERT_GT(later.pid, 0);
    ::kill(later.pid, SIGSTOP);

    // The first copy checks while the later one runs, and goes on to the agent.
    ::kill(first.pid, SIGCONT);
    EXPECT_TRUE(WaitUntilTrue([&] {
        return ReadRunLog(firstLogs).find("} Bootstrapper State: STATE_EXTRACT_AGENT\n") !=
                   std::string::npos ||
               !IsStillRunning(first.pid);
    }));
    // The later copy checks while the first one runs, and gives way.
    ::kill(later.pid, SIGCONT);
    const RunResult laterRun = CollectProgram(later, std::chrono::seconds(30));
    ASSERT_TRUE(laterRun.exited) << laterRun.output;
    EXPECT_EQ(laterRun.exitCode, 1);
    EXPECT_NE(laterRun.output.find("Error QXROSVBTS0000000B: "), std::string::npos)
        << laterRun.output;
    EXPECT_NE(ReadRunLog(laterLogs).find("} Another instance of bootstrapper is running. Shutting "
                                         "down...\n"),
              std::string::npos)
        << ReadRunLog(laterLogs);

    // The first copy was not ended by the newcomer: it still waits for the patch service.
    EXPECT_TRUE(IsStillRunning(first.pid));
    const std::string firstLog = ReadRunLog(firstLogs);
    EXPECT_EQ(firstLog.find("Another instance"), std::string::npos) << firstLog;
    EXPECT_NE(firstLog.find("} Bootstrapper State: STATE_RUN_AS_TEMPORARY\n"), std::string::npos)
        << firstLog;
    ::kill(first.pid, SIGKILL);
    CollectProgram(first, std::chrono::seconds(10));
}

// The program keeps the user's file-mode creation mask: what it makes without a mode of its own
// (its log) follows the mask, while what the machine's users share (the product family's
// folders, the installed agent) gets its mode explicitly.
TEST_F(SetupRunTest, TheUsersMaskIsKeptAndSharedFoldersAndTheAgentGetTheirModes) {
    WriteSetupArchive(Bootstrapper::testing::BuildSetupArchive(AgentEntries()));
    const mode_t previous = ::umask(077);
    const RunResult run = Run({});
    ::umask(previous);
    ASSERT_TRUE(run.exited) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;

    std::string logFile;
    for (const auto& entry : std::filesystem::directory_iterator(Logs())) {
        if (entry.path().extension() == ".log")
            logFile = entry.path().string();
    }
    ASSERT_NE(logFile, "");
    const std::string shared = temp.path() + "/shared/Ostravel";
    const struct {
        std::string path;
        mode_t mode;
    } expected[] = {
        {logFile, 0600},  // 0644 as the program asks, less the user's mask
        {shared, 0755},
        {Logs(), 0755},  // the log folder is made as the product family's folders are
        {shared + "/Agent", 0755},
        {shared + "/Agent/Agent.app/Contents", 0755},
        {shared + "/Agent/Agent.app/Contents/Info.plist", 0644},
        {shared + "/Agent/Agent.app/Contents/MacOS/agent-sim", 0755},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.path);
        EXPECT_EQ(ostv::testing::Permissions(e.path), e.mode);
    }
}

// The bundle's own setup archive carries an agent stand-in that reports the user it runs as,
// not the user who built the bundle: its settings name no user, and a run passes the agent's
// user check.
TEST_F(SetupRunTest, TheBundlesAgentReportsTheUserItRunsAs) {
    std::filesystem::copy_file(std::string(OSTV_SETUP_BUNDLE) + "/Contents/Resources/SetupOSX.zqv",
                               Resources() + "/SetupOSX.zqv");
    const RunResult run = Run({});
    ASSERT_TRUE(run.exited) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const std::string log = ReadRunLog(Logs());
    EXPECT_EQ(log.find("Agent is running as another user."), std::string::npos) << log;
    EXPECT_EQ(JoinLines(StateSequence(log)), JoinLines(kWholeRun)) << log;
    const std::string settings = ostv::testing::ReadFile(
        temp.path() + "/shared/Ostravel/Agent/Agent.app/Contents/Resources/agent-sim.json");
    EXPECT_NE(settings, "");
    EXPECT_EQ(settings.find("user_id"), std::string::npos) << settings;
}

// Checks that `run` ended by itself on the error screen of `code` (its formatted text, as
// "QXROSVBTS00000051") and that `lastState` is the last state of its log in `logs`; the log.
std::string ExpectEndedOnError(const RunResult& run, const std::string& logs, const char* code,
                               const char* lastState) {
    EXPECT_TRUE(run.exited) << run.output;
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find(std::string("Error ") + code + ": "), std::string::npos)
        << run.output;
    const std::string log = ReadRunLog(logs);
    const std::vector<std::string> states = StateSequence(log);
    EXPECT_EQ(states.empty() ? std::string() : states.back(), lastState) << log;
    return log;
}

// ---- Hostile bundles: a copy of the built bundle with one file replaced ----

// Makes `path` a named pipe (no writer ever comes) or a link to /dev/zero (reads without end).
void MakeFifo(const std::string& path) {
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}
void MakeLinkToZero(const std::string& path) {
    std::filesystem::remove(path);
    std::filesystem::create_symlink("/dev/zero", path);
}

// Settings that cannot be used end the run at its start on the engine's general error: no state
// runs, nothing is installed, and the program ends by itself.
TEST_F(SetupRunTest, SettingsThatCannotBeUsedEndTheRunAtItsStart) {
    const std::string settings = Resources() + "/Settings.json";
    const std::string good = ostv::testing::ReadFile(settings);
    ASSERT_NE(good, "");
    // The shipped settings in UTF-16 (little-endian, with its mark).
    std::string utf16 = "\xFF\xFE";
    for (const char c : good) {
        utf16 += c;
        utf16 += '\0';
    }
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"missing", [&] { std::filesystem::remove(settings); }},
        {"empty", [&] { ASSERT_TRUE(ostv::testing::WriteFile(settings, "")); }},
        {"not UTF-8",
         [&] {
             std::string text = good;
             text.replace(text.find("quarnvale"), 9, "quarn\xC3vale");
             ASSERT_TRUE(ostv::testing::WriteFile(settings, text));
         }},
        {"UTF-16", [&] { ASSERT_TRUE(ostv::testing::WriteFile(settings, utf16)); }},
        {"nested too deep",
         [&] {
             ASSERT_TRUE(ostv::testing::WriteFile(
                 settings, good.substr(0, good.rfind('}')) + ", \"deep\": " +
                               std::string(600, '[') + std::string(600, ']') + "}"));
         }},
        {"over the size limit",
         [&] {
             ASSERT_TRUE(ostv::testing::WriteFile(
                 settings, good.substr(0, good.rfind('}')) + ", \"pad\": \"" +
                               std::string(Bootstrapper::kMaxJsonResourceSize, 'x') + "\"}"));
         }},
        {"a named pipe", [&] { MakeFifo(settings); }},
        {"a link to /dev/zero", [&] { MakeLinkToZero(settings); }},
    };
    WriteSetupArchive(Bootstrapper::testing::BuildSetupArchive(AgentEntries()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Logs());
        std::filesystem::remove_all(temp.path() + "/shared");
        std::filesystem::remove(settings);
        ASSERT_TRUE(ostv::testing::WriteFile(settings, good));
        c.make();
        const RunResult run = Run({});
        ASSERT_TRUE(run.exited) << run.output;
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.output.find("Error QXROSVBTS000007D0: "), std::string::npos) << run.output;
        const std::string log = ReadRunLog(Logs());
        EXPECT_NE(log.find("} Failed to parse settings\n"), std::string::npos) << log;
        EXPECT_EQ(FirstStateLine(log), "") << "no state runs: " << log;
        EXPECT_FALSE(ostv::testing::Exists(temp.path() + "/shared/Ostravel/Agent")) << c.name;
    }
}

// What the program reads from its bundle is opened without waiting and refused unless it is a
// regular file: a pipe or a device in place of the setup archive, the string table or a screen
// layout never holds the program.
TEST_F(SetupRunTest, APipeOrDeviceInTheBundleNeverHoldsTheProgram) {
    const struct {
        const char* name;
        std::string file;
        void (*make)(const std::string& path);
        const char* output;  // the error the run ends with
    } cases[] = {
        // A file of the archive's name that is no archive.
        {"the setup archive, a named pipe", "SetupOSX.zqv", &MakeFifo, "Error QXROSVBTS00000050: "},
        {"the setup archive, a link to /dev/zero", "SetupOSX.zqv", &MakeLinkToZero,
         "Error QXROSVBTS00000050: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Logs());
        std::filesystem::remove_all(temp.path() + "/shared");
        std::filesystem::remove(Resources() + "/SetupOSX.zqv");
        WriteSetupArchive(Bootstrapper::testing::BuildSetupArchive(AgentEntries()));
        c.make(Resources() + "/" + c.file);
        const RunResult run = Run({});
        ASSERT_TRUE(run.exited) << run.output;
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.output.find(c.output), std::string::npos) << run.output;
        EXPECT_FALSE(ostv::testing::Exists(temp.path() + "/shared/Ostravel/Agent/Agent.app"));
    }

    // A string table that is no file is a missing one: the run goes as it goes without it.
    const std::string strings = Resources() + "/Strings.bin";
    std::filesystem::remove(Resources() + "/SetupOSX.zqv");
    WriteSetupArchive(Bootstrapper::testing::BuildSetupArchive(AgentEntries()));
    const auto runWithStrings = [&](void (*make)(const std::string&)) {
        std::filesystem::remove_all(Logs());
        std::filesystem::remove_all(temp.path() + "/shared");
        std::filesystem::remove(strings);
        if (make != nullptr)
            make(strings);
        RunResult run = Run({});
        return std::make_pair(run, StateSequence(ReadRunLog(Logs())));
    };
    const auto [missing, missingStates] = runWithStrings(nullptr);
    ASSERT_TRUE(missing.exited) << missing.output;
    for (const auto& [name, make] :
         {std::make_pair("the string table, a named pipe", &MakeFifo),
          std::make_pair("the string table, a link to /dev/zero", &MakeLinkToZero)}) {
        SCOPED_TRACE(name);
        const auto [run, states] = runWithStrings(make);
        ASSERT_TRUE(run.exited) << run.output;
        EXPECT_EQ(run.exitCode, missing.exitCode) << run.output;
        EXPECT_EQ(JoinLines(states), JoinLines(missingStates));
    }
}

// An agent whose program fails its MD5 check on every attempt is not installed, and the run ends
// with the install's own error: nothing is started, nothing is left in the agent folder.
TEST_F(SetupRunTest, AnAgentThatFailsItsCheckIsNeitherInstalledNorStarted) {
    const Bootstrapper::testing::ArchiveEntries entries = AgentEntries();
    std::vector<std::string> digests;
    for (const auto& [name, content] : entries) {
        const bool program = name.find("\\MacOS\\") != std::string::npos;
        digests.push_back(Bootstrapper::testing::MD5Text(program ? content + "x" : content));
    }
    WriteSetupArchive(Bootstrapper::testing::BuildSetupArchive(entries, digests));
    const std::string log =
        ExpectEndedOnError(Run({}), Logs(), "QXROSVBTS00000051", "STATE_EXTRACT_AGENT");
    EXPECT_NE(log.find("retryCount=3"), std::string::npos) << log;
    EXPECT_FALSE(ostv::testing::Exists(AgentLog())) << "the agent was started";
    std::vector<std::string> left;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(temp.path() + "/shared/Ostravel/Agent", error))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(JoinLines(left), "") << "left in the agent folder";
}

// $OSTV_LOG_FOLDER names a place outside the product's folders: a file there is never deleted
// for a folder, missing parents are never made, and the run goes on without a log.
TEST_F(SetupRunTest, ALogFolderFromOutsideIsNeitherReplacedNorMadeWithItsParents) {
    WriteSetupArchive(Bootstrapper::testing::BuildSetupArchive(AgentEntries()));
    const std::string file = temp.path() + "/notes.txt";
    const struct {
        const char* name;
        std::string folder;
    } cases[] = {
        {"an existing file", file},
        {"missing parents", temp.path() + "/nonexistent/a/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(temp.path() + "/shared");
        ASSERT_TRUE(ostv::testing::WriteFile(file, "the user's own"));
        const RunResult run = Run({}, {"OSTV_LOG_FOLDER=" + c.folder});
        ASSERT_TRUE(run.exited) << run.output;
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(ostv::testing::ReadFile(file), "the user's own");
        EXPECT_FALSE(ostv::testing::Exists(temp.path() + "/nonexistent"));
        EXPECT_FALSE(ostv::testing::Exists(Logs())) << "the log went elsewhere";
    }
}

// ---- A full disk: a small tmpfs in a mount namespace of the run's own ----

// Whether this process may run a program in a mount namespace of its own with a tmpfs mounted
// (root, or the rights for it); the reason when not.
bool CanMountPrivateTmpfs(const std::string& folder, std::string* reason) {
    std::filesystem::create_directories(folder);
    const RunResult probe =
        RunProgramAt("/usr/bin/unshare",
                     {"--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                      "mount -t tmpfs -o size=1m ostv-probe \"$0\" && echo mounted", folder},
                     {}, std::chrono::seconds(20));
    if (probe.exited && probe.exitCode == 0 && probe.output.find("mounted") != std::string::npos)
        return true;
    *reason = "no private mount namespace with a tmpfs here (not root?): " + probe.output;
    return false;
}

// The agent folder on a tmpfs that runs out of room (or of files) while the agent is written:
// the run ends with error 12 whichever write found no room, starts nothing and leaves nothing
// half-written in the agent folder.
TEST_F(SetupRunTest, AFullDiskWhileTheAgentIsWrittenIsErrorTwelve) {
    const std::string agent = temp.path() + "/shared/Ostravel/Agent";
    std::string reason;
    if (!CanMountPrivateTmpfs(agent, &reason))
        GTEST_SKIP() << reason;
    WriteSetupArchive(Bootstrapper::testing::BuildSetupArchive(AgentEntries()));
    const struct {
        const char* name;
        const char* options;
    } cases[] = {
        // Room for a folder or two, then none: a folder's or a file's creation fails.
        {"no more files", "size=64m,nr_inodes=4"},
        // Less room than the agent's program takes.
        {"no more bytes", "size=64k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Logs());
        const std::string left = temp.path() + "/left-on-the-tmpfs.txt";
        std::filesystem::remove(left);
        // The shell stays in the namespace after the program has ended, to list what is left on
        // the tmpfs before it goes with the namespace.
        const std::vector<std::string> arguments = {
            "--mount",
            "--propagation",
            "private",
            "--",
            "/bin/sh",
            "-c",
            "mount -t tmpfs -o \"$1\" ostv-full \"$0\" || exit 99; listing=$2; shift 2; "
            "\"$@\"; status=$?; ls -A \"$0\" > \"$listing\"; exit $status",
            agent,
            c.options,
            left,
            Bundle() + "/Contents/MacOS/ostravel-setup",
            "--locale=enUS",
            "--patchurl=" + patch.Url("")};
        const RunResult run =
            RunProgramAt("/usr/bin/unshare", arguments,
                         WithPrivateFolders(temp.path(), {"OSTV_LOG_FOLDER=" + Logs()}),
                         std::chrono::seconds(60));
        ASSERT_NE(run.exitCode, 99) << "the tmpfs was not mounted";
        const std::string log =
            ExpectEndedOnError(run, Logs(), "QXROSVBTS0000000C", "STATE_EXTRACT_AGENT");
        EXPECT_FALSE(ostv::testing::Exists(AgentLog())) << "the agent was started";
        ASSERT_TRUE(ostv::testing::Exists(left));
        EXPECT_EQ(ostv::testing::ReadFile(left), "") << "left in the agent folder";
        EXPECT_EQ(log.find(".temp\\"), std::string::npos) << "a path of mixed separators: " << log;
    }
}

// A run killed between writing the preferences and renaming them into place left a fresh file
// of their name behind: the next run's write of the preferences removes it.
TEST_F(SetupRunTest, TheNextRunRemovesWhatAKilledWriteOfThePreferencesLeft) {
    WriteSetupArchive(Bootstrapper::testing::BuildSetupArchive(AgentEntries()));
    const std::string preferences = temp.path() + "/prefs";
    std::filesystem::create_directories(preferences);
    const std::string stale = preferences + "/com.ostravel.Ostravel.plist.tmp-Xy12Zw";
    ASSERT_TRUE(ostv::testing::WriteFile(stale, "<?xml version=\"1.0\""));
    const RunResult run = Run({});
    ASSERT_TRUE(run.exited) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_FALSE(ostv::testing::Exists(stale));
    EXPECT_TRUE(ostv::testing::Exists(preferences + "/com.ostravel.Ostravel.plist"));
}

}  // namespace
