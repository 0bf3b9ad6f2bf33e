/*
 * Checks process facts against this test program itself, and the bundle searches against a real
 * child running from a bundle made for the purpose. The fixture starts that child, waits for its
 * report and takes the process id from it, so the bundle is known to be running before a search
 * begins. The name contains the test's own process id, which lets the tests expect exactly one
 * match and keeps other processes out of the results.
 */
#include "core/process/process_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "core/process/process_launch.h"
#include "core/process/process_test_support.h"
#include "platform/elevator/elevator.h"

namespace Corvalen::Process {
namespace {

using process_test::MakeBundle;
using process_test::ReadReport;
using process_test::ScopedKill;
using process_test::TempDir;

TEST(ProcessInfoTest, FactsAboutThisProcess) {
    EXPECT_EQ(GetProcessId(), static_cast<int32_t>(getpid()));
    EXPECT_TRUE(IsProcessAlive(getpid()));
    EXPECT_FALSE(IsProcessAlive(0));
    EXPECT_FALSE(IsProcessAlive(-1));

    std::string comm = process_test::ReadText("/proc/self/comm");
    // The kernel ends the name with a newline, which GetProcessName does not return.
    comm.erase(comm.find_last_not_of('\n') + 1);
    char name[64];
    ASSERT_TRUE(GetProcessName(getpid(), name, sizeof name));
    EXPECT_EQ(std::string(name), comm);
    // Four bytes hold three characters and the terminator.
    char cut[4] = "xyz";
    ASSERT_TRUE(GetProcessName(getpid(), cut, sizeof cut));
    EXPECT_EQ(std::string(cut), comm.substr(0, 3));
    char untouched[8] = "same";
    EXPECT_FALSE(GetProcessName(-1, untouched, sizeof untouched));
    EXPECT_STREQ(untouched, "same");
    EXPECT_FALSE(GetProcessName(getpid(), nullptr, 10));
    EXPECT_FALSE(GetProcessName(getpid(), untouched, 0));

    const Time::Timestamp started = GetProcessStartTime(getpid());
    const Time::Timestamp now = Time::FromUnixTime(time(nullptr));
    // Allows one second of difference, as both times are rounded to whole seconds.
    EXPECT_LE(started, now + Time::kNanosecondsPerSecond);
    EXPECT_GT(started, now - 3600 * Time::kNanosecondsPerSecond);  // the tests began just now
    EXPECT_EQ(started % Time::kNanosecondsPerSecond, 0);           // whole seconds
    EXPECT_EQ(GetProcessStartTime(-1), 0);
}

class RunningBundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::Elevator::SetRunsAsAdministratorForTesting(0);
        // A name no other process has.
        name_ = "ProcFinder" + std::to_string(getpid());
        bundle_ = MakeBundle(dir_.path(), name_);
        const std::string report = dir_.File("report");
        LaunchOptions options;
        // The report supplies the process id, and "--sleep" keeps the child running while the
        // searches look for it.
        options.arguments = {"--write=" + report, "--sleep"};
        options.launchFlags = kLaunchFlagChildTask;
        ASSERT_TRUE(LaunchApplication(bundle_.c_str(), &options, &result_));
        // Launching does not mean that the child has written anything yet, so reading the report
        // at once could find no id.
        ASSERT_TRUE(process_test::WaitForFile(report));
        pid_ = std::atoi(ReadReport(report).One("pid").c_str());
        kill_.Reset(pid_);
    }
    void TearDown() override {
        CloseLaunchResult(&result_);
        Platform::Elevator::SetRunsAsAdministratorForTesting(-1);
    }

    TempDir dir_;
    std::string name_;
    std::string bundle_;
    LaunchResult result_;
    // Declared after dir_, so its destructor runs before the directory holding the child's bundle
    // goes away.
    ScopedKill kill_;
    int32_t pid_ = -1;
};

TEST_F(RunningBundleTest, IsApplicationRunningMatchesByPathOrName) {
    std::string backslashed = bundle_ + "/Contents";
    for (char& c : backslashed) {
        if (c == '/') {
            c = '\\';
        }
    }
    std::string upper = bundle_;
    for (char& c : upper) {
        // toupper is undefined for negative values, which a plain char can have, hence the cast to
        // unsigned char.
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    struct Case {
        const char* name;
        std::string text;
        bool byName;
        bool running;
    };
    // Taking 5 characters off the path removes ".app" and the last digit of the name, so the text
    // ends inside the bundle's file name and must not match. The full path with byName set fails
    // as a name prefix because it begins with a slash, and matches through the path comparison
    // that follows.
    const Case cases[] = {
        {"the bundle path", bundle_, false, true},
        {"a path inside the bundle", bundle_ + "/Contents/MacOS", false, true},
        {"the path in another case", upper, false, true},
        {"backslashes", backslashed, false, true},
        {"the path with more name after it", bundle_ + "x", false, false},
        {"a shorter path", bundle_.substr(0, bundle_.size() - 5), false, false},
        {"a name prefix, without regard to case", "procfinder", true, true},
        {"the whole file name", name_ + ".app", true, true},
        {"a name longer than the file name", name_ + ".appendix", true, false},
        {"by name, falling back to the path", bundle_, true, true},
        {"a name nobody has", "NoSuchBundleAnywhere", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsApplicationRunning(c.text.c_str(), nullptr, c.byName), c.running);
    }
    EXPECT_FALSE(IsApplicationRunning(nullptr, nullptr, true));
}

TEST_F(RunningBundleTest, EnumerateFindsTheProcessesOfABundle) {
    struct Found {
        std::vector<std::pair<std::string, int32_t>> list;
        // A static member converts to the plain function pointer the search takes; `user` carries
        // the object. The path is copied into a std::string, so it outlasts the call.
        static void Add(const char* bundle, int32_t pid, void* user) {
            static_cast<Found*>(user)->list.emplace_back(bundle, pid);
        }
    };
    struct Case {
        const char* name;
        std::string text;
        bool found;
    };
    // A text shorter than the file name finds nothing here, although IsApplicationRunning accepts
    // it by name: this search needs the whole file name at the start of the text.
    const Case cases[] = {
        {"the file name", name_ + ".app", true},
        {"in another case", "procfinder" + std::to_string(getpid()) + ".APP", true},
        {"followed by more text", name_ + ".app/Contents", true},
        {"the full path is no file name", bundle_, false},
        {"shorter than the file name", name_, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Found found;
        // The result is true even when nothing matches, so only the list tells the cases apart.
        EXPECT_TRUE(EnumerateProcessesByBundlePath(c.text.c_str(), &Found::Add, &found));
        if (c.found) {
            // Stops the test on any other count, before list[0] is read.
            ASSERT_EQ(found.list.size(), 1u);
            EXPECT_EQ(found.list[0].first, bundle_);
            EXPECT_EQ(found.list[0].second, pid_);
        } else {
            EXPECT_TRUE(found.list.empty());
        }
    }
}

}  // namespace
}  // namespace Corvalen::Process
