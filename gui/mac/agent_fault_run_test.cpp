// The whole setup program against an update agent that misbehaves, one way each: the agent
// stand-in's fault scenarios (tools/agent_sim), installed from the bundle's setup archive as a
// user's machine would have it. Every run must end by itself within its bound, in the state and
// with the error that names the cause, and leave nothing behind: no agent process, no pipe file,
// no temporary folder. A quit (SIGTERM, SIGINT, closing the window) while the engine waits on a
// stalled agent ends the program within 5 s.
//
// The agent's waits are shortened through the program's test seams (OSTV_AGENT_WAIT_MS for the
// probe loops, OSTV_AGENT_REQUEST_TIMEOUT_MS for each request's idle time-out), so no run waits
// the real 30 s or 15 s; the quit runs keep the real ones, which is what they must cut short.
// Each run has a world of its own (bundle copy with its own name, folders, logs), so the runs
// of a table go side by side.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bootstrapper/update/setup_archive_test_support.h"
#include "gui/mac/setup_run_test_support.h"
#include "platform/appkit/x11_test_support.h"
#include "platform/appkit/xvfb_test_support.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"
#include "tools/geoip_stub/geoip_stub.h"
#include "tools/patch_stub/patch_stub.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kError92 = "Error QXROSVBTS0000005C: ";  // the agent cannot be started
// The shortened waits of the fault runs.
constexpr const char* kAgentWait = "OSTV_AGENT_WAIT_MS=2000";
constexpr const char* kRequestTimeout = "OSTV_AGENT_REQUEST_TIMEOUT_MS=1000";
// How long a stand-in whose client is gone lives on (its idle limit), and how long the test
// waits for the last one to end.
constexpr int kAgentIdleMs = 4000;
constexpr auto kAgentsEndWithin = seconds(20);

using setup_run_test::JoinLines;
using setup_run_test::kWholeRun;
using setup_run_test::StateSequence;

// The processes whose program lies below `folder`: the stand-ins a run launched from its
// product family's folder.
std::vector<pid_t> ProcessesBelow(const std::string& folder) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code ignored;
        const std::string exe = fs::read_symlink(entry.path() / "exe", ignored).string();
        if (exe.compare(0, folder.size(), folder) == 0)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// The files below `folder` whose names end with `suffix`.
std::vector<std::string> FilesEndingWith(const std::string& folder, const std::string& suffix) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            found.push_back(it->path().string());
        }
    }
    return found;
}

// One run's world below a temporary folder: a copy of the built bundle with a name of its own
// (the program allows one running copy of a bundle name) whose setup archive carries the agent
// stand-in with the run's settings; the product family's folders, preferences and logs.
class World {
public:
    World(const PatchStub::Server& patch, const GeoIpStub::Server& geoIp) : patch_(patch) {
        const std::string unique = fs::path(temp_.path()).filename().string();
        bundle_ = temp_.path() + "/App/Ostravel Setup " + unique + ".app";
        // Everything the window may draw too: the quit runs close it.
        ok_ = setup_run_test::LayOutBundleCopy(OSTV_SETUP_BUNDLE, bundle_, geoIp.port(), true);
    }

    bool ok() const { return ok_ && temp_.ok(); }
    std::string Resources() const { return bundle_ + "/Contents/Resources"; }
    std::string Executable() const { return bundle_ + "/Contents/MacOS/ostravel-setup"; }
    std::string Logs() const { return temp_.path() + "/logs"; }
    std::string AgentLog() const { return temp_.path() + "/agent-sim.log"; }
    std::string AgentFolder() const { return temp_.path() + "/shared/Ostravel/Agent"; }
    std::string Output() const { return temp_.path() + "/output.txt"; }

    // The agent stand-in in the setup archive, playing `scenario`.
    bool InstallAgent(const std::string& scenario) {
        const std::string settings = "{\"idle_ms\": " + std::to_string(kAgentIdleMs) +
                                     ", \"scenario\": \"" + scenario + "\", \"log\": \"" +
                                     AgentLog() + "\"}";
        return ostv::testing::WriteFile(
            Resources() + "/SetupOSX.zqv",
            Bootstrapper::testing::BuildSetupArchive(Bootstrapper::testing::AgentEntries(
                1, "agent-sim", ostv::testing::ReadFile(AGENT_SIM_EXECUTABLE), settings)));
    }

    // Starts the program (its output into Output()); false when it could not be started.
    bool Start(const std::vector<std::string>& environment) {
        std::vector<std::string> entries = environment;
        entries.push_back("OSTV_SHARED_DATA_DIR=" + temp_.path() + "/shared");
        entries.push_back("OSTV_PREFERENCES_DIR=" + temp_.path() + "/prefs");
        entries.push_back("OSTV_LOG_FOLDER=" + Logs());
        entries.push_back("OSTV_PATCH_RETRY_PAUSE_MS=0");
        bool frontEndNamed = false;
        for (const std::string& entry : environment)
            frontEndNamed = frontEndNamed || entry.rfind("OSTV_HEADLESS=", 0) == 0;
        if (!frontEndNamed)
            entries.push_back("OSTV_HEADLESS=1");
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string text = *entry;
            if (text.rfind("TSAN_OPTIONS=", 0) == 0) {
                // ThreadSanitizer holds an ending multi-threaded process for a second before it
                // goes (its check for races at exit), sockets open: a stand-in that dies at a
                // request would look stalled to the run for that long. Agents die in moments.
                // Without that second, a stand-in that dies while it stops its servers has
                // threads ended and not yet joined: no leak in a process that ends abruptly by
                // design.
                text += " atexit_sleep_ms=0 report_thread_leaks=0";
            }
            if (text.rfind("OSTV_", 0) != 0)  // the test process's own settings stay out
                entries.push_back(text);
        }
        std::vector<char*> envp;
        for (std::string& entry : entries)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> arguments = {Executable(), "--locale=enUS",
                                              "--patchurl=" + patch_.Url("")};
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, Output().c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int spawned =
            posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            pid_ = -1;
            return false;
        }
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        started_ = Clock::now();
        return pidfd_ >= 0;
    }

    // Waits until the program has ended or `limit` has passed since its start (then it is
    // killed); its exit code, or nothing when it had to be killed.
    std::optional<int> Wait(Clock::duration limit) {
        if (pid_ < 0)
            return std::nullopt;
        const auto left = std::chrono::duration_cast<milliseconds>(started_ + limit - Clock::now());
        pollfd entry{pidfd_, POLLIN, 0};
        const bool ended =
            poll(&entry, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) > 0;
        if (!ended)
            kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        close(pidfd_);
        pid_ = -1;
        ended_ = Clock::now();
        if (!ended || !WIFEXITED(status))
            return std::nullopt;
        return WEXITSTATUS(status);
    }

    pid_t pid() const { return pid_; }
    Clock::duration Elapsed() const { return ended_ - started_; }
    std::string Log() const {
        std::string text;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(Logs(), error)) {
            if (entry.path().extension() == ".log")
                text += ostv::testing::ReadFile(entry.path().string());
        }
        return text;
    }
    std::string OutputText() const { return ostv::testing::ReadFile(Output()); }
    std::string AgentRequests() const { return ostv::testing::ReadFile(AgentLog()); }

    // The agent's requests whose log line holds `text` so far.
    size_t AgentRequestsWith(const std::string& text) const {
        const std::string log = AgentRequests();
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }

    // Waits (bounded) for every stand-in the run launched to end by itself; then what is left:
    // pipe files and temporary folders in the agent's folder.
    std::vector<std::string> LeftBehind() const {
        const auto deadline = Clock::now() + kAgentsEndWithin;
        std::vector<pid_t> running = ProcessesBelow(temp_.path());
        while (!running.empty() && Clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(50));
            running = ProcessesBelow(temp_.path());
        }
        std::vector<std::string> left;
        for (pid_t pid : running) {
            left.push_back("agent process " + std::to_string(pid));
            kill(pid, SIGKILL);
        }
        for (const std::string& pipe : FilesEndingWith(AgentFolder(), ".pipe"))
            left.push_back(pipe);
        for (const std::string& temporary : FilesEndingWith(temp_.path() + "/shared", ".temp"))
            left.push_back(temporary);
        return left;
    }

private:
    ostv::testing::TempFolder temp_{"ostv-faults", ostv::testing::SystemTempRoot()};
    const PatchStub::Server& patch_;
    std::string bundle_;
    bool ok_ = false;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    Clock::time_point started_;
    Clock::time_point ended_;
};

class AgentFaultRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        PatchStub::Options answers;
        answers.agentBuild = "1";
        ASSERT_TRUE(patch_.Start(answers, 0, &error)) << error;
        GeoIpStub::Options where;
        where.region = "EU";
        where.country = "DE";
        ASSERT_TRUE(geoIp_.Start(where, 0, &error)) << error;
    }

    PatchStub::Server patch_;
    GeoIpStub::Server geoIp_;
};

// Each misbehaviour of the agent, in a run of its own: the scenario the stand-in plays, the
// state the run must end in, its error (none: the run gets through), and the bound.
TEST_F(AgentFaultRunTest, EachMisbehaviourOfTheAgentEndsTheRunWithinItsBoundWithItsError) {
    struct Case {
        const char* name;
        const char* scenario;
        const char* lastState;  // the state the run ends in
        const char* error;      // the error line; null: the run ends without one
        Clock::duration bound;  // with the shortened waits
        // What else the run must show (the agent's request log, the run's log); may be empty.
        std::function<void(const World&)> check;
    };
    const std::vector<Case> cases = {
        {"a product query answered with malformed JSON", "game_data_garbled", "STATE_CHECK_CLIENT",
         kError92, seconds(40),
         [](const World& world) {
             EXPECT_EQ(world.AgentRequestsWith("\"path\":\"/game/quarnvale\""), 4u)
                 << world.AgentRequests();
         }},
        {"the first start request of every kind answered 503", "unavailable", "STATE_EXITING",
         nullptr, seconds(40),
         [](const World& world) {
             EXPECT_EQ(world.AgentRequestsWith("\"status\":503"),
                       world.AgentRequestsWith("\"rule\":\"unavailable once\""));
             EXPECT_GE(world.AgentRequestsWith("\"rule\":\"unavailable once\""), 3u)
                 << world.AgentRequests();
             EXPECT_EQ(JoinLines(StateSequence(world.Log())), JoinLines(kWholeRun)) << world.Log();
         }},
        {"every game list dropped", "game_list_dropped", "STATE_EXITING", nullptr, seconds(40),
         [](const World& world) {
             EXPECT_EQ(JoinLines(StateSequence(world.Log())), JoinLines(kWholeRun)) << world.Log();
         }},
        {"an agent that dies at every install poll", "install_poll_exit", "STATE_INSTALL_CLIENT",
         kError92, seconds(40),
         [](const World& world) {
             // Launched three times in all; each launch found the last one's pipes gone.
             EXPECT_EQ(world.AgentRequestsWith("\"seq\":1,"), 3u) << world.AgentRequests();
         }},
        {"an install poll never answered", "install_poll_stall", "STATE_INSTALL_CLIENT", kError92,
         seconds(40), nullptr},
        {"an install poll cut short", "install_poll_cut", "STATE_INSTALL_CLIENT", kError92,
         seconds(40), nullptr},
        {"an install poll answered 500", "install_poll_500", "STATE_INSTALL_CLIENT", kError92,
         seconds(40), nullptr},
        {"the self-update poll never answered", "agent_update_stall", "STATE_UPDATE_AGENT",
         kError92, seconds(40), nullptr},
        {"the self-update poll cut short", "agent_update_cut", "STATE_UPDATE_AGENT", kError92,
         seconds(40), nullptr},
        {"the self-update poll answered 500", "agent_update_500", "STATE_UPDATE_AGENT", kError92,
         seconds(40), nullptr},
        {"a probe never answered", "probe_stall", "STATE_CHECK_AGENT", kError92, seconds(40),
         [](const World& world) {
             EXPECT_EQ(world.Log().find("Agent is running as another user"), std::string::npos)
                 << world.Log();
         }},
        {"an agent that dies at its probe", "probe_exit", "STATE_CHECK_AGENT", kError92,
         seconds(40), nullptr},
        {"an agent that cannot start", "no_such_scenario", "STATE_CHECK_AGENT", kError92,
         seconds(40), nullptr},
    };
    std::vector<std::unique_ptr<World>> worlds;
    for (const Case& c : cases) {
        worlds.push_back(std::make_unique<World>(patch_, geoIp_));
        ASSERT_TRUE(worlds.back()->ok()) << c.name;
        ASSERT_TRUE(worlds.back()->InstallAgent(c.scenario)) << c.name;
    }
    std::vector<std::future<std::optional<int>>> runs;
    for (size_t i = 0; i < cases.size(); ++i) {
        World* world = worlds[i].get();
        const Clock::duration bound = cases[i].bound;
        runs.push_back(std::async(std::launch::async, [world, bound]() -> std::optional<int> {
            if (!world->Start({kAgentWait, kRequestTimeout}))
                return std::nullopt;
            return world->Wait(bound);
        }));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const World& world = *worlds[i];
        SCOPED_TRACE(c.name);
        const std::optional<int> exitCode = runs[i].get();
        ASSERT_TRUE(exitCode.has_value()) << "did not end by itself within its bound\n"
                                          << world.OutputText() << world.Log();
        const std::string output = world.OutputText();
        const std::string log = world.Log();
        EXPECT_EQ(*exitCode, c.error != nullptr ? 1 : 0) << output;
        if (c.error != nullptr) {
            EXPECT_NE(output.find(c.error), std::string::npos) << output;
        } else {
            EXPECT_EQ(output.find("Error QXR"), std::string::npos) << output;
        }
        // The last state run (a run that gets through ends at STATE_EXITING).
        const std::vector<std::string> states = StateSequence(log);
        ASSERT_FALSE(states.empty()) << log;
        EXPECT_EQ(states.back(), c.lastState) << log;
        if (c.check)
            c.check(world);
        EXPECT_EQ(JoinLines(world.LeftBehind()), "") << log << world.AgentRequests();
    }
}

// How the user quits while the engine waits on a stalled agent.
enum class Quit { kTerminate, kInterrupt, kCloseWindow };

// Closes the program's window as a window manager does when its close button is clicked, once
// the window is shown (bounded).
bool CloseWindowOf(pid_t pid) {
    Platform::AppKit::testing::ForeignClient client;
    if (!client.ok())
        return false;
    const auto deadline = Clock::now() + seconds(10);
    ::Window window = client.FindTopLevelOfProcess(pid);
    while (window == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
        window = client.FindTopLevelOfProcess(pid);
    }
    return window != 0 && client.AskToClose(window);
}

TEST_F(AgentFaultRunTest, AQuitWhileTheEngineWaitsOnAStalledAgentEndsTheProgramWithinFiveSeconds) {
    const bool display = Platform::AppKit::testing::XvfbServer::Display() != nullptr;
    if (!display && Platform::AppKit::testing::XvfbServer::Installed())
        FAIL() << Platform::AppKit::testing::XvfbServer::SkipReason();
    struct Case {
        const char* name;
        const char* scenario;
        const char* stalledRequest;  // in the agent's request log once the engine waits on it
        Quit quit;
    };
    const char* kProbe = "\"rule\":\"probe\"";
    const char* kInstallPoll = "\"rule\":\"install progress\"";
    std::vector<Case> cases = {
        {"SIGTERM while the probe stalls", "probe_stall", kProbe, Quit::kTerminate},
        {"SIGINT while the probe stalls", "probe_stall", kProbe, Quit::kInterrupt},
        {"SIGTERM while the install poll stalls", "install_poll_stall", kInstallPoll,
         Quit::kTerminate},
        {"SIGINT while the install poll stalls", "install_poll_stall", kInstallPoll,
         Quit::kInterrupt},
    };
    if (display) {
        cases.push_back({"the window closed while the probe stalls", "probe_stall", kProbe,
                         Quit::kCloseWindow});
        cases.push_back({"the window closed while the install poll stalls", "install_poll_stall",
                         kInstallPoll, Quit::kCloseWindow});
    }
    struct Outcome {
        bool quitSent = false;
        std::optional<int> exitCode;
        Clock::duration afterQuit{};
    };
    std::vector<std::unique_ptr<World>> worlds;
    for (const Case& c : cases) {
        worlds.push_back(std::make_unique<World>(patch_, geoIp_));
        ASSERT_TRUE(worlds.back()->ok()) << c.name;
        ASSERT_TRUE(worlds.back()->InstallAgent(c.scenario)) << c.name;
    }
    std::vector<std::future<Outcome>> runs;
    for (size_t i = 0; i < cases.size(); ++i) {
        World* world = worlds[i].get();
        const Case c = cases[i];
        runs.push_back(std::async(std::launch::async, [world, c]() {
            Outcome outcome;
            // The real waits: a probe alone would take 30 s, a request 15 s per transport.
            std::vector<std::string> environment;
            if (c.quit == Quit::kCloseWindow)
                environment.push_back("OSTV_HEADLESS=0");
            if (!world->Start(environment))
                return outcome;
            const auto deadline = Clock::now() + seconds(60);
            while (world->AgentRequestsWith(c.stalledRequest) == 0 && Clock::now() < deadline)
                std::this_thread::sleep_for(milliseconds(20));
            // The engine is in its wait now (the stand-in logs a request before it stalls).
            std::this_thread::sleep_for(milliseconds(200));
            const auto quitAt = Clock::now();
            switch (c.quit) {
                case Quit::kTerminate:
                    outcome.quitSent = kill(world->pid(), SIGTERM) == 0;
                    break;
                case Quit::kInterrupt:
                    outcome.quitSent = kill(world->pid(), SIGINT) == 0;
                    break;
                case Quit::kCloseWindow:
                    outcome.quitSent = CloseWindowOf(world->pid());
                    break;
            }
            outcome.exitCode = world->Wait(quitAt - Clock::now() + seconds(90));
            outcome.afterQuit = Clock::now() - quitAt;
            return outcome;
        }));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const World& world = *worlds[i];
        SCOPED_TRACE(c.name);
        const Outcome outcome = runs[i].get();
        ASSERT_TRUE(outcome.quitSent) << world.AgentRequests() << world.Log();
        ASSERT_TRUE(outcome.exitCode.has_value()) << world.OutputText() << world.Log();
        EXPECT_LT(outcome.afterQuit, seconds(5)) << world.Log();
        const std::string log = world.Log();
        EXPECT_NE(log.find("Bootstrapper work completed. Shutting down."), std::string::npos)
            << log;
        EXPECT_EQ(world.OutputText().find("Error QXR"), std::string::npos) << world.OutputText();
        EXPECT_EQ(JoinLines(world.LeftBehind()), "");
    }
}

}  // namespace
