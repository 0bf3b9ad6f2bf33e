// The whole road of a crash, in child processes: a small program (testdata/crash_victim.cpp)
// sets crash reporting up inside a bundle laid out in a temporary folder, with the reporter
// stand-in inside it, and then crashes in the way asked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "crash/victim_run_test_support.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using ostv::testing::BlockKeys;
using ostv::testing::BlockValue;
using ostv::testing::ReadFile;
using ostv::testing::SanitizerHandlesSignals;
using ostv::testing::VictimInfoPlist;
using ostv::testing::WriteFile;

// True when the victim died of `signal` as a program without crash handler does. Under
// AddressSanitizer and ThreadSanitizer the sanitizer's own fault handler takes a fault over when
// no other is installed: it prints its report and ends the program its way (an abort, or an exit
// status of its own), so there the end only has to be an abnormal one; that no report was
// written is checked apart.
bool DiedOfPlainSignal(int status, int signal) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr bool sanitizerTakesFaults = true;
#else
    constexpr bool sanitizerTakesFaults = SanitizerHandlesSignals();
#endif
    if (signal == SIGSEGV && sanitizerTakesFaults)
        return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

// A victim's run: its bundle, what it left and how it ended.
class CrashRun {
public:
    enum class Reporter { kInBundle, kBesideBundle, kNone };

    explicit CrashRun(Reporter reporter = Reporter::kInBundle) : temp_("crash_reporting_test") {
        bundle_ = temp_ / "Victim.app";
        fs::create_directories(bundle_ + "/Contents/MacOS");
        WriteFile(bundle_ + "/Contents/Info.plist",
                  VictimInfoPlist("crash-victim", "com.ostravel.CrashVictim"));
        std::string reporterAt;
        if (reporter == Reporter::kInBundle)
            reporterAt = bundle_ + "/Contents/MacOS/Corvalen Error.app";
        else if (reporter == Reporter::kBesideBundle)
            reporterAt = temp_ / "Corvalen Error.app";
        if (!reporterAt.empty())
            ostv::testing::MakeVictimBundle(reporterAt, CRASH_REPORTER_STUB_PROGRAM,
                                            "com.ostravel.ErrorReporter");
        fs::create_directories(temp_ / "prefs");
    }

    const std::string& Folder() const { return temp_.path(); }
    std::string PreferencesFolder() const { return temp_ / "prefs"; }

    // Starts the victim; true once it said it is ready.
    bool Start(const std::string& mode) {
        return victim_.Start(
            CRASH_VICTIM_PROGRAM, mode, temp_.path(),
            {"OSTV_MAIN_BUNDLE=" + bundle_, "OSTV_CRASH_REPORTER_LOG=" + temp_ / "reporter.log",
             "OSTV_PREFERENCES_DIR=" + PreferencesFolder()});
    }

    pid_t Pid() const { return victim_.Pid(); }
    void Reaped() { victim_.Reaped(); }
    void Say(const std::string& line) { victim_.Say(line); }
    int Wait() { return victim_.Wait(); }

    std::vector<std::string> Reports() const { return ostv::testing::FilesIn(temp_ / "Errors"); }
    std::string ReporterLog() const { return ReadFile(temp_ / "reporter.log"); }

private:
    ostv::testing::TempFolder temp_;
    std::string bundle_;
    ostv::testing::VictimRun victim_;
};

// The symbol column of the frame lines of a stack text, in order.
std::vector<std::string> FrameSymbols(const std::string& stack) {
    std::vector<std::string> symbols;
    const std::regex line(R"(^ *\d+ 0x[0-9A-F]{16}(?: "[^"]*")? *(?: (.*?))?(?: \+ \d+)?$)");
    size_t at = 0;
    while (at < stack.size()) {
        const size_t end = stack.find('\n', at);
        const std::string text =
            stack.substr(at, end == std::string::npos ? std::string::npos : end - at);
        std::smatch match;
        if (std::regex_match(text, match, line))
            symbols.push_back(match[1]);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return symbols;
}

struct CrashCase {
    const char* name;
    const char* mode;
    const char* eventName;    // the event's name as the report shows it
    const char* detailStart;  // what its detail starts with
    const char* function;     // a function the stack of the event's thread shows...
    bool functionFirst;       // ...as its innermost frame
};

void CheckReport(CrashRun& run, const CrashCase& crash, int status) {
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::vector<std::string> reports = run.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(reports[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d Crash\.txt)")))
        << reports[0];
    const std::string path = run.Folder() + "/Errors/" + reports[0];
    const std::string report = ReadFile(path);
    const std::vector<std::string> expectedKeys = {
        "Inspector.ProjectId",   "Application",           "Inspector.Module",
        "Inspector.BuildNumber", "Inspector.Platform",    "Inspector.IssueType",
        "Inspector.Priority",    "Inspector.HashBlock",   "Inspector.Summary",
        "Inspector.Assertion",   "Inspector.DebugModules"};
    EXPECT_EQ(BlockKeys(report), expectedKeys);
    EXPECT_EQ(BlockValue(report, "Inspector.ProjectId"), "127");
    EXPECT_EQ(BlockValue(report, "Application"), "Victim");
    EXPECT_EQ(BlockValue(report, "Inspector.Module"), "Devevad Adizodid");
    EXPECT_EQ(BlockValue(report, "Inspector.BuildNumber"), "Bootstrapper 1.2.3.4");
    EXPECT_EQ(BlockValue(report, "Inspector.Platform"), "All Mac");
    EXPECT_EQ(BlockValue(report, "Inspector.IssueType"), "Exception");
    EXPECT_EQ(BlockValue(report, "Inspector.Priority"), "None");

    const std::string hash = BlockValue(report, "Inspector.HashBlock");
    const std::string head = std::string("Mac\n") + crash.eventName + "\n" + crash.detailStart;
    EXPECT_EQ(hash.substr(0, head.size()), head) << hash;
    const size_t rule = hash.find(std::string(80, '=') + "\n");
    ASSERT_NE(rule, std::string::npos);
    const std::vector<std::string> frames = FrameSymbols(hash.substr(rule));
    ASSERT_FALSE(frames.empty()) << hash;
    bool found = false;
    for (const std::string& symbol : frames)
        found = found || symbol.find(crash.function) != std::string::npos;
    EXPECT_TRUE(found) << hash;
    if (crash.functionFirst) {
        EXPECT_NE(frames[0].find(crash.function), std::string::npos) << hash;
    }

    const std::string summary = BlockValue(report, "Inspector.Summary");
    EXPECT_EQ(summary.substr(0, std::strlen(crash.detailStart)), crash.detailStart);
    EXPECT_NE(BlockValue(report, "Inspector.Assertion").find(crash.function), std::string::npos);
    // Every thread's stack, then the modules with the program itself among them, then the
    // registers of the event's thread.
    const size_t assertionEnd = report.find("<:Inspector.Assertion>");
    const size_t modules = report.find("<Inspector.DebugModules:>");
    EXPECT_NE(report.substr(assertionEnd, modules - assertionEnd).find("Thread 0x"),
              std::string::npos);
    EXPECT_NE(BlockValue(report, "Inspector.DebugModules").find("\"crash-victim\""),
              std::string::npos);
    EXPECT_NE(report.find("       rip : 0x", modules), std::string::npos);

    EXPECT_EQ(run.ReporterLog(), "arg: " + path + "\narg: -simple\nreport: exists\nend\n");
}

class CrashReportingTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ostv::testing::BecomeSubreaper()); }
};

TEST_F(CrashReportingTest, EachKindOfCrashLeavesOneReportAndStartsTheReporterOnce) {
    const CrashCase cases[] = {
        {"segfault on a second thread", "segv-thread", "EXC_BAD_ACCESS",
         "KERN_INVALID_ADDRESS at 0x0000000000000010", "CrashOnNullPointer()", true},
        {"abort", "abort", "SIGABRT", "Aborted", "CrashByAbort()", false},
        // Under ThreadSanitizer the overflow may strike inside the run-time's check of a read,
        // whose function is then the innermost frame.
        {"stack overflow", "overflow", "EXC_BAD_ACCESS", "KERN_", "OverflowStack(int)",
         !SanitizerHandlesSignals()},
        {"stack overflow on a thread the core started", "overflow-core-thread", "EXC_BAD_ACCESS",
         "KERN_", "OverflowStack(int)", !SanitizerHandlesSignals()},
        {"uncaught exception", "throw", "std::runtime_error", "nobody catches this",
         "ThrowUncaught()", false},
    };
    for (const CrashCase& crash : cases) {
        SCOPED_TRACE(crash.name);
        CrashRun run;
        ASSERT_TRUE(run.Start(crash.mode));
        const int status = run.Wait();
        CheckReport(run, crash, status);
    }
}

// A fault while the report is being written cannot be reported: the process ends at once, with
// the status a report gives, instead of waiting for ever for a handler that is itself stuck.
TEST_F(CrashReportingTest, AFaultDuringTheReportEndsTheProcess) {
    CrashRun run;
    ASSERT_TRUE(run.Start("report-faults"));
    const int status = run.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    const std::vector<std::string> reports = run.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(ReadFile(run.Folder() + "/Errors/" + reports[0]), "") << "ended before any block";
    EXPECT_EQ(run.ReporterLog(), "");
}

TEST_F(CrashReportingTest, SigtermFromAnotherProcessIsReportedAsAHangOfTheWaitingMainThread) {
    if (SanitizerHandlesSignals()) {
        GTEST_SKIP() << "ThreadSanitizer holds a signal that comes outside a blocking call back "
                        "until the thread's next call it intercepts: one that comes just before "
                        "the victim's pause() is never handled";
    }
    CrashRun run;
    ASSERT_TRUE(run.Start("wait"));
    ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
    const int status = run.Wait();
    char detail[128];
    std::snprintf(detail, sizeof detail, "Terminated from crash_tests[%d]", getpid());
    const CrashCase crash{"sigterm", "wait", "SIGTERM [HANG]", detail, "WaitForSignal()", false};
    CheckReport(run, crash, status);
}

TEST_F(CrashReportingTest, SigtermWhileTheMainThreadWorksIsNoCrash) {
    CrashRun run;
    ASSERT_TRUE(run.Start("busy"));
    ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
    run.Say("stop\n");
    const int status = run.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(run.Reports().empty());
    EXPECT_EQ(run.ReporterLog(), "");
}

// What must leave no trace: the program dies of the plain signal, as without crash reporting.
TEST_F(CrashReportingTest, WithoutAnInstalledHandlerTheProcessDiesOfThePlainSignal) {
    {
        SCOPED_TRACE("reporter only beside the bundle: it is not taken");
        CrashRun run(CrashRun::Reporter::kBesideBundle);
        ASSERT_TRUE(run.Start("segv-thread"));
        const int status = run.Wait();
        EXPECT_TRUE(DiedOfPlainSignal(status, SIGSEGV)) << "status " << status;
        EXPECT_TRUE(run.Reports().empty());
        EXPECT_EQ(run.ReporterLog(), "");
    }
    {
        SCOPED_TRACE("no reporter: SIGTERM still ends the program");
        CrashRun run(CrashRun::Reporter::kNone);
        ASSERT_TRUE(run.Start("wait"));
        ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
        const int status = run.Wait();
        EXPECT_TRUE(DiedOfPlainSignal(status, SIGTERM)) << "status " << status;
        EXPECT_TRUE(run.Reports().empty());
    }
    {
        SCOPED_TRACE("DisableExceptionHandler set in the user defaults");
        CrashRun run;
        WriteFile(run.PreferencesFolder() + "/com.ostravel.CrashVictim.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>DisableExceptionHandler</key><true/></dict></plist>\n");
        ASSERT_TRUE(run.Start("segv-thread"));
        const int status = run.Wait();
        EXPECT_TRUE(DiedOfPlainSignal(status, SIGSEGV)) << "status " << status;
        EXPECT_TRUE(run.Reports().empty());
        EXPECT_EQ(run.ReporterLog(), "");
    }
}

TEST_F(CrashReportingTest, WithADebuggerAttachedNothingIsInstalled) {
    CrashRun run;
    ASSERT_TRUE(run.Start("go-segv"));
    ASSERT_EQ(ptrace(PTRACE_SEIZE, run.Pid(), nullptr, nullptr), 0) << errno;
    run.Say("go\n");
    // As a debugger would: every signal is passed on to the program.
    int status = 0;
    for (;;) {
        ASSERT_EQ(waitpid(run.Pid(), &status, 0), run.Pid());
        if (!WIFSTOPPED(status))
            break;
        const int signal = WSTOPSIG(status);
        ptrace(PTRACE_CONT, run.Pid(), nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    }
    run.Reaped();
    EXPECT_TRUE(DiedOfPlainSignal(status, SIGSEGV)) << "status " << status;
    EXPECT_TRUE(run.Reports().empty());
    EXPECT_EQ(run.ReporterLog(), "");
}

}  // namespace
