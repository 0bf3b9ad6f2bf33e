/*
 * Exercises the status check at two levels. FakeAgentTest replaces clock, sleep, download and
 * launch with hooks that record each call and take their answers from fixture fields, so a test
 * sets the fields, runs a wait or probe, then compares the recorded time-outs, pauses and
 * launches. The HTTP tests and SilentAgentTest keep the real download and talk to a loopback peer
 * whose port is written to the port file. Each test works in its own temporary folder tree,
 * because program, bundle, port file and pipes are found by their paths.
 */
#include "agent/connection/async_status_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/connection/agent_locator.h"
#include "agent/testing/loopback_peer.h"
#include "agent/testing/probe_reply.h"
#include "core/lock/event.h"
#include "core/pipe/named_pipe.h"
#include "core/process/process_info.h"
#include "streaming/url/download_callback.h"
#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace Agent {
namespace {

using ostv::testing::MakeFolders;
using ostv::testing::ScopedEnv;
using ostv::testing::TempFolder;
using ostv::testing::WriteFileMakingFolders;
using Testing::PlayDownload;
using Testing::ProbeBody;

// A program at T/bin/setup with an agent bundle beside it (T/bin/Apps/Ostravel/Agent/Agent.app)
// and a scripted agent behind the fake download: the clock advances only by the sleeps and, when
// asked, by each probe's time-out, so the 30-second waits take no time at all.
class FakeAgentTest : public ::testing::Test {
protected:
    // Leaves the folder without a port file, so probes go to the default port 1120 until a test
    // writes PortFile().
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        WriteFileMakingFolders(Program(), "x");
        bundle_ = root_.File("bin/Apps/Ostravel/Agent/Agent.app");
        MakeFolders(bundle_);
    }

    std::string Program() const { return root_.File("bin/setup"); }
    std::string PortFile() const { return root_.File("bin/Apps/Ostravel/Agent/Agent.dat"); }

    // The lambdas capture the fixture, not copies of its fields: a test can change answering_,
    // status_ or body_ after the check was made and the next probe sees it. A check holding these
    // hooks must therefore not outlive the fixture. The recording is not locked, so a test must
    // not read the vectors while "Agent Init" runs.
    AgentCheckHooks Hooks() {
        AgentCheckHooks hooks;
        hooks.milliseconds = [this] { return clock_; };
        // Advancing the clock by the pause is what lets a loop reach its limit; with a fixed clock
        // and instant probes the wait would never end.
        hooks.sleep = [this](uint32_t ms) {
            sleeps_.push_back(ms);
            clock_ += ms;
        };
        hooks.download = [this](const char* url, Corvalen::URL::DownloadCallback* callback) {
            Probe probe;
            probe.url = url;
            probe.timeout = callback->GetTimeout();
            probe.method = callback->GetMethod();
            // The header map may be absent, and a missing PID leaves pidHeader empty, so a test
            // comparing it fails instead of crashing.
            if (const auto* headers = callback->GetHeaders()) {
                auto pid = headers->find("PID");
                if (pid != headers->end())
                    probe.pidHeader = pid->second;
            }
            probes_.push_back(probe);
            if (probeTakesTimeout_)
                clock_ += probe.timeout;
            // The countdown runs only after a launch was recorded and while answering_ is false.
            // The decrement comes after the comparison, so with a start of 3 the values 3, 2 and 1
            // refuse three probes and 0 lets the fourth through. Status 0 plays a download that
            // failed.
            const bool up = answering_ || (launches_.size() > 0 && probesAfterLaunch_-- <= 0);
            return PlayDownload(callback, up ? status_ : 0, body_);
        };
        // Recorded before the answer is given, so a refused launch also appears in launches_.
        hooks.launch = [this](const std::string& bundle, const std::vector<std::string>& args) {
            launches_.push_back({bundle, args});
            return launchAccepted_;
        };
        return hooks;
    }

    std::unique_ptr<AsyncStatusCheck> MakeCheck(const std::string& session = "s-1",
                                                const std::string& branch = "default") {
        auto check =
            std::make_unique<AsyncStatusCheck>("quarnvale", Program(), "enUS", session, branch);
        // The hooks go in before the check is handed out, as they may not change once it is in
        // use.
        check->SetHooksForTesting(Hooks());
        return check;
    }

    std::vector<uint32_t> Timeouts() const {
        std::vector<uint32_t> out;
        for (const auto& probe : probes_)
            out.push_back(probe.timeout);
        return out;
    }

    struct Probe {
        std::string url;
        uint32_t timeout = 0;
        std::string method;
        std::string pidHeader;
    };
    struct Launch {
        std::string bundle;
        std::vector<std::string> arguments;
    };

    TempFolder root_;
    std::string bundle_;
    uint64_t clock_ = 5000;
    bool probeTakesTimeout_ = false;
    bool answering_ = false;
    // The huge default means that a launched agent never answers unless the test lowers it.
    int probesAfterLaunch_ = 1 << 30;  // probes refused after a launch before the agent answers
    bool launchAccepted_ = true;
    int32_t status_ = 200;
    std::string body_ = ProbeBody("1.2.3", 4711, "tok-1", "agent-session");
    std::vector<Probe> probes_;
    std::vector<uint32_t> sleeps_;
    std::vector<Launch> launches_;
};

// One good reply must fill every field, and the request itself is checked as well: address,
// time-out, method and the PID header.
TEST_F(FakeAgentTest, AProbeKeepsVersionPidUserTokenAndSession) {
    answering_ = true;
    auto check = MakeCheck();
    EXPECT_TRUE(check->ProbeAgentStatus(250));
    const AsyncStatusCheck::Status status = check->GetStatus();
    EXPECT_TRUE(status.connected);
    EXPECT_EQ(status.version, "1.2.3");
    EXPECT_EQ(status.pid, 4711);
    // The test passes no user id; this value is the one ProbeBody writes by itself.
    EXPECT_EQ(status.userId, "u-1");
    EXPECT_EQ(status.authorization, "tok-1");
    EXPECT_EQ(status.session, "agent-session");
    // Without a port file the default port is used and reported.
    EXPECT_EQ(status.port, 1120);
    EXPECT_EQ(check->GetErrorCode(), kAgentErrorNone);

    ASSERT_EQ(probes_.size(), 1u);
    EXPECT_EQ(probes_[0].url, "http://127.0.0.1:1120/agent");
    EXPECT_EQ(probes_[0].timeout, 250u);
    EXPECT_EQ(probes_[0].method, "GET");
    EXPECT_EQ(probes_[0].pidHeader, std::to_string(Corvalen::Process::GetProcessId()));
    EXPECT_TRUE(launches_.empty());
}

// Runs each reply against a new check, so pid -1, an empty version and the session "mine" show
// that a field was never stored. The order of the scan is visible in the results: a missing pid
// fails the probe but the version stays stored, while a version that is too long fails before the
// pid is read.
TEST_F(FakeAgentTest, ProbeRepliesThatFailOrKeepFields) {
    struct Case {
        const char* name;
        int32_t status;
        std::string body;
        bool ok;
        std::string version;
        int32_t pid;
        std::string token;
        std::string session;
    };
    // Both are one character over their limits, 31 for a session and 33 - 1 = 32 for a token.
    // Neither value is required, so the probe still succeeds without storing it.
    const std::string longSession(32, 's');
    const std::string longToken(33, 't');
    const std::vector<Case> cases = {
        {"status 201 is downloaded but does not count", 201, ProbeBody("2.0", 1, "t", "s"), false,
         "", -1, "", "mine"},
        {"status 500 fails", 500, "", false, "", -1, "", "mine"},
        {"no pid fails after the version was stored", 200, R"({"version": "1.2.3"})", false,
         "1.2.3", -1, "", "mine"},
        {"a pid without digits leaves 0", 200, R"({"version": "1.2.3", "pid": null})", false,
         "1.2.3", 0, "", "mine"},
        {"a version of 32 characters fails", 200, ProbeBody(std::string(32, 'v'), 1, "t", "s"),
         false, "", -1, "", "mine"},
        {"a session of 32 characters keeps the given one", 200, ProbeBody("1", 2, "t", longSession),
         true, "1", 2, "t", "mine"},
        {"a token of 33 characters is not stored", 200, ProbeBody("1", 2, longToken, "s"), true,
         "1", 2, "", "s"},
        {"a token of 32 characters is", 200, ProbeBody("1", 2, std::string(32, 'k'), "s"), true,
         "1", 2, std::string(32, 'k'), "s"},
        // A line break would end the header the token is sent in and start another.
        {"a token with CR LF counts as none", 200, ProbeBody("1", 2, "k\r\nX-Injected: 1", "s"),
         true, "1", 2, "", "s"},
        {"a token with a LF counts as none", 200, ProbeBody("1", 2, "k\nx", "s"), true, "1", 2, "",
         "s"},
        {"a token with a CR counts as none", 200, ProbeBody("1", 2, "k\rx", "s"), true, "1", 2, "",
         "s"},
        {"no authorization and no session", 200, R"({"version": "3", "pid": 9})", true, "3", 9, "",
         "mine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answering_ = true;
        status_ = c.status;
        body_ = c.body;
        // "mine" is the session given to the constructor; a reply replaces it only when it holds a
        // session that fits.
        auto check = MakeCheck("mine");
        EXPECT_EQ(check->ProbeAgentStatus(100), c.ok);
        EXPECT_EQ(check->GetErrorCode(), c.ok ? kAgentErrorNone : kAgentErrorProbeFailed);
        const AsyncStatusCheck::Status status = check->GetStatus();
        // Equal to the probe's result only because the check is new in each case; on a reused one
        // connected would stay true after a later failure.
        EXPECT_EQ(status.connected, c.ok);
        EXPECT_EQ(status.version, c.version);
        EXPECT_EQ(status.pid, c.pid);
        EXPECT_EQ(status.authorization, c.token);
        EXPECT_EQ(status.session, c.session);
    }
}

// Follows the remembered port through success, change and failure. The counts of probes_ matter as
// much as the addresses, since one failed call may contact two ports.
TEST_F(FakeAgentTest, ThePortFileGivesTheProbeAddressAndTheAnsweringPortIsTriedFirst) {
    answering_ = true;
    WriteFileMakingFolders(PortFile(), "1119\n");
    auto check = MakeCheck();
    EXPECT_TRUE(check->ProbeAgentStatus(100));
    EXPECT_EQ(check->GetStatus().port, 1119);

    // The port file changes: the next probe tries the address that answered last first.
    WriteFileMakingFolders(PortFile(), "2222");
    EXPECT_TRUE(check->ProbeAgentStatus(100));
    ASSERT_EQ(probes_.size(), 2u);
    EXPECT_EQ(probes_[1].url, "http://127.0.0.1:1119/agent");

    // A failed probe forgets it: the one after reads the file again.
    answering_ = false;
    EXPECT_FALSE(check->ProbeAgentStatus(100));  // cached address, then the file's
    ASSERT_EQ(probes_.size(), 4u);
    EXPECT_EQ(probes_[2].url, "http://127.0.0.1:1119/agent");
    EXPECT_EQ(probes_[3].url, "http://127.0.0.1:2222/agent");
    answering_ = true;
    EXPECT_TRUE(check->ProbeAgentStatus(100));
    ASSERT_EQ(probes_.size(), 5u);
    EXPECT_EQ(probes_[4].url, "http://127.0.0.1:2222/agent");
    EXPECT_EQ(check->GetStatus().port, 2222);
}

// Covers text without digits, zero, a number above 65535 and a negative one. There is no fall back
// to 1120: the probe fails before the download is called.
TEST_F(FakeAgentTest, APortFileWithoutAPortMakesEveryProbeFailWithoutContactingAnything) {
    answering_ = true;
    for (const char* text : {"abc", "0", "70000", "-1120"}) {
        SCOPED_TRACE(text);
        WriteFileMakingFolders(PortFile(), text);
        auto check = MakeCheck();
        EXPECT_FALSE(check->ProbeAgentStatus(100));
        EXPECT_EQ(check->GetErrorCode(), kAgentErrorProbeFailed);
    }
    // Checked once after the loop, as probes_ collects over all four texts.
    EXPECT_TRUE(probes_.empty());
}

// Pins the whole schedule of a wait that fails, from the probe before the launch to the last long
// one, and the exact argument the agent gets.
TEST_F(FakeAgentTest, WithNoAgentRunningTheWaitLaunchesItAndProbesWithDoublingTimeouts) {
    auto check = MakeCheck("0123456789abcdef0123456789abcdefXYZ", "beta");
    EXPECT_FALSE(check->WaitForAgent(false));

    // One probe of 30 s, the launch, then probes 100 ms apart for 30 s, then one of 30 s.
    const std::vector<uint32_t> timeouts = Timeouts();
    // The loop ends only when more than 30000 ms have passed. Probes take no time here, so 300
    // pauses of 100 ms give exactly 30000, which is not enough, and the 301st probe and its pause
    // bring it to 30100.
    ASSERT_EQ(timeouts.size(), 1u + 301u + 1u);
    EXPECT_EQ(timeouts.front(), 30000u);
    // Doubling 16000 would give 32000, so the cap of 30000 applies from the sixth probe of the
    // loop on. Index 0 of timeouts is the probe before the launch, hence the offset of one below.
    const std::vector<uint32_t> doubling = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (size_t i = 0; i < doubling.size(); ++i)
        EXPECT_EQ(timeouts[1 + i], doubling[i]) << i;
    EXPECT_EQ(timeouts.back(), 30000u);
    EXPECT_EQ(sleeps_.front(), 100u);  // the pause after the launch
    // One pause after the launch and one after each of the 301 loop probes; the final probe
    // follows the last pause directly.
    EXPECT_EQ(sleeps_.size(), 1u + 301u);

    ASSERT_EQ(launches_.size(), 1u);
    EXPECT_EQ(launches_[0].bundle, bundle_);
    // One argument, the session cut to 31 characters, the branch's line last.
    EXPECT_EQ(launches_[0].arguments,
              std::vector<std::string>{
                  "--locale=enUS\n--session=0123456789abcdef0123456789abcde\n--switcherbeta"});
    EXPECT_EQ(check->GetErrorCode(), kAgentErrorProbeFailed);
}

// The elapsed time includes the probes themselves. After four of them the loop has used 15000 +
// 400 = 15400 ms and goes on; the fifth brings it to 31000 + 500 = 31500, past the limit, so no
// 30000 probe is made inside the loop.
TEST_F(FakeAgentTest, ProbesThatTakeTheirTimeoutEndTheLoopSooner) {
    probeTakesTimeout_ = true;
    auto check = MakeCheck();
    EXPECT_FALSE(check->WaitForAgent(false));
    // 30000 (before the launch), then 1000 + 2000 + 4000 + 8000 + 16000 with the pauses pass
    // 30 s, then the last probe.
    EXPECT_EQ(Timeouts(), (std::vector<uint32_t>{30000, 1000, 2000, 4000, 8000, 16000, 30000}));
}

TEST_F(FakeAgentTest, TheWaitEndsAsSoonAsTheLaunchedAgentAnswers) {
    // Three probes after the launch are refused and the fourth, with 8000 ms, is answered. A
    // success ends the wait without the final long probe.
    probesAfterLaunch_ = 3;
    auto check = MakeCheck();
    EXPECT_TRUE(check->WaitForAgent(false));
    EXPECT_EQ(Timeouts(), (std::vector<uint32_t>{30000, 1000, 2000, 4000, 8000}));
    EXPECT_EQ(launches_.size(), 1u);
    EXPECT_EQ(check->GetStatus().pid, 4711);
    EXPECT_EQ(check->GetErrorCode(), kAgentErrorNone);
}

TEST_F(FakeAgentTest, ARunningAgentIsNotLaunched) {
    answering_ = true;
    auto check = MakeCheck();
    EXPECT_TRUE(check->WaitForAgent(false));
    EXPECT_EQ(Timeouts(), std::vector<uint32_t>{30000});
    EXPECT_TRUE(launches_.empty());
}

// The loop and its final probe run once before the launch and once after it, which makes 604
// probes in all. The single launch shows that the first round alone starts nothing.
TEST_F(FakeAgentTest, ProbingFirstWaitsBeforeLaunching) {
    auto check = MakeCheck();
    EXPECT_FALSE(check->WaitForAgent(true));
    // Two loops of 301 probes, each followed by a probe of 30 s; one launch between them.
    EXPECT_EQ(probes_.size(), 2u * (301u + 1u));
    EXPECT_EQ(launches_.size(), 1u);
}

TEST_F(FakeAgentTest, LaunchFailuresSetTheirCodes) {
    {
        SCOPED_TRACE("the launch is refused");
        launchAccepted_ = false;
        auto check = MakeCheck();
        EXPECT_FALSE(check->WaitForAgent(false));
        EXPECT_EQ(check->GetErrorCode(), kAgentErrorLaunchFailed);
        // A refused launch ends the wait at once: the probe before it is the only one, with no
        // loop afterwards.
        EXPECT_EQ(probes_.size(), 1u);
    }
    {
        SCOPED_TRACE("no Agent.app to launch");
        std::filesystem::remove_all(bundle_);
        // The search for a bundle can also use the shared data folder. Pointing it into the empty
        // temporary tree keeps an agent installed on the machine from being found.
        ScopedEnv shared("OSTV_SHARED_DATA_DIR", root_.File("shared").c_str());
        // The refused launch of the block above was recorded too and would spoil the check for
        // none.
        launches_.clear();
        auto check = MakeCheck();
        EXPECT_FALSE(check->WaitForAgent(false));
        EXPECT_EQ(check->GetErrorCode(), kAgentErrorAppNotFound);
        EXPECT_TRUE(launches_.empty());
    }
}

// The flag set by either call is permanent, so both the wait and a single probe return false
// without using a hook.
TEST_F(FakeAgentTest, AStoppedCheckNeitherProbesNorLaunchesNorLoops) {
    for (bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "interrupted" : "stopped");
        probes_.clear();
        auto check = MakeCheck();
        if (interrupted)
            check->Interrupt();
        else
            check->Stop();
        EXPECT_FALSE(check->WaitForAgent(false));
        EXPECT_FALSE(check->ProbeAgentStatus());
        EXPECT_TRUE(probes_.empty());
        EXPECT_TRUE(launches_.empty());
    }
}

TEST_F(FakeAgentTest, AnAgentIsLaunchedAtMostThreeTimesInTheChecksLife) {
    // An agent that dies whenever it is asked something: each wait finds it gone again.
    auto check = MakeCheck();
    // The launch hook accepts each launch but the agent never answers. Waits 1 to 3 launch once
    // each; waits 4 and 5 are refused by the limit, which leaves 2115 as the last error instead of
    // 803.
    for (int wait = 1; wait <= 5; ++wait) {
        SCOPED_TRACE(wait);
        EXPECT_FALSE(check->WaitForAgent(false));
        EXPECT_EQ(launches_.size(), static_cast<size_t>(std::min(wait, 3)));
        EXPECT_EQ(check->GetLaunchCount(), static_cast<uint32_t>(std::min(wait, 3)));
    }
    EXPECT_EQ(check->GetErrorCode(), kAgentErrorLaunchFailed);
}

TEST_F(FakeAgentTest, APipeOfTheAgentThatDidNotAnswerIsRemovedWhenNobodyServesIt) {
    // What a crashed agent leaves beside its bundle: its two pipes and its port file. One more
    // socket in the folder belongs to an agent that still serves it.
    ASSERT_TRUE(WriteFileMakingFolders(PortFile(), "4242\n"));
    for (const char* folder : {"bin", "bin/Apps", "bin/Apps/Ostravel", "bin/Apps/Ostravel/Agent"})
        chmod(root_.File(folder).c_str(), 0700);  // the folder a pipe may live in
    const std::string portPipe = bundle_ + ".4242.pipe";
    const std::string sharedPipe = bundle_ + ".pipe";
    // Its port 4343 is not the one in the port file, so it belongs to another agent and must stay.
    const std::string otherPipe = bundle_ + ".4343.pipe";
    for (const std::string& path : {portPipe, sharedPipe}) {
        const int crashed = Corvalen::NamedPipe::CreateListener(path.c_str());
        ASSERT_GE(crashed, 0) << path;
        // Closing the listener does not remove the socket file, which is just the state a crashed
        // agent leaves.
        close(crashed);
    }
    const int served = Corvalen::NamedPipe::CreateListener(otherPipe.c_str());
    ASSERT_GE(served, 0);
    // With the launch refused the wait is short, and the removal has to happen before the launch
    // decision for the pipes to be gone.
    launchAccepted_ = false;
    auto check = MakeCheck();
    EXPECT_FALSE(check->WaitForAgent(false));
    EXPECT_FALSE(std::filesystem::exists(portPipe));
    EXPECT_FALSE(std::filesystem::exists(sharedPipe));
    EXPECT_TRUE(std::filesystem::exists(otherPipe));
    close(served);
}

// The agent launched last still holds its pipes when the wait gives up: it was asked
// something and is going down (a crash report being written, say). Its end is awaited for a
// moment; once it has gone its pipes go too, and one that lives on keeps them.
TEST_F(FakeAgentTest, TheLaunchedAgentThatStillServesItsPipesIsAwaitedForAMoment) {
    ASSERT_TRUE(WriteFileMakingFolders(PortFile(), "4242\n"));
    for (const char* folder : {"bin", "bin/Apps", "bin/Apps/Ostravel", "bin/Apps/Ostravel/Agent"})
        chmod(root_.File(folder).c_str(), 0700);
    const std::string portPipe = bundle_ + ".4242.pipe";
    const std::string sharedPipe = bundle_ + ".pipe";
    struct Case {
        const char* name;
        bool ends;  // the agent ends within the wait
        bool launched;
        bool stopped;  // the check was interrupted before the wait gave up
    };
    // Only the first case may lose its pipes. In the others the listeners stay open, so the pipes
    // are still served and must be kept.
    for (const Case c :
         {Case{"the agent ends", true, true, false}, Case{"the agent lives on", false, true, false},
          Case{"nothing was launched", true, false, false}, Case{"quitting", true, true, true}}) {
        SCOPED_TRACE(c.name);
        std::vector<int> listeners;
        for (const std::string& path : {portPipe, sharedPipe}) {
            listeners.push_back(Corvalen::NamedPipe::CreateListener(path.c_str()));
            ASSERT_GE(listeners.back(), 0) << path;
        }
        probes_.clear();
        launches_.clear();
        launchAccepted_ = c.launched;
        auto check = MakeCheck();
        AgentCheckHooks hooks = Hooks();
        std::vector<uint32_t> awaited;
        // Stands in for the launched agent's end and records how long the check was ready to wait.
        hooks.awaitLaunchedEnd = [&](uint32_t ms) {
            awaited.push_back(ms);
            if (!c.ends)
                return false;
            for (int& fd : listeners) {  // dies without removing its socket files
                close(fd);
                // The -1 keeps the clean-up at the end of the case from closing the same number
                // twice.
                fd = -1;
            }
            return true;
        };
        if (c.stopped) {
            // Interrupts from inside the first probe, so the wait stops before it gets to a
            // launch, and there is no launched agent whose end could be awaited.
            hooks.download = [&](const char*, Corvalen::URL::DownloadCallback* callback) {
                check->Interrupt();
                return PlayDownload(callback, 0, "");
            };
        }
        AgentWaitTiming timing;
        // Differs from the default of 3000, so finding 1234 in awaited proves that the configured
        // time was passed on.
        timing.dyingAgentMs = 1234;
        check->SetTimingForTesting(timing);
        // Replaces the hooks set by MakeCheck; this is still allowed, as the check has not been
        // used yet.
        check->SetHooksForTesting(hooks);
        EXPECT_FALSE(check->WaitForAgent(false));
        const bool awaits = c.launched && !c.stopped;
        EXPECT_EQ(awaited, awaits ? std::vector<uint32_t>{1234} : std::vector<uint32_t>{});
        const bool gone = awaits && c.ends;
        EXPECT_EQ(std::filesystem::exists(portPipe), !gone);
        EXPECT_EQ(std::filesystem::exists(sharedPipe), !gone);
        for (int fd : listeners) {
            if (fd >= 0)
                close(fd);
        }
        // The next case creates listeners at the same paths, so leftover socket files must go.
        // Removing a path that is already gone is no error.
        std::filesystem::remove(portPipe);
        std::filesystem::remove(sharedPipe);
    }
}

TEST_F(FakeAgentTest, TheAgentInitThreadRunsTheWaitAndStopEndsIt) {
    answering_ = true;
    auto check = MakeCheck();
    EXPECT_EQ(check->StartAsyncCheck(), 1);
    // The result may be read only after this; right after the start the thread may still be
    // probing.
    check->WaitAsyncCheck();
    EXPECT_FALSE(check->IsCheckRunning());
    EXPECT_TRUE(check->GetStatus().connected);
    EXPECT_EQ(check->StartAsyncCheck(), 1);  // a finished thread may be started again
    check->Stop();
    EXPECT_FALSE(check->IsCheckRunning());
}

TEST_F(FakeAgentTest, StopBetweenProbesEndsTheAgentInitThread) {
    // The agent never answers; the thread's probes block on an event until the test lets them go.
    Corvalen::Lock::Event entered;
    ASSERT_TRUE(Corvalen::Lock::CreateEvent(&entered));
    auto check = std::make_unique<AsyncStatusCheck>("quarnvale", Program(), "enUS", "s", 1);
    // The milliseconds hook stays empty, so the loop runs on the real clock for up to 30 s, long
    // enough for the second start and the Stop to meet a running thread.
    AgentCheckHooks hooks;
    // Atomic because the "Agent Init" thread counts while the test thread reads.
    std::atomic<int> probes{0};
    hooks.download = [&](const char*, Corvalen::URL::DownloadCallback* callback) {
        ++probes;
        Corvalen::Lock::SignalEvent(&entered);
        return PlayDownload(callback, 0, "");
    };
    // Accepting the launch is what takes the thread into the probing loop; a refusal would end it
    // after one probe.
    hooks.launch = [](const std::string&, const std::vector<std::string>&) { return true; };
    hooks.sleep = [](uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    check->SetHooksForTesting(hooks);
    ASSERT_EQ(check->StartAsyncCheck(), 1);
    // Waits for the first probe, so the thread is known to be inside its wait before a second
    // start is tried.
    ASSERT_NE(Corvalen::Lock::TimedSemaphoreWait(Testing::kPeerBoundMs, &entered), nullptr);
    EXPECT_EQ(check->StartAsyncCheck(), 0);  // already running
    check->Stop();
    EXPECT_FALSE(check->IsCheckRunning());
    EXPECT_LT(probes.load(), 5000);
    // Only after Stop has waited for the thread, as its download hook signals this event.
    Corvalen::Lock::DestroyEvent(&entered);
}

// The real download against a local peer: the request on the wire and the reply's scan.
TEST(AsyncStatusCheckHttpTest, ProbesTheLocalPeerAtThePortFromAgentDat) {
    TempFolder root;
    ScopedEnv shared("OSTV_SHARED_DATA_DIR", root.File("shared").c_str());
    WriteFileMakingFolders(root.File("bin/setup"), "x");
    MakeFolders(root.File("bin/Apps/Ostravel/Agent/Agent.app"));
    Testing::HttpPeer peer;
    peer.SetReply({200, ProbeBody("7.7.7", 99, "abc", "sess"), ""});
    WriteFileMakingFolders(root.File("bin/Apps/Ostravel/Agent/Agent.dat"),
                           std::to_string(peer.port()) + "\n");

    // No hooks are set, so the real download and clock are used.
    AsyncStatusCheck check("quarnvale", root.File("bin/setup"), "enUS", "", "default");
    EXPECT_TRUE(check.ProbeAgentStatus(2000));
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/agent");
    EXPECT_EQ(requests[0].Header("PID"), std::to_string(Corvalen::Process::GetProcessId()));
    EXPECT_EQ(requests[0].body, "");
    const auto status = check.GetStatus();
    EXPECT_EQ(status.version, "7.7.7");
    EXPECT_EQ(status.pid, 99);
    EXPECT_EQ(status.port, peer.port());

    // The address that answered is tried before the port file, which now names another port.
    WriteFileMakingFolders(root.File("bin/Apps/Ostravel/Agent/Agent.dat"),
                           std::to_string(Testing::ClosedPort()));
    // Success proves that the remembered port was used, since nothing listens at the port now in
    // the file; the second request at the peer confirms it.
    EXPECT_TRUE(check.ProbeAgentStatus(1000));
    EXPECT_EQ(peer.Requests().size(), 2u);
}

// The port file is valid but its port is closed, so the failure comes from the download and not
// from reading the file.
TEST(AsyncStatusCheckHttpTest, NothingListeningFailsTheProbe) {
    TempFolder root;
    ScopedEnv shared("OSTV_SHARED_DATA_DIR", root.File("shared").c_str());
    WriteFileMakingFolders(root.File("bin/setup"), "x");
    MakeFolders(root.File("bin/Apps/Ostravel/Agent/Agent.app"));
    WriteFileMakingFolders(root.File("bin/Apps/Ostravel/Agent/Agent.dat"),
                           std::to_string(Testing::ClosedPort()));
    AsyncStatusCheck check("quarnvale", root.File("bin/setup"), "enUS", "", "default");
    EXPECT_FALSE(check.ProbeAgentStatus(1000));
    EXPECT_EQ(check.GetErrorCode(), kAgentErrorProbeFailed);
    EXPECT_FALSE(check.GetStatus().connected);
}

// A peer that takes every request and stays silent while the test runs, with a program and an
// agent bundle whose port file names it.
class SilentAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(silent_.port(), 0);
        WriteFileMakingFolders(root_.File("bin/setup"), "x");
        MakeFolders(root_.File("bin/Apps/Ostravel/Agent/Agent.app"));
        WriteFileMakingFolders(root_.File("bin/Apps/Ostravel/Agent/Agent.dat"),
                               std::to_string(silent_.port()));
    }
    std::string Program() const { return root_.File("bin/setup"); }

    // The hold flag keeps the connection open without a reply, so a probe can end only by its
    // time-out or by the stop flag.
    Testing::HttpPeer silent_{[](const Testing::PeerRequest&) {
        Testing::PeerReply reply;
        reply.hold = true;
        return reply;
    }};
    TempFolder root_;
    // Must be declared after root_, whose path it uses when the members are initialised.
    ScopedEnv shared_{"OSTV_SHARED_DATA_DIR", root_.File("shared").c_str()};
};

// The lower bound shows that the probe did not fail early, for example by a refused connection;
// the upper one leaves 2 s for a busy machine.
TEST_F(SilentAgentTest, AProbeOfAnAgentThatNeverAnswersEndsWithItsTimeout) {
    AsyncStatusCheck check("quarnvale", Program(), "enUS", "", "default");
    struct Case {
        const char* name;
        uint32_t timeoutMs;
    };
    for (const Case& c : {Case{"the quick probe", kQuickProbeTimeoutMs}, Case{"300 ms", 300}}) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(c.timeoutMs == kQuickProbeTimeoutMs ? check.ProbeAgentStatus()
                                                         : check.ProbeAgentStatus(c.timeoutMs));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, std::chrono::milliseconds(c.timeoutMs));
        EXPECT_LT(elapsed, std::chrono::milliseconds(c.timeoutMs + 2000));
        EXPECT_EQ(check.GetErrorCode(), kAgentErrorProbeFailed);
    }
}

// Sets the flag from another thread while the first probe is waiting for its reply, and checks
// that neither the rest of that probe nor a launch follows.
TEST_F(SilentAgentTest, AnInterruptEndsAProbeOfASilentAgentAtOnce) {
    AsyncStatusCheck check("quarnvale", Program(), "enUS", "", "default");
    // Written by the waiting thread if a launch happens, hence atomic.
    std::atomic<bool> launched{false};
    AgentCheckHooks hooks;
    hooks.launch = [&](const std::string&, const std::vector<std::string>&) {
        launched = true;
        return true;
    };
    check.SetHooksForTesting(hooks);

    // The wait's first probe alone would take 30 s.
    const auto start = std::chrono::steady_clock::now();
    std::thread waiting([&] { EXPECT_FALSE(check.WaitForAgent(false)); });
    // The request has reached the peer, so the interrupt hits a download under way and not a wait
    // that has yet to start.
    ASSERT_TRUE(silent_.WaitForRequests(1));
    check.Interrupt();
    waiting.join();
    // Well below the 30 s of the probe, yet loose enough for the up to one second the download may
    // take to notice the flag.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(launched.load());
}

}  // namespace
}  // namespace Agent
