/*
 * Starts a small child bundle through each launch way and checks what the LaunchResult, the onExit
 * callback and the report file written by the child say about it. LaunchTest builds that bundle in
 * a temporary folder and replaces the elevator, so elevated cases run without asking the system.
 * Programs that have to stay alive get "--sleep", and their report file is the signal that they
 * are running. The order of waiting and closing matters throughout: CloseLaunchResult asks the
 * monitor to stop, so a test that expects an end or a timeout waits for it first.
 */
#include "core/process/process_launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/process/process_environment.h"
#include "core/process/process_info.h"
#include "core/process/process_test_support.h"
#include "platform/elevator/elevator.h"
#include "platform/launch/launch.h"

namespace Corvalen::Process {
namespace {

using Platform::Elevator::Authorization;
using Platform::Elevator::StandInElevator;
using process_test::kBoundMs;
using process_test::MakeBundle;
using process_test::ReadReport;
using process_test::ScopedEnv;
using process_test::ScopedKill;
using process_test::TempDir;
using process_test::WaitForFile;

// Counts onExit calls; waits for them with a bound.
class ExitCounter {
public:
    // Static because ExitCallback is a plain function pointer; the counter itself arrives as
    // userData. It runs on the monitor thread while the test thread waits or reads.
    static void OnExit(void* user) {
        auto* counter = static_cast<ExitCounter*>(user);
        std::lock_guard<std::mutex> guard(counter->lock_);
        ++counter->count_;
        // Notified with the lock still held: the counter lives on the test's stack, and the
        // waiting thread cannot leave WaitFor and destroy it before this call lets go of the lock.
        counter->changed_.notify_all();
    }
    // The predicate also holds for calls made before the wait began, so an early end is not
    // missed. Because it accepts more calls than asked for, tests check count() separately where
    // "once" matters.
    bool WaitFor(int count) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::milliseconds(kBoundMs),
                                 [&] { return count_ >= count; });
    }
    int count() {
        std::lock_guard<std::mutex> guard(lock_);
        return count_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Waits until the value holds; false after the bound. Only for what nothing signals: a process
// collected by the background collector.
template <typename Predicate>
bool WaitUntil(Predicate predicate) {
    for (int waited = 0; waited < kBoundMs; waited += 2) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look after the final sleep, so a condition that came true during it still counts.
    return predicate();
}

// The pid as the program itself reported it. Elevated launches need this, as they leave
// LaunchResult::pid unchanged. The report must exist already, so callers wait for the file or for
// the program's end first.
pid_t PidOfReport(const std::string& report) {
    return static_cast<pid_t>(std::atoi(ReadReport(report).One("pid").c_str()));
}

// Gives each test its own folder, bundle and environment, and undoes the process-wide settings
// afterwards, because the elevator, the administrator answer and the launcher answer are shared by
// all tests in the process.
class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        mkdir(dir_.File("tmp").c_str(), 0700);
        tmp_.emplace("OSTV_TMP_DIR", dir_.File("tmp").c_str());
        items_.emplace("OSTV_TEMP_ITEMS_DIR", dir_.File("items").c_str());
        handOff_.emplace(Platform::Launch::kHandOffVariable, nullptr);
        // Has to follow the change of the hand-off variable: the answer is kept in
        // g_openApplication and launches do not look it up again.
        Initialize();
        // The tests run as root; unless a test says otherwise the launcher acts as a normal user,
        // and any elevation goes to a stand-in, never to the system.
        Platform::Elevator::SetRunsAsAdministratorForTesting(0);
        Platform::Elevator::SetElevatorForTesting(&allow_);
        bundle_ = MakeBundle(dir_.path(), "Child");
    }
    void TearDown() override {
        // Taken out here, while allow_ still exists; the members are destroyed only after
        // TearDown.
        Platform::Elevator::SetElevatorForTesting(nullptr);
        Platform::Elevator::SetRunsAsAdministratorForTesting(-1);
        handOff_.reset();
        // The variable has just been restored, so the stored launcher answer is refreshed to match
        // it for whatever test runs next.
        Initialize();
    }

    // Leaves mode at kModeAsCaller, which means not elevated while the administrator answer is 0.
    // With flags 0 the program is started as an application.
    LaunchOptions Options(std::vector<std::string> arguments, uint32_t flags = 0) {
        LaunchOptions options;
        options.arguments = std::move(arguments);
        options.launchFlags = flags;
        return options;
    }

    // Declared first and therefore destroyed last, after the environment settings that hold paths
    // inside it.
    TempDir dir_;
    std::optional<ScopedEnv> tmp_, items_, handOff_;
    StandInElevator allow_{Authorization::kGranted};
    std::string bundle_;
};

// Runs each unelevated way to its natural end, awaited and not, and checks that the end is
// reported exactly once with the status that way keeps.
TEST_F(LaunchTest, EndedProgramReportsItsStatusAndCallsOnExitOnce) {
    struct Case {
        const char* name;
        uint32_t flags;
        std::vector<std::string> arguments;
        uint8_t waitForExit;
        int32_t exitStatus;  // kept for child tasks only
    };
    // The application cases exit with 3 but expect 0: the monitor stores a status for child tasks
    // only, so the field keeps its initial value. For the signal case the status is the signal's
    // number, 9.
    const Case cases[] = {
        {"child task exits 3", kLaunchFlagChildTask, {"--exit=3"}, 0, 3},
        {"child task exits 3, awaited", kLaunchFlagChildTask, {"--exit=3"}, 1, 3},
        {"child task exits 0", kLaunchFlagChildTask, {"--exit=0"}, 0, 0},
        {"child task killed by signal 9", kLaunchFlagChildTask, {"--raise=9"}, 0, 9},
        {"application exits 3", 0, {"--exit=3"}, 0, 0},
        {"application exits 3, awaited", 0, {"--exit=3"}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExitCounter exits;
        LaunchOptions options = Options(c.arguments, c.flags);
        options.onExit = &ExitCounter::OnExit;
        options.userData = &exits;
        options.waitForExit = c.waitForExit;
        LaunchResult result;
        ASSERT_TRUE(LaunchApplication(bundle_.c_str(), &options, &result));
        EXPECT_GT(result.pid.load(), 0);
        EXPECT_EQ(result.error.load(), kErrorNone);
        if (c.waitForExit != 0) {
            // The call returned only after the monitor had seen the end.
            EXPECT_EQ(exits.count(), 1);
        }
        // Comes before the close on purpose. Closing sets stopRequested, and a monitor that sees
        // it first leaves with kErrorStopped and no callback.
        ASSERT_TRUE(exits.WaitFor(1));
        CloseLaunchResult(&result);  // joins the monitor: no later call can come
        EXPECT_EQ(exits.count(), 1);
        EXPECT_EQ(result.state.load(), kStateEnded);
        EXPECT_EQ(result.exitStatus.load(), c.exitStatus);
        EXPECT_EQ(result.error.load(), kErrorNone);
        EXPECT_EQ(result.monitor, nullptr);
        EXPECT_FALSE(IsProcessAlive(result.pid.load()));  // collected, no zombie left
    }
}

// Closes a result while its program sleeps. The monitor must leave through the stop branch: error
// 7, state still 1, no callback, program untouched.
TEST_F(LaunchTest, ClosingTheResultOfARunningMonitorEndsItPromptly) {
    struct Case {
        const char* name;
        uint32_t flags;
        int32_t mode;
    };
    // These cover both pass lengths, 10 ms for the child task and 100 ms for the other two. The
    // elevated case takes the StillRunning branch that reads no output.
    const Case cases[] = {
        {"child task", kLaunchFlagChildTask, kModeNormal},
        {"application", 0, kModeNormal},
        {"elevated, not awaited", 0, kModeElevated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string report = dir_.File(std::string("report-") + c.name);
        ExitCounter exits;
        LaunchOptions options = Options({"--write=" + report, "--sleep"}, c.flags);
        options.mode = c.mode;
        options.onExit = &ExitCounter::OnExit;
        options.userData = &exits;
        LaunchResult result;
        ASSERT_TRUE(LaunchApplication(bundle_.c_str(), &options, &result));
        // The report shows that the program is up, so the checks below cannot pass merely because
        // it has not started yet.
        ASSERT_TRUE(WaitForFile(report));
        // Closing the result leaves the program running, so the test has to see to its end itself.
        ScopedKill kill(PidOfReport(report));
        EXPECT_EQ(result.state.load(), kStateLaunched);

        const auto before = std::chrono::steady_clock::now();
        CloseLaunchResult(&result);
        const auto took = std::chrono::steady_clock::now() - before;
        EXPECT_LT(took, std::chrono::milliseconds(2000));  // one pass, not the program's end
        EXPECT_EQ(result.error.load(), kErrorStopped);
        EXPECT_EQ(result.state.load(), kStateLaunched);
        EXPECT_EQ(result.monitor, nullptr);
        EXPECT_EQ(exits.count(), 0);
        // Asked by the reported pid, since the elevated case has none in its result.
        EXPECT_TRUE(IsProcessAlive(PidOfReport(report)));  // the program is left running
    }
}

// An elevated launch that is not awaited is watched like any other: it stays "launched" while
// its program runs and ends (once) when it ends.
TEST_F(LaunchTest, ElevatedLaunchWithoutWaitingIsNotReportedEndedWhileItRuns) {
    {
        SCOPED_TRACE("running: the monitor passes until its time-out and never reports an end");
        const std::string report = dir_.File("report-running");
        ExitCounter exits;
        LaunchOptions options = Options({"--write=" + report, "--sleep"});
        options.mode = kModeElevated;
        // Checks fall near 0, 100, 200, 300 and 400 ms, so the monitor gives up at about 400 ms
        // after four looks that each found the program running.
        options.timeout = 350000000;  // 350 ms: several passes of the monitor
        options.onExit = &ExitCounter::OnExit;
        options.userData = &exits;
        LaunchResult result;
        ASSERT_TRUE(LaunchApplication(bundle_.c_str(), &options, &result));
        ASSERT_TRUE(WaitForFile(report));
        ScopedKill kill(PidOfReport(report));
        // Waits on the thread directly, because CloseLaunchResult would request a stop and could
        // turn the expected timeout into kErrorStopped.
        ASSERT_TRUE(Thread::Wait(result.monitor));  // ends by the time-out alone
        EXPECT_EQ(result.error.load(), kErrorTimeout);
        EXPECT_EQ(result.state.load(), kStateLaunched);
        EXPECT_EQ(exits.count(), 0);
        // The monitor is already finished, so the stop request has no reader and this only drops
        // the reference.
        CloseLaunchResult(&result);
    }
    {
        SCOPED_TRACE("ending: reported once");
        const std::string report = dir_.File("report-ending");
        ExitCounter exits;
        LaunchOptions options = Options({"--write=" + report, "--sleep"});
        options.mode = kModeElevated;
        options.onExit = &ExitCounter::OnExit;
        options.userData = &exits;
        LaunchResult result;
        ASSERT_TRUE(LaunchApplication(bundle_.c_str(), &options, &result));
        ASSERT_TRUE(WaitForFile(report));
        // Taken from the report because the elevated result does not carry the pid.
        const pid_t pid = PidOfReport(report);
        // This local hides the function of the same name, which is why the signal below is sent
        // with ::kill.
        ScopedKill kill(pid);
        EXPECT_EQ(result.state.load(), kStateLaunched);

        ::kill(pid, SIGTERM);
        // The callback runs after state was set, so once this returns the close below can no
        // longer turn the end into a stop.
        ASSERT_TRUE(exits.WaitFor(1));
        CloseLaunchResult(&result);
        EXPECT_EQ(exits.count(), 1);
        EXPECT_EQ(result.state.load(), kStateEnded);
        EXPECT_EQ(result.error.load(), kErrorNone);
    }
}

// An elevator that starts programs it cannot name afterwards.
class AnonymousElevator : public Platform::Elevator::Elevator {
public:
    Authorization Authorize() override { return Authorization::kGranted; }
    // The unnamed parameter is the request to capture output. It is ignored, so even an awaited
    // launch gets no pipe from this elevator.
    bool Run(const std::string& executable, const std::vector<std::string>& arguments, bool,
             Platform::Elevator::ElevatedProcess* out) override {
        Platform::Launch::SpawnRequest request;
        request.executable = executable;
        request.arguments = arguments;
        pid_t pid = -1;
        if (!Platform::Launch::Spawn(request, &pid, nullptr, nullptr)) {
            return false;
        }
        // The caller is not told the pid and so cannot collect the child; handing it to the
        // background collector keeps it from staying a zombie.
        Platform::Launch::ReleaseProcess(pid, true, -1);
        // With neither a pid nor a descriptor, StartMonitor creates no watch and StillRunning
        // clears *known on its first pass.
        out->pid = -1;
        out->outputFd = -1;
        return true;
    }
};

// The fourth way out of the monitor loop, next to an end, a stop and a timeout: there is nothing
// to watch, so the thread finishes without reporting anything.
TEST_F(LaunchTest, ElevatedProgramWhoseEndCannotBeKnownIsNeverReportedEnded) {
    AnonymousElevator anonymous;
    Platform::Elevator::SetElevatorForTesting(&anonymous);
    const std::string report = dir_.File("report");
    ExitCounter exits;
    LaunchOptions options = Options({"--write=" + report, "--sleep"});
    options.mode = kModeElevated;
    options.onExit = &ExitCounter::OnExit;
    options.userData = &exits;
    LaunchResult result;
    ASSERT_TRUE(LaunchApplication(bundle_.c_str(), &options, &result));
    ASSERT_TRUE(WaitForFile(report));
    ScopedKill kill(PidOfReport(report));
    ASSERT_TRUE(Thread::Wait(result.monitor));       // it ends at once, knowing nothing to watch
    EXPECT_EQ(result.state.load(), kStateLaunched);  // not known to have ended
    // No error either, which tells this case apart from a stop (7) and a timeout (6). It also
    // depends on waiting before closing, since an early stop request would be seen first.
    EXPECT_EQ(result.error.load(), kErrorNone);
    CloseLaunchResult(&result);
    EXPECT_EQ(exits.count(), 0);
}

// Maps each answer of the elevator to the result the caller sees. Denied and cancelled share error
// 5, while a failed authorisation and a failed start share error 3.
TEST_F(LaunchTest, ElevationStandInAnswersAreTheLaunchResults) {
    struct Case {
        const char* name;
        Authorization answer;
        bool runFails;
        bool launched;
        int32_t error;
    };
    const Case cases[] = {
        {"allowed", Authorization::kGranted, false, true, kErrorNone},
        {"denied", Authorization::kDenied, false, false, kErrorAuthorizationDenied},
        {"cancelled", Authorization::kCanceled, false, false, kErrorAuthorizationDenied},
        {"authorisation failed", Authorization::kFailed, false, false, kErrorLaunchFailed},
        {"allowed, start failed", Authorization::kGranted, true, false, kErrorLaunchFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInElevator elevator(c.answer, c.runFails);
        Platform::Elevator::SetElevatorForTesting(&elevator);
        const std::string report = dir_.File(std::string("report-") + c.name);
        // Three strings become four arguments: the first is cut at its two newlines, the empty
        // piece between them is dropped, and the other two pass unchanged.
        LaunchOptions options =
            Options({"--write=" + report + "\n\nfirst piece", "--output=elevated out", "last"});
        options.mode = kModeElevated;
        options.waitForExit = 1;  // also reads the program's output to its end
        LaunchResult result;
        // A value no real launch would store, so the check below shows that the field was not
        // written.
        result.pid.store(-7);
        EXPECT_EQ(LaunchApplication(bundle_.c_str(), &options, &result), c.launched);
        EXPECT_EQ(result.error.load(), c.error);
        EXPECT_EQ(elevator.authorizeCount(), 1);
        EXPECT_EQ(result.pid.load(), -7);  // elevated launches leave the pid alone
        const std::vector<std::string> expected = {bundle_ + "/Contents/MacOS/child",
                                                   "--write=" + report, "first piece",
                                                   "--output=elevated out", "last"};
        const bool asked = c.answer == Authorization::kGranted;
        ASSERT_EQ(elevator.runs().size(), asked ? 1u : 0u);
        if (asked) {
            EXPECT_EQ(elevator.runs()[0], expected);
        }
        if (c.launched) {
            EXPECT_EQ(result.state.load(), kStateEnded);  // awaited
            // The report lists the arguments without the program, hence the comparison from the
            // second expected entry on.
            EXPECT_EQ(ReadReport(report).Get("arg"),
                      std::vector<std::string>(expected.begin() + 1, expected.end()));
        } else {
            // A failed launch never gets past the state set at its beginning.
            EXPECT_EQ(result.state.load(), kStateLaunching);
            EXPECT_FALSE(process_test::Exists(report));
        }
        CloseLaunchResult(&result);
    }
}

// The limit applies to the pieces after cutting, not to the strings given: one string can be too
// many, and 50 strings can be few enough.
TEST_F(LaunchTest, ElevatedLaunchTakesAtMost49Arguments) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool launched;
    };
    std::string fifty;
    // Every piece ends in a newline. The last one leaves no empty piece behind, so this makes
    // exactly 50 arguments.
    for (int i = 0; i < 50; ++i) {
        fifty += "--exit=0\n";
    }
    const Case cases[] = {
        {"49 arguments", std::vector<std::string>(49, "--exit=0"), true},
        {"50 arguments", std::vector<std::string>(50, "--exit=0"), false},
        {"one string of 50 pieces", {fifty}, false},
        {"50 strings, one of them empty",
         [] {
             // The added string is only a newline and yields no piece, so 50 strings come to 49
             // arguments and the launch goes ahead.
             std::vector<std::string> list(49, "--exit=0");
             list.push_back("\n");
             return list;
         }(),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInElevator elevator(Authorization::kGranted);
        Platform::Elevator::SetElevatorForTesting(&elevator);
        LaunchOptions options = Options(c.arguments);
        options.mode = kModeElevated;
        options.waitForExit = 1;
        LaunchResult result;
        EXPECT_EQ(LaunchApplication(bundle_.c_str(), &options, &result), c.launched);
        EXPECT_EQ(result.error.load(), c.launched ? kErrorNone : kErrorTooManyArguments);
        // The count is checked before Run, so a refused launch does not reach the elevator's
        // start.
        EXPECT_EQ(elevator.runs().size(), c.launched ? 1u : 0u);
        CloseLaunchResult(&result);
    }
}

// Only kModeAsCaller looks at the rights of the process; the other two modes decide alone. The
// elevator's counters show which path was taken, since the launch succeeds either way.
TEST_F(LaunchTest, ModeDecidesWhetherTheLaunchIsElevated) {
    struct Case {
        const char* name;
        int32_t mode;
        int administrator;  // the process has the rights already
        bool elevated;
    };
    const Case cases[] = {
        {"as caller, normal user", kModeAsCaller, 0, false},
        {"as caller, administrator", kModeAsCaller, 1, true},
        {"normal, administrator", kModeNormal, 1, false},
        {"elevated, normal user", kModeElevated, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInElevator elevator(Authorization::kGranted);
        // A fresh elevator for each case, so its counters start from zero.
        Platform::Elevator::SetElevatorForTesting(&elevator);
        Platform::Elevator::SetRunsAsAdministratorForTesting(c.administrator);
        LaunchOptions options = Options({"--exit=0"});
        options.mode = c.mode;
        options.waitForExit = 1;
        LaunchResult result;
        EXPECT_TRUE(LaunchApplication(bundle_.c_str(), &options, &result));
        EXPECT_EQ(elevator.authorizeCount(), c.elevated ? 1 : 0);
        EXPECT_EQ(elevator.runs().size(), c.elevated ? 1u : 0u);
        CloseLaunchResult(&result);
    }
}

// Goes through the refusals of an unelevated launch. In each of them state stays 2, no monitor is
// created and onExit is not called, although a callback was given.
TEST_F(LaunchTest, FailedLaunchAlwaysLeavesANonZeroError) {
    const std::string plain = dir_.File("not-executable");
    { std::ofstream(plain) << "data"; }
    // With no execute bit set, even root cannot execute the file, so the start fails also when the
    // tests run as root.
    chmod(plain.c_str(), 0644);
    const std::string noKey = MakeBundle(dir_.path(), "NoKey", "");
    const std::string missingExecutable = MakeBundle(dir_.path(), "Missing", "child");
    // The Info.plist stays and still names the executable, so the bundle looks complete until its
    // program is looked for.
    unlink((missingExecutable + "/Contents/MacOS/child").c_str());
    const std::string escaping = MakeBundle(dir_.path(), "Escaping", "child");
    {
        Platform::Plist::Document info = Platform::Plist::Document::NewDictionary();
        // From Contents/MacOS three steps up lead to the folder holding both bundles, so this
        // names the real program of Child.app. The refusal is therefore about leaving the bundle
        // and not about a missing file.
        info.SetString("CFBundleExecutable", "../../../Child.app/Contents/MacOS/child");
        Platform::Plist::WriteFile((escaping + "/Contents/Info.plist").c_str(), info);
    }
    // The last component alone is over the limit of 1023, however short the temporary folder's
    // path is.
    const std::string tooLong = dir_.path() + "/" + std::string(1100, 'a');

    struct Case {
        const char* name;
        std::string path;
        uint32_t flags;
        int32_t error;
    };
    // Error 1 covers what is refused before a start is tried; error 3 needs an existing file whose
    // start then fails. The last two cases show that both unelevated ways give the same error.
    const Case cases[] = {
        {"missing path", dir_.File("nothing-here"), 0, kErrorNotFound},
        {"empty path", "", 0, kErrorNotFound},
        {"bundle without CFBundleExecutable", noKey, 0, kErrorNotFound},
        {"bundle whose executable is missing", missingExecutable, 0, kErrorNotFound},
        {"bundle naming an executable outside itself", escaping, 0, kErrorNotFound},
        {"path longer than 1023 characters", tooLong, 0, kErrorNotFound},
        {"file that cannot be executed, application", plain, 0, kErrorLaunchFailed},
        {"file that cannot be executed, child task", plain, kLaunchFlagChildTask,
         kErrorLaunchFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExitCounter exits;
        LaunchOptions options = Options({}, c.flags);
        options.onExit = &ExitCounter::OnExit;
        options.userData = &exits;
        LaunchResult result;
        EXPECT_FALSE(LaunchApplication(c.path.c_str(), &options, &result));
        EXPECT_EQ(result.error.load(), c.error);
        EXPECT_NE(result.error.load(), kErrorNone);
        EXPECT_EQ(result.state.load(), kStateLaunching);
        EXPECT_EQ(result.monitor, nullptr);
        // Closing after a failed launch is allowed: with no monitor it only sets the stop flag.
        CloseLaunchResult(&result);
        EXPECT_EQ(exits.count(), 0);
    }
    // Null options select the defaults and a null result is skipped when the error is stored, so
    // only the return value tells of the failure.
    EXPECT_FALSE(LaunchApplication(nullptr, nullptr, nullptr));
}

// Compares what was given with what arrives, both as the system passed it (raw) and as
// GetCommandLine presents it (arg).
TEST_F(LaunchTest, ArgumentsReachTheProgramAsEachWaySays) {
    struct Case {
        const char* name;
        uint32_t flags;
        bool handOff;
        std::vector<std::string> passed;       // after --write=<report>
        std::vector<std::string> commandLine;  // what GetCommandLine gives after the program
        std::vector<std::string> raw;          // what the system passed after the program
    };
    // In the child task "-psn_0_4242" arrives in raw but is missing from the command line, while
    // "-psnX" stays in both. In the application case the newline within a string appears in the
    // report as a backslash and an n. With the hand-off file raw holds nothing after the program.
    const Case cases[] = {
        {"child task cuts at newlines",
         kLaunchFlagChildTask,
         false,
         {"one\n\ntwo\n", "three", "-psn_0_4242", "-psnX"},
         {"one", "two", "three", "-psnX"},
         {"one", "two", "three", "-psn_0_4242", "-psnX"}},
        {"application passes strings whole",
         0,
         false,
         {"one\ntwo", "", "a b"},
         {"one\\ntwo", "", "a b"},
         {"one\\ntwo", "", "a b"}},
        {"application through the hand-off file",
         0,
         true,
         {"one\n\ntwo\n", "a b"},
         {"one", "two", "a b"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that the variable is restored when its case ends.
        std::optional<ScopedEnv> handOff;
        if (c.handOff) {
            handOff.emplace(Platform::Launch::kHandOffVariable, "1");
        }
        // Repeated for each case, because the launcher answer has to be taken again after the
        // variable changed.
        Initialize();
        const std::string report = dir_.File(std::string("report-") + c.name);
        std::vector<std::string> arguments = {"--write=" + report};
        arguments.insert(arguments.end(), c.passed.begin(), c.passed.end());
        LaunchOptions options = Options(arguments, c.flags);
        ExitCounter exits;
        options.onExit = &ExitCounter::OnExit;
        options.userData = &exits;
        LaunchResult result;
        ASSERT_TRUE(LaunchApplication(bundle_.c_str(), &options, &result));
        ASSERT_TRUE(exits.WaitFor(1));  // the report was written before the program ended
        EXPECT_EQ(result.state.load(), kStateEnded);
        CloseLaunchResult(&result);

        const process_test::Report got = ReadReport(report);
        std::vector<std::string> expected = {"--write=" + report};
        expected.insert(expected.end(), c.commandLine.begin(), c.commandLine.end());
        EXPECT_EQ(got.Get("arg"), expected);
        std::vector<std::string> raw = {bundle_ + "/Contents/MacOS/child"};
        // In the hand-off case not even the report argument is on the real command line; it too
        // comes from the file.
        if (!c.handOff) {
            raw.push_back("--write=" + report);
        }
        raw.insert(raw.end(), c.raw.begin(), c.raw.end());
        EXPECT_EQ(got.Get("raw"), raw);
        EXPECT_EQ(got.One("bundle"), bundle_);

        if (c.handOff) {
            // The file stays, keyed by the program's bundle, mode 0600.
            std::string path;
            ASSERT_TRUE(GetHandOffFilePath(GetCurrentSerialNumber(), &path));
            Platform::Plist::Document file;
            ASSERT_TRUE(Platform::Plist::ReadFile(path.c_str(), &file));
            std::string text;
            EXPECT_TRUE(file.GetString(bundle_.c_str(), &text));
            // The strings were cut and joined again with single newlines: "one\n\ntwo\n" gave
            // "one" and "two", and "a b" followed as the last line.
            EXPECT_EQ(text, "--write=" + report + "\none\ntwo\na b");
            struct stat info;
            ASSERT_EQ(stat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u);
        }
    }
}

// A second hand-off launch of the same program without arguments must not hand it the first
// launch's arguments again.
TEST_F(LaunchTest, HandOffEntryIsReplacedByTheNextLaunch) {
    ScopedEnv handOff(Platform::Launch::kHandOffVariable, "1");
    Initialize();
    const std::string report = dir_.File("report");
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--write=" + report, "--exit=5"}, std::vector<std::string>{}}) {
        LaunchOptions options = Options(arguments);
        // Waiting matters here: the second launch replaces the entry, so the first program must
        // have read it by then.
        options.waitForExit = 1;
        LaunchResult result;
        ASSERT_TRUE(LaunchApplication(bundle_.c_str(), &options, &result));
        EXPECT_EQ(result.state.load(), kStateEnded);  // the call waited for the monitor
        CloseLaunchResult(&result);
    }
    // Only the first launch wrote a report; the second found an empty entry and did nothing.
    EXPECT_EQ(ReadReport(report).Get("arg").size(), 2u);
    std::string path;
    ASSERT_TRUE(GetHandOffFilePath(GetCurrentSerialNumber(), &path));
    Platform::Plist::Document file;
    ASSERT_TRUE(Platform::Plist::ReadFile(path.c_str(), &file));
    // A start value that differs from the expected text, so the check shows that GetString really
    // delivered the stored entry.
    std::string text = "unchanged";
    EXPECT_TRUE(file.GetString(bundle_.c_str(), &text));
    EXPECT_EQ(text, "");
}

// The same option is given to both unelevated ways; only the child task passes it on in its
// SpawnRequest, and the application keeps the folder of the test process.
TEST_F(LaunchTest, WorkingDirectoryIsUsedByChildTasksOnly) {
    const std::string work = dir_.File("work");
    mkdir(work.c_str(), 0700);
    char own[4096];
    // The expected folder of the application case, since a started program inherits it when none
    // is set.
    ASSERT_NE(getcwd(own, sizeof own), nullptr);
    struct Case {
        const char* name;
        uint32_t flags;
        std::string cwd;
    };
    const Case cases[] = {
        {"child task", kLaunchFlagChildTask, work},
        {"application", 0, own},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string report = dir_.File(std::string("report-") + c.name);
        LaunchOptions options = Options({"--write=" + report}, c.flags);
        options.workingDirectory = work.c_str();
        options.waitForExit = 1;
        LaunchResult result;
        ASSERT_TRUE(LaunchApplication(bundle_.c_str(), &options, &result));
        CloseLaunchResult(&result);
        EXPECT_EQ(ReadReport(report).One("cwd"), c.cwd);
    }
    LaunchOptions options = Options({}, kLaunchFlagChildTask);
    // A folder that cannot be entered makes the start itself fail, so the error is 3 and not 1.
    options.workingDirectory = "/no/such/folder";
    LaunchResult result;
    EXPECT_FALSE(LaunchApplication(bundle_.c_str(), &options, &result));
    EXPECT_EQ(result.error.load(), kErrorLaunchFailed);
}

// With a null result StartMonitor goes straight to HandOver, so waitForExit and onExit have no
// effect and the call returns while the program may still be running.
TEST_F(LaunchTest, WithoutAResultThereIsNoMonitorAndTheProgramIsStillCollected) {
    const std::string report = dir_.File("report");
    ExitCounter exits;
    LaunchOptions options = Options({"--write=" + report}, kLaunchFlagChildTask);
    options.onExit = &ExitCounter::OnExit;
    options.userData = &exits;
    options.waitForExit = 1;  // nothing to wait for without a monitor
    ASSERT_TRUE(LaunchApplication(bundle_.c_str(), &options, nullptr));
    ASSERT_TRUE(WaitForFile(report));
    const pid_t pid = PidOfReport(report);
    // Gone from the process table once it ended: no zombie is left behind.
    EXPECT_TRUE(WaitUntil([&] { return !IsProcessAlive(pid); }));
    EXPECT_EQ(exits.count(), 0);
}

TEST_F(LaunchTest, MonitorGivesUpAfterItsTimeout) {
    const std::string report = dir_.File("report");
    ExitCounter exits;
    LaunchOptions options = Options({"--write=" + report, "--sleep"}, kLaunchFlagChildTask);
    options.timeout = 50000000;  // 50 ms
    options.onExit = &ExitCounter::OnExit;
    options.userData = &exits;
    LaunchResult result;
    ASSERT_TRUE(LaunchApplication(bundle_.c_str(), &options, &result));
    // The monitor may have given up before the report appears. That changes nothing, because the
    // program runs on without it.
    ASSERT_TRUE(WaitForFile(report));
    ScopedKill kill(PidOfReport(report));
    // Waits for the timeout itself; a close at this point could stop the monitor first and leave
    // error 7 in place of 6.
    ASSERT_TRUE(Thread::Wait(result.monitor));
    EXPECT_EQ(result.error.load(), kErrorTimeout);
    CloseLaunchResult(&result);
    EXPECT_EQ(result.state.load(), kStateLaunched);
    EXPECT_EQ(exits.count(), 0);
}

// Covers both sides of LaunchConvenient: a monitor with a result of its own, and a local result
// that is closed before the call returns.
TEST_F(LaunchTest, ConvenienceFormsReportTheEnd) {
    {
        SCOPED_TRACE("simple, with onExit: the monitor outlives the call");
        ExitCounter exits;
        int32_t pid = 0;
        ASSERT_TRUE(
            LaunchApplicationSimple(bundle_.c_str(), &ExitCounter::OnExit, &exits, false, &pid));
        EXPECT_GT(pid, 0);
        EXPECT_TRUE(exits.WaitFor(1));
        // Only the pid is left to check, as the caller does not see the result used by that
        // monitor.
        EXPECT_TRUE(WaitUntil([&] { return !IsProcessAlive(pid); }));
        EXPECT_EQ(exits.count(), 1);
    }
    {
        SCOPED_TRACE("simple, missing path");
        int32_t pid = 0;
        EXPECT_FALSE(
            LaunchApplicationSimple(dir_.File("none").c_str(), nullptr, nullptr, false, &pid));
        EXPECT_EQ(pid, -1);
    }
    {
        SCOPED_TRACE("argument text, awaited");
        ExitCounter exits;
        const std::string report = dir_.File("text-report");
        // The empty line in the middle and the newline at the end yield no arguments, so two
        // remain.
        const std::string text = "--write=" + report + "\n\n--exit=4\n";
        int32_t pid = 0;
        ASSERT_TRUE(LaunchApplicationWithArgumentText(
            bundle_.c_str(), text.c_str(), &ExitCounter::OnExit, &exits, false, &pid, true));
        // No waiting is needed: an awaited launch returns only after the monitor has finished, and
        // the callback ran before that.
        EXPECT_EQ(exits.count(), 1);
        EXPECT_EQ(ReadReport(report).Get("arg"),
                  (std::vector<std::string>{"--write=" + report, "--exit=4"}));
        EXPECT_EQ(PidOfReport(report), pid);
    }
    {
        SCOPED_TRACE("argument array, awaited");
        ExitCounter exits;
        const std::string report = dir_.File("array-report");
        const std::string write = "--write=" + report;
        // "a b" must arrive as one argument, which shows that spaces do not separate anything.
        const char* arguments[] = {write.c_str(), "a b", "--exit=0"};
        ASSERT_TRUE(LaunchApplicationWithArguments(
            bundle_.c_str(), 3, arguments, &ExitCounter::OnExit, &exits, false, nullptr, true));
        EXPECT_EQ(exits.count(), 1);
        EXPECT_EQ(ReadReport(report).Get("arg"),
                  (std::vector<std::string>{write, "a b", "--exit=0"}));
    }
}

// One program is watched by two monitors at once, the first as its parent and the second as an
// outsider. Both have to cope with the same end.
TEST_F(LaunchTest, ActivateExistingWatchesTheRunningInstance) {
    const std::string report = dir_.File("report");
    LaunchOptions first = Options({"--write=" + report, "--sleep"});
    LaunchResult firstResult;
    ASSERT_TRUE(LaunchApplication(bundle_.c_str(), &first, &firstResult));
    // The instance must be running before the second launch searches for it, otherwise a new one
    // would be started.
    ASSERT_TRUE(WaitForFile(report));
    const pid_t running = PidOfReport(report);
    ScopedKill kill(running);

    ExitCounter exits;
    // These arguments go nowhere, because a reused instance is not spawned. The file they name
    // would appear only if a second instance ran.
    LaunchOptions again = Options({"--write=" + dir_.File("second")});
    again.activateExisting = 1;
    again.onExit = &ExitCounter::OnExit;
    again.userData = &exits;
    LaunchResult secondResult;
    ASSERT_TRUE(LaunchApplication(bundle_.c_str(), &again, &secondResult));
    EXPECT_EQ(secondResult.pid.load(), running);

    ::kill(running, SIGTERM);
    // Shows that the end is noticed although the second launch did not start this process.
    EXPECT_TRUE(exits.WaitFor(1));
    EXPECT_EQ(secondResult.state.load(), kStateEnded);
    CloseLaunchResult(&secondResult);
    CloseLaunchResult(&firstResult);
    EXPECT_FALSE(process_test::Exists(dir_.File("second")));  // no second instance ran
    EXPECT_EQ(exits.count(), 1);
}

TEST_F(LaunchTest, BackslashesInThePathCountAsSlashes) {
    std::string path = bundle_;
    for (char& c : path) {
        if (c == '/') {
            c = '\\';
        }
    }
    // Only the first separator is a slash again, so the path mixes both kinds and Launch has to
    // convert the rest before it can find the bundle.
    path[0] = '/';
    LaunchOptions options = Options({"--exit=0"});
    options.waitForExit = 1;
    LaunchResult result;
    EXPECT_TRUE(LaunchApplication(path.c_str(), &options, &result));
    CloseLaunchResult(&result);
    // Closing does not change state; the awaited launch had already set it to ended.
    EXPECT_EQ(result.state.load(), kStateEnded);
}

// "a\n\nb\n" gives "a" and "b", the empty string and the lone newline give nothing, and "c d"
// stays whole because only newlines cut.
TEST(SplitArgumentsTest, DropsEmptyPieces) {
    EXPECT_EQ(SplitArguments({"a\n\nb\n", "", "\n", "c d"}),
              (std::vector<std::string>{"a", "b", "c d"}));
}

}  // namespace
}  // namespace Corvalen::Process
