#include "platform/elevator/elevator.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "platform/launch/launch.h"
#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace Platform::Elevator {
namespace {

using ostv::testing::ScopedEnv;

// Expects the child to end within a single bounded wait, then gives its exit code.
int WaitFor(pid_t pid) {
    Launch::ProcessWatch watch(pid, true);
    EXPECT_EQ(watch.Wait(10000), Launch::WaitOutcome::kEnded);
    return watch.exitStatus();
}

TEST(ElevatorTest, EnvironmentSelectsTheStandIn) {
    ScopedEnv noRecord(kRecordVariable, nullptr);
    struct Case {
        const char* value;
        bool standIn;
        Authorization answer;
    };
    const Case cases[] = {
        {"allow", true, Authorization::kGranted},          {"deny", true, Authorization::kDenied},
        {"cancel", true, Authorization::kCanceled},        {"fail", true, Authorization::kFailed},
        {"something else", false, Authorization::kFailed}, {nullptr, false, Authorization::kFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
        ScopedEnv choice(kElevatorVariable, c.value);
        Elevator* elevator = GetElevator();
        EXPECT_EQ(dynamic_cast<StandInElevator*>(elevator) != nullptr, c.standIn);
        EXPECT_EQ(dynamic_cast<SystemElevator*>(elevator) != nullptr, !c.standIn);
        // The answer in the last two rows is not looked at: asking the system elevator could put a
        // question to the user.
        if (c.standIn) {
            EXPECT_EQ(elevator->Authorize(), c.answer);
            EXPECT_EQ(GetElevator(), elevator);  // one per choice, kept
        }
    }
    StandInElevator injected(Authorization::kDenied);
    SetElevatorForTesting(&injected);
    ScopedEnv choice(kElevatorVariable, "allow");
    EXPECT_EQ(GetElevator(), &injected);  // an injected one comes first
    // The injected elevator lives on this stack frame, so the global pointer must be cleared
    // before the test returns.
    SetElevatorForTesting(nullptr);
}

TEST(ElevatorTest, StandInRecordsEveryArgumentListAndRunsIt) {
    ostv::testing::TempFolder folder("ostv-elevator");
    ASSERT_TRUE(folder.ok());
    const std::string record = folder.File("record");
    ScopedEnv file(kRecordVariable, record.c_str());
    ScopedEnv choice(kElevatorVariable, "allow");
    Elevator* elevator = GetElevator();

    ElevatedProcess process;
    ASSERT_TRUE(elevator->Run("/bin/echo", {"one two", "three"}, true, &process));
    ASSERT_GT(process.pid, 0);
    ASSERT_GE(process.outputFd, 0);
    char buffer[64] = "";
    const ssize_t got = read(process.outputFd, buffer, sizeof buffer - 1);
    close(process.outputFd);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0), "one two three\n");
    EXPECT_EQ(WaitFor(process.pid), 0);

    // The same struct is used again, so the -1 below shows that a start without capture overwrites
    // the earlier descriptor.
    ASSERT_TRUE(elevator->Run("/bin/false", {}, false, &process));
    EXPECT_EQ(process.outputFd, -1);
    EXPECT_EQ(WaitFor(process.pid), 1);

    // The output of echo cannot show that "one two" stayed a single argument; the record can, as
    // it takes one line there.
    EXPECT_EQ(ostv::testing::ReadFile(record), "/bin/echo\none two\nthree\n\n/bin/false\n\n");
    auto* standIn = dynamic_cast<StandInElevator*>(elevator);
    ASSERT_NE(standIn, nullptr);
    EXPECT_EQ(standIn->runs(), (std::vector<std::vector<std::string>>{
                                   {"/bin/echo", "one two", "three"}, {"/bin/false"}}));

    StandInElevator failing(Authorization::kGranted, true);
    EXPECT_FALSE(failing.Run("/bin/true", {}, false, &process));
    // The refused run is recorded all the same.
    EXPECT_EQ(failing.runs().size(), 1u);
}

TEST(ElevatorTest, RunsAsAdministratorFollowsTheUserAndTheSeams) {
    {
        ScopedEnv normal(kNormalUserVariable, nullptr);
        EXPECT_EQ(RunsAsAdministrator(), geteuid() == 0);
    }
    {
        ScopedEnv normal(kNormalUserVariable, "1");
        EXPECT_FALSE(RunsAsAdministrator());
        // The variable still says normal user, so a true answer shows that the override outranks
        // it.
        SetRunsAsAdministratorForTesting(1);
        EXPECT_TRUE(RunsAsAdministrator());
        SetRunsAsAdministratorForTesting(0);
        EXPECT_FALSE(RunsAsAdministrator());
        // The override is not tied to a scope; left in place it would decide the block below and
        // later tests.
        SetRunsAsAdministratorForTesting(-1);
    }
    {
        ScopedEnv normal(kNormalUserVariable, "0");
        EXPECT_EQ(RunsAsAdministrator(), geteuid() == 0);
    }
}

TEST(ElevatorTest, SystemElevatorOfRootStartsPlainly) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: a normal user would be asked by polkit";
    }
    SystemElevator system;
    EXPECT_EQ(system.Authorize(), Authorization::kGranted);
    ElevatedProcess process;
    ASSERT_TRUE(system.Run("/bin/false", {}, false, &process));
    EXPECT_EQ(WaitFor(process.pid), 1);
    // A missing program makes Run itself fail, rather than giving a child that ends with an error
    // code.
    EXPECT_FALSE(system.Run("/no/such/program", {}, false, &process));
}

}  // namespace
}  // namespace Platform::Elevator
