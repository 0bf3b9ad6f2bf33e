/*
 * Exercises report files against a real folder on disk: the fixture points the program's bundle at
 * a temporary folder, so that the reports of each test land in an Errors folder of their own. The
 * tests then open files, write through them and read the bytes back, or put links in the way
 * first. Those without the fixture compare stamped paths, project ids, names and refused launches
 * directly.
 */
#include "crash/crash_report_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "crash/crash_reporter.h"
#include "crash/setup_crash_reporting.h"
#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using ostv::testing::ReadFile;

class CrashReportFileTest : public ::testing::Test {
protected:
    // The order matters: temp_ is declared before bundle_, whose value is built from its path, and
    // PrepareReportFiles must run after the variable is set, since it derives the folder from the
    // bundle. Errors itself is not made here; Open does that.
    CrashReportFileTest()
        : temp_("crash_report_file_test"),
          bundle_("OSTV_MAIN_BUNDLE", (temp_.path() + "/Setup.app").c_str()) {
        fs::create_directories(temp_.path() + "/Setup.app/Contents/MacOS");
        EXPECT_TRUE(PrepareReportFiles());
    }
    std::string Errors() const { return temp_.path() + "/Errors"; }

    ostv::testing::TempFolder temp_;
    ostv::testing::ScopedEnv bundle_;
};

TEST_F(CrashReportFileTest, BlocksAndTextAreWrittenAsTheyAre) {
    CrashReportFile file;
    ASSERT_TRUE(file.Open());
    EXPECT_EQ(fs::path(file.Path()).parent_path().string(), Errors());
    EXPECT_EQ(fs::path(file.Path()).filename().string(),
              std::string(GetReportTimestamp()) + " Crash.txt");
    ASSERT_TRUE(file.WriteBlock("Application", "Foo"));
    ASSERT_TRUE(file.WriteText("raw\n"));
    file.Close();
    EXPECT_FALSE(file.WriteBlock("Application", "Foo")) << "closed";
    EXPECT_EQ(ReadFile(file.Path()), "<Application:>\r\nFoo\r\n<:Application>\r\n\r\nraw\n");
}

// The stamp is fixed for the process, so every report of it has the same first name: later ones
// get their own, and none is opened through a name someone else put there.
TEST_F(CrashReportFileTest, ReportsAreCreatedExclusivelyAndNeverThroughALink) {
    CrashReportFile first;
    ASSERT_TRUE(first.Open());
    const std::string stamp = GetReportTimestamp();
    const std::string outside = temp_.path() + "/outside.txt";
    ostv::testing::WriteFile(outside, "keep");
    // The first Open has made Errors, so the link can be placed there. "Crash.txt" is taken by the
    // first report and "Crash 2.txt" by the link, which leaves "Crash 3.txt".
    fs::create_symlink(outside, Errors() + "/" + stamp + " Crash 2.txt");
    CrashReportFile second;
    ASSERT_TRUE(second.Open());
    EXPECT_EQ(std::string(second.Path()), Errors() + "/" + stamp + " Crash 3.txt");
    ASSERT_TRUE(second.WriteText("report"));
    EXPECT_EQ(ReadFile(outside), "keep");
}

TEST_F(CrashReportFileTest, ErrorsFolderThatIsALinkIsRefused) {
    fs::create_directories(temp_.path() + "/elsewhere");
    fs::create_directory_symlink(temp_.path() + "/elsewhere", Errors());
    CrashReportFile file;
    EXPECT_FALSE(file.Open());
    EXPECT_TRUE(fs::is_empty(temp_.path() + "/elsewhere"));
}

TEST(CrashReportTextTest, StampedPathsAndProjectIds) {
    char path[1024];
    MakeStampedPath("/a/b/Crash.txt", path, sizeof path);
    EXPECT_EQ(std::string(path), std::string("/a/b/") + GetReportTimestamp() + " Crash.txt");
    // Ten characters of date, a blank and eight of time.
    EXPECT_EQ(std::strlen(GetReportTimestamp()), 19u);
    EXPECT_EQ(MakeInspectorProjectId(115, 23), MakeInspectorProjectId(15, 3));
    // The expected numbers fit 19000011 + 10000 * first + 100 * second: 150000 and 300 give
    // 19150311. 115 and 23 count like 15 and 3, while -1 is subtracted.
    EXPECT_EQ(MakeInspectorProjectId(15, 3), 19150311);
    EXPECT_EQ(MakeSetupInspectorProjectId(), 19150011);
    EXPECT_EQ(MakeInspectorProjectId(-1, -1), 19000011 - 10000 - 100);
    EXPECT_STREQ(GetPlatformName(2), "All Mac");
    EXPECT_STREQ(GetPlatformName(3), "None");
    EXPECT_STREQ(GetPriorityName(0), "1 - Critical");
    EXPECT_STREQ(GetPriorityName(4), "None");
}

TEST(CrashReportTextTest, ReporterIsNotStartedWithoutProjectOrForAFolder) {
    ostv::testing::TempFolder temp("crash_report_launch_test");
    CrashReportInfo info;
    std::strcpy(info.reportPath, (temp.path() + "/report.txt").c_str());
    ostv::testing::WriteFile(info.reportPath, "x");
    EXPECT_FALSE(LaunchCrashReporter(info)) << "projectId -1";
    info.projectId = 127;
    std::strcpy(info.reportPath, temp.path().c_str());
    EXPECT_FALSE(LaunchCrashReporter(info)) << "a folder";
}

}  // namespace
