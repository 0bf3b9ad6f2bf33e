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

#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using ostv::testing::ReadFile;
using ostv::testing::WriteFile;

constexpr int kChildBoundMs = 60000;

const char* const kInfoPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>%s</string>"
    "<key>CFBundleIdentifier</key><string>%s</string></dict></plist>\n";

std::string InfoPlist(const std::string& executable, const std::string& identifier) {
    char text[1024];
    std::snprintf(text, sizeof text, kInfoPlist, executable.c_str(), identifier.c_str());
    return text;
}

constexpr bool UnderThreadSanitizer() {
#if defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return true;
#endif
#endif
    return false;
}

// True when the victim died of `signal` as a program without crash handler does. Under
// AddressSanitizer and ThreadSanitizer the sanitizer's own fault handler takes a fault over when
// no other is installed: it prints its report and ends the program its way (an abort, or an exit
// status of its own), so there the end only has to be an abnormal one; that no report was
// written is checked apart.
bool DiedOfPlainSignal(int status, int signal) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr bool sanitizerTakesFaults = true;
#else
    constexpr bool sanitizerTakesFaults = UnderThreadSanitizer();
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
                  InfoPlist("crash-victim", "com.ostravel.CrashVictim"));
        std::string reporterAt;
        if (reporter == Reporter::kInBundle)
            reporterAt = bundle_ + "/Contents/MacOS/Corvalen Error.app";
        else if (reporter == Reporter::kBesideBundle)
            reporterAt = temp_ / "Corvalen Error.app";
        if (!reporterAt.empty()) {
            fs::create_directories(reporterAt + "/Contents/MacOS");
            WriteFile(reporterAt + "/Contents/Info.plist",
                      InfoPlist("crash-reporter-stub", "com.ostravel.ErrorReporter"));
            fs::copy_file(CRASH_REPORTER_STUB_PROGRAM,
                          reporterAt + "/Contents/MacOS/crash-reporter-stub");
        }
        fs::create_directories(temp_ / "prefs");
    }
    ~CrashRun() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    const std::string& Folder() const { return temp_.path(); }
    std::string PreferencesFolder() const { return temp_ / "prefs"; }

    // Starts the victim; true once it said it is ready.
    bool Start(const std::string& mode) {
        int input[2], output[2];
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
            return false;
        const std::string bundleVariable = "OSTV_MAIN_BUNDLE=" + bundle_;
        const std::string logVariable = "OSTV_CRASH_REPORTER_LOG=" + temp_ / "reporter.log";
        const std::string preferencesVariable = "OSTV_PREFERENCES_DIR=" + PreferencesFolder();
        std::vector<std::string> environment = {bundleVariable, logVariable, preferencesVariable};
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (text.rfind("OSTV_MAIN_BUNDLE=", 0) != 0 &&
                text.rfind("OSTV_PREFERENCES_DIR=", 0) != 0)
                environment.push_back(text);
        }
        std::vector<char*> envp;
        for (std::string& text : environment)
            envp.push_back(text.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(input[0], STDIN_FILENO);
            dup2(output[1], STDOUT_FILENO);
            chdir(temp_.path().c_str());
            execle(CRASH_VICTIM_PROGRAM, "crash-victim", mode.c_str(), nullptr, envp.data());
            _exit(127);
        }
        close(input[0]);
        close(output[1]);
        toChild_ = input[1];
        fromChild_ = output[0];
        char ready[6] = {};
        size_t got = 0;
        while (got < sizeof ready) {
            pollfd wait{fromChild_, POLLIN, 0};
            if (poll(&wait, 1, kChildBoundMs) <= 0)
                return false;
            const ssize_t n = read(fromChild_, ready + got, sizeof ready - got);
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return std::string(ready, sizeof ready) == "ready\n";
    }

    pid_t Pid() const { return pid_; }
    // The test reaped the victim itself.
    void Reaped() { pid_ = -1; }

    void Say(const std::string& line) {
        ASSERT_EQ(write(toChild_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // Waits for the victim to end, within the bound, and then for the reporters it started
    // (they become this process's children when it ends); the victim's wait status, or -1.
    int Wait() {
        const int status = WaitFor(pid_);
        if (status == -1)
            return -1;
        pid_ = -1;
        close(toChild_);
        close(fromChild_);
        for (const pid_t child : Children())
            WaitFor(child);
        return status;
    }

    std::vector<std::string> Reports() const {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(temp_ / "Errors", error))
            names.push_back(entry.path().filename().string());
        return names;
    }
    std::string ReporterLog() const { return ReadFile(temp_ / "reporter.log"); }

private:
    static int WaitFor(pid_t pid) {
        const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (handle >= 0) {
            pollfd ended{handle, POLLIN, 0};
            poll(&ended, 1, kChildBoundMs);
            close(handle);
        }
        int status = 0;
        return waitpid(pid, &status, WNOHANG) == pid ? status : -1;
    }

    static std::vector<pid_t> Children() {
        std::vector<pid_t> children;
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            std::istringstream list(ReadFile(task.path().string() + "/children"));
            pid_t child = 0;
            while (list >> child)
                children.push_back(child);
        }
        return children;
    }

    ostv::testing::TempFolder temp_;
    std::string bundle_;
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
};

// The keys of the report's blocks, in file order.
std::vector<std::string> BlockKeys(const std::string& report) {
    std::vector<std::string> keys;
    const std::regex opener("<([A-Za-z.]+):>\r\n");
    for (auto it = std::sregex_iterator(report.begin(), report.end(), opener);
         it != std::sregex_iterator(); ++it)
        keys.push_back((*it)[1]);
    return keys;
}

std::string BlockValue(const std::string& report, const std::string& key) {
    const std::string open = "<" + key + ":>\r\n";
    const std::string close = "\r\n<:" + key + ">\r\n\r\n";
    const size_t begin = report.find(open);
    if (begin == std::string::npos)
        return "";
    const size_t end = report.find(close, begin + open.size());
    return end == std::string::npos ? ""
                                    : report.substr(begin + open.size(), end - begin - open.size());
}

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
    void SetUp() override {
        // A crashed victim's reporter outlives it; as their subreaper this process can wait for
        // it instead of guessing when it is done.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
};

TEST_F(CrashReportingTest, EachKindOfCrashLeavesOneReportAndStartsTheReporterOnce) {
    const CrashCase cases[] = {
        {"segfault on a second thread", "segv-thread", "EXC_BAD_ACCESS",
         "KERN_INVALID_ADDRESS at 0x0000000000000010", "CrashOnNullPointer()", true},
        {"abort", "abort", "SIGABRT", "Aborted", "CrashByAbort()", false},
        // Under ThreadSanitizer the overflow may strike inside the run-time's check of a read,
        // whose function is then the innermost frame.
        {"stack overflow", "overflow", "EXC_BAD_ACCESS", "KERN_", "OverflowStack(int)",
         !UnderThreadSanitizer()},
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
    if (UnderThreadSanitizer()) {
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
