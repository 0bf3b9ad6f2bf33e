/*
 * Tests which folders are accepted as the reporter, first through SetReporterPath itself and then
 * through SetupCrashReporting with a bundle laid out on disk. Both tests work on the one
 * process-wide instance, so a path kept by an earlier test is still there later, and each refusal
 * is checked by comparing the path before and after.
 */
#include "crash/crash_reporter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "crash/setup_crash_reporting.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace {

class TempFolder : public ostv::testing::TempFolder {
public:
    TempFolder() : ostv::testing::TempFolder("crash_reporter_test") {}
};

TEST(CrashReporterTest, ReporterPathKeepsOnlyExistingFolders) {
    TempFolder temp;
    const std::string bundle = temp.path() + "/" + kCrashReporterBundleName;
    const std::string file = temp.path() + "/file.app";
    // An empty folder is enough: SetReporterPath asks for a folder, not for an executable in it.
    std::filesystem::create_directory(bundle);
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // checks.
    std::ofstream(file) << "x";

    CrashReporter& reporter = CrashReporter::Instance();
    EXPECT_EQ(&reporter, &CrashReporter::Instance());
    ASSERT_TRUE(reporter.SetReporterPath(bundle));
    EXPECT_EQ(reporter.GetReporterPath(), bundle);

    struct Case {
        const char* name;
        std::string path;
    } const refused[] = {
        {"plain file", file},
        {"missing", temp.path() + "/missing.app"},
        {"empty", ""},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(reporter.SetReporterPath(c.path));
        EXPECT_EQ(reporter.GetReporterPath(), bundle);
    }
}

// Only a reporter inside the program's own bundle is taken: one beside it, one folder up or in
// the given folder is not, nor a plain file under the reporter's name inside the bundle.
TEST(CrashReporterTest, SetupTakesNoReporterFromOutsideTheBundle) {
    TempFolder temp;
    const std::string bundle = temp.path() + "/Apps/Setup.app";
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    ostv::testing::ScopedEnv main("OSTV_MAIN_BUNDLE", bundle.c_str());
    std::filesystem::create_directory(temp.path() + "/Apps/" + kCrashReporterBundleName);
    std::filesystem::create_directory(temp.path() + "/" + kCrashReporterBundleName);
    std::filesystem::create_directories(temp.path() + "/given/" + kCrashReporterBundleName);
    std::ofstream(bundle + "/Contents/MacOS/" + kCrashReporterBundleName) << "x";
    // Whatever path is held now must survive; it need not be empty, since the instance outlives
    // each test.
    const std::string before = CrashReporter::Instance().GetReporterPath();
    EXPECT_FALSE(SetupCrashReporting(temp.path() + "/given", 0));
    EXPECT_EQ(CrashReporter::Instance().GetReporterPath(), before);
}

}  // namespace
