// The core reporter's whole road, in child processes: a program (testdata/core_crash_victim.cpp)
// runs from a bundle laid out in a temporary folder, beside the companion application that holds
// the error reporter (the reporter stand-in, tools/crash_reporter_stub), sets the core reporter
// up and fails in the way asked.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>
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
using ostv::testing::WriteFile;

// CheckHeader expects this same name, with its space, in the report's "App:" line.
const char* const kBundleName = "Ostravel Victim.app";

// One run of the victim with a folder of its own, so that reports and logs of different runs
// cannot mix. A test constructs it, changes the folder if it needs to, calls Start and Wait, and
// then reads what was left behind.
class CoreRun {
public:
    CoreRun() : temp_("core_reporting_test") {
        bundle_ = temp_ / kBundleName;
        ostv::testing::MakeVictimBundle(bundle_, CORE_CRASH_VICTIM_PROGRAM,
                                        "com.ostravel.CoreVictim");
        // Laid beside the victim's bundle, because the reporter is looked for in the folder that
        // holds the program's bundle.
        ostv::testing::MakeVictimBundle(
            temp_ / "Ostravel.app/Contents/Resources/Error Reporter.app",
            CRASH_REPORTER_STUB_PROGRAM, "com.ostravel.ErrorReporter");
        // Left empty, so the exception handler is not disabled unless a test writes a preferences
        // file before Start.
        fs::create_directories(temp_ / "prefs");
    }

    const std::string& Folder() const { return temp_.path(); }
    const std::string& Bundle() const { return bundle_; }

    // The variables point the child at its bundle, the reporter's log and the preferences, all
    // inside the run's folder. The mode tells the victim how to fail.
    bool Start(const std::string& mode) {
        return victim_.Start(
            bundle_ + "/Contents/MacOS/core-crash-victim", mode, temp_.path(),
            {"OSTV_MAIN_BUNDLE=" + bundle_, "OSTV_CRASH_REPORTER_LOG=" + temp_ / "reporter.log",
             "OSTV_PREFERENCES_DIR=" + temp_ / "prefs"},
            temp_ / "stderr.txt");
    }
    // The result is a raw wait status, to be taken apart with WIFEXITED, WIFSIGNALED and their
    // companions.
    int Wait() { return victim_.Wait(); }

    std::vector<std::string> Reports() const {
        std::vector<std::string> reports;
        for (const std::string& name : ostv::testing::FilesIn(temp_ / "Errors")) {
            // The assertion log lies in the same folder but is no report, so it must not count as
            // one.
            if (name != "Assert.log")
                reports.push_back(name);
        }
        return reports;
    }
    std::string ReporterLog() const { return ReadFile(temp_ / "reporter.log"); }
    std::string Stderr() const { return ReadFile(temp_ / "stderr.txt"); }

private:
    // Declared first and so destroyed last: the folder outlives the victim run that uses it.
    ostv::testing::TempFolder temp_;
    std::string bundle_;
    ostv::testing::VictimRun victim_;
};

class CoreReportingTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (ostv::testing::SanitizerHandlesSignals())
            GTEST_SKIP() << "ThreadSanitizer defers signals and parks no thread for a handler";
        // A subreaper inherits the orphans among its descendants, so a reporter that outlives the
        // victim becomes a child of the test process.
        ASSERT_TRUE(ostv::testing::BecomeSubreaper());
    }
};

// The time has dots between its parts; the same pattern serves for the report's file name and for
// its "Time:" line.
const std::string kStamp = R"(\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d)";

// The one report of the run, checked for its name; "" when there is not exactly one.
std::string TheReport(const CoreRun& run, const std::string& kind, std::string* path) {
    const std::vector<std::string> reports = run.Reports();
    EXPECT_EQ(reports.size(), 1u);
    // EXPECT does not end the function, so the count is tested again before reports[0] is read.
    // `path` is left as it was in this case.
    if (reports.size() != 1)
        return "";
    EXPECT_TRUE(std::regex_match(reports[0], std::regex(kStamp + " " + kind + R"(\.txt)")))
        << reports[0];
    *path = run.Folder() + "/Errors/" + reports[0];
    return ReadFile(*path);
}

void CheckHeader(const std::string& report) {
    const std::regex header(std::string(78, '=') +
                            "\r\nVictim: Release \\(build 42\\)\r\n\r\n"
                            "App:      Ostravel Victim\\.app\r\n"
                            "Time:     " +
                            kStamp +
                            "\r\n"
                            "User:     [^\r\n]+\r\n"
                            "Computer: [^\r\n]+\r\n" +
                            std::string(78, '-') + "\r\n\r\nThis application has encountered");
    std::smatch match;
    // match_continuous ties the pattern to the first character, so nothing may stand before the
    // header.
    EXPECT_TRUE(std::regex_search(report, match, header, std::regex_constants::match_continuous))
        << report.substr(0, 600);
}

// The blocks the writer always writes, in its order.
const std::vector<std::string> kBlocks = {
    "Application",         "Inspector.ProjectId",   "Inspector.BuildNumber", "Inspector.Module",
    "Inspector.Platform",  "Inspector.Priority",    "Inspector.Summary",     "Inspector.Assertion",
    "Inspector.HashBlock", "Inspector.DebugModules"};

void CheckThreadsAndModules(const std::string& report, const CoreRun& run) {
    const std::string hash = BlockValue(report, "Inspector.HashBlock");
    // At least one address line must stand between the opening and the closing options line, and
    // nothing else may.
    EXPECT_TRUE(std::regex_match(
        hash, std::regex("DBG-OPTIONS<FunctionsOnly>\r\n(DBG-ADDR<0x[0-9a-f]+>\\(\"\"\\)\r\n)+"
                         "DBG-OPTIONS<>\r\n")))
        << hash;
    std::smatch shown;
    ASSERT_TRUE(std::regex_search(
        report, shown, std::regex("\r\n\r\nShowing (\\d+) threads\\.\\.\\.\r\n={22}\r\n\r\n")));
    // The number announced by the report drives the loop: with 3 it looks for "Thread 1/3",
    // "Thread 2/3" and "Thread 3/3".
    const int threads = std::stoi(shown[1]);
    EXPECT_GE(threads, 2) << "the failing thread and the reporting one";
    for (int t = 1; t <= threads; ++t) {
        const std::string line =
            "\r\nThread " + std::to_string(t) + "/" + std::to_string(threads) + " - Thread Id: ";
        EXPECT_NE(report.find(line), std::string::npos) << line;
    }
    const std::string modules = BlockValue(report, "Inspector.DebugModules");
    // Other modules may be listed as well, so this searches for the one line that names the
    // victim's own executable.
    EXPECT_TRUE(std::regex_search(
        modules, std::regex("DBG-MODULE<0x[0-9a-f]+ [0-9a-f]{8} \"" + run.Bundle() +
                            "/Contents/MacOS/core-crash-victim\" \"\" 0 "
                            "\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{16}\\} 0 0>\r\n")))
        << modules;
}

TEST_F(CoreReportingTest, AFaultLeavesACrashReportAndStartsTheReporter) {
    // Both fault modes must give the same report. Each gets a new CoreRun, as TheReport accepts
    // exactly one report in the folder.
    for (const char* mode : {"segv", "segv-thread"}) {
        SCOPED_TRACE(mode);
        CoreRun run;
        ASSERT_TRUE(run.Start(mode));
        const int status = run.Wait();
        // The process must exit with the raise routine's status 1 and not be killed by the signal.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
        std::string path;
        const std::string report = TheReport(run, "Crash", &path);
        CheckHeader(report);
        // The "Exception:" line shows the fixed file text of the raise routine, and the line below
        // it the title made by FormatExceptionTitle. A reported error has "File:", "Line:" and
        // "Expression:" in their place.
        EXPECT_TRUE(std::regex_search(
            report, std::regex("\r\nThis application has encountered a critical error:\r\n\r\n"
                               "ERROR #1 \\(0x13370001\\) Fatal Exception\r\n"
                               "Program:\t" +
                               run.Bundle() +
                               "\r\n"
                               "Exception:\tshort exception\r\n\r\n"
                               "EXC_BAD_ACCESS \\(00000001\\)\r\n\r\n"
                               "Crashed Thread:\t0x[0-9a-f]{8}\r\n<Application:>")))
            << report.substr(0, 1200);
        EXPECT_EQ(BlockKeys(report), kBlocks);
        EXPECT_EQ(BlockValue(report, "Inspector.ProjectId"), "0");
        // The number is the error code in decimal: 0x13370001 is 322371585. With line -1 the
        // summary shows no line number in brackets after the name.
        EXPECT_EQ(BlockValue(report, "Inspector.Summary"),
                  "short exception : error 322371585: ERROR #1 (0x13370001) Fatal Exception");
        CheckThreadsAndModules(report, run);

        // The crashed thread's frames start where it faulted: the first one is the instruction
        // the registers and the code dump show.
        std::smatch first;
        const std::string assertion = BlockValue(report, "Inspector.Assertion");
        ASSERT_TRUE(std::regex_search(assertion, first, std::regex("^DBG-ADDR<0x([0-9a-f]+)>")));
        std::string low = first[1];
        // The frame address is brought to the eight digits of a register entry, which keeps the
        // low 32 bits: "401a2b" is padded to "00401a2b", and "7f12345678ab" is cut to "345678ab".
        low = std::string(low.size() < 8 ? 8 - low.size() : 0, '0') + low;
        low = low.substr(low.size() - 8);
        // The code dump prints its address in capitals while the register list uses small letters,
        // so both forms are needed.
        std::string upper = low;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_NE(
            report.find("\r\n----------------------------------------\r\n    x86 Registers\r\n"),
            std::string::npos);
        EXPECT_NE(report.find("      rip = " + low), std::string::npos) << low;
        EXPECT_TRUE(std::regex_search(report, std::regex("      rax = [0-9a-f]{8}      rbx = ")));
        EXPECT_NE(report.find("    Memory Dump\r\n"), std::string::npos);
        EXPECT_NE(report.find("Code: 16 bytes starting at (EIP = " + upper + ")\r\n\r\n* = addr"),
                  std::string::npos);
        EXPECT_TRUE(std::regex_search(
            report, std::regex("Stack: 1024 bytes starting at \\(ESP = [0-9A-F]{8}\\)\r\n\r\n"
                               "0x[0-9a-f]+: ([0-9A-F]{2} ){4} ")));
        // The report must end with the closing rule, which shows that it was written through to
        // its end.
        EXPECT_TRUE(std::regex_search(report, std::regex(std::string(78, '-') + "\r\n$")));

        // The reporter got the report's path as its argument and found the file there, so the
        // report was written before the reporter was started.
        EXPECT_EQ(run.ReporterLog(), "arg: " + path + "\nreport: exists\nend\n");
    }
}

TEST_F(CoreReportingTest, AReportedErrorLeavesAnErrorReportAndEndsWithItsCode) {
    CoreRun run;
    ASSERT_TRUE(run.Start("report-error"));
    const int status = run.Wait();
    // The status is the reported error's own code 7 and not the 1 of a hardware fault.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << "status " << status;
    std::string path;
    const std::string report = TheReport(run, "Error", &path);
    CheckHeader(report);
    EXPECT_NE(
        report.find("\r\nThis application has encountered a critical error:\r\n\r\n"
                    "ERROR #2 (0x13370002) Assertion Failure\r\n"
                    "Program:\t" +
                    run.Bundle() +
                    "\r\n"
                    "File:\tvictim.cpp\r\nLine:\t77\r\nExpression:\tx == y\r\n<Application:>"),
        std::string::npos)
        << report.substr(0, 1200);
    EXPECT_EQ(BlockKeys(report), kBlocks);
    // Here the summary has file and line, and the code 0x13370002 is 322371586 in decimal.
    EXPECT_EQ(BlockValue(report, "Inspector.Summary"),
              "victim.cpp(77) : error 322371586: ERROR #2 (0x13370002) Assertion Failure");
    CheckThreadsAndModules(report, run);
    // Without a crashed thread: no registers and no code, and the stack dump has nothing to read.
    EXPECT_EQ(report.find("x86 Registers"), std::string::npos);
    EXPECT_EQ(report.find("Code: "), std::string::npos);
    // The stack pointer is zero without a crashed thread, so the dump keeps its heading and says
    // that the address cannot be read.
    EXPECT_NE(report.find("Stack: 1024 bytes starting at (ESP = 00000000)\r\n\r\n"
                          "(nil): <can't read from this address>\r\n"),
              std::string::npos);
    EXPECT_EQ(run.ReporterLog(), "arg: " + path + "\nreport: exists\nend\n");
}

TEST_F(CoreReportingTest, AFailedAssertionIsLoggedWithItsExactLineAndAborts) {
    CoreRun run;
    ASSERT_TRUE(run.Start("assert"));
    const int status = run.Wait();
    // A failed assertion ends by SIGABRT, unlike the two report paths, which exit with a status.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
    const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d  victim/core/file\.cpp\(12\) : )"
                          R"(Assertion failed: p != 0  "bad"\n)");
    // regex_match covers the whole text, so standard error must hold this one line and nothing
    // more.
    EXPECT_TRUE(std::regex_match(run.Stderr(), line)) << run.Stderr();
    const std::string log = ReadFile(run.Folder() + "/Errors/Assert.log");
    EXPECT_TRUE(std::regex_match(log, line)) << log;
    // Equal down to the time stamp, so the log and standard error must show the same moment.
    EXPECT_EQ(log, run.Stderr());
    // Reports() leaves out Assert.log, so this says that no crash or error report was written
    // beside it.
    EXPECT_TRUE(run.Reports().empty());
}

// A reporter in a folder others may write to could have been put there by any of them: the
// report is written, nothing is started.
TEST_F(CoreReportingTest, AReporterOthersCouldHavePlantedIsNotStarted) {
    CoreRun run;
    // Just one folder on the way to the executable is loosened; the bundle and the executable
    // below it keep their modes.
    ASSERT_EQ(chmod((run.Folder() + "/Ostravel.app/Contents/Resources").c_str(), 0777), 0);
    ASSERT_TRUE(run.Start("segv"));
    const int status = run.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    // Writing the report does not depend on a reporter being known, so it must still be there.
    EXPECT_EQ(run.Reports().size(), 1u);
    EXPECT_EQ(run.ReporterLog(), "");
}

TEST_F(CoreReportingTest, WithTheExceptionHandlerDisabledAFaultIsNotReported) {
    CoreRun run;
    // The file is named after the identifier given to the victim's bundle, and it must exist
    // before Start because the default is read while the handler is installed.
    WriteFile(run.Folder() + "/prefs/com.ostravel.CoreVictim.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>DisableExceptionHandler</key><true/></dict></plist>\n");
    ASSERT_TRUE(run.Start("segv"));
    const int status = run.Wait();
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer handles the fault itself and may exit with a status of its own, so an end
    // by signal or any failing status is accepted.
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))
        << "status " << status;
#else
    // With no port installed the fault takes its ordinary course, and the signal ends the process.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
#endif
    EXPECT_TRUE(run.Reports().empty());
    EXPECT_EQ(run.ReporterLog(), "");
}

}  // namespace
