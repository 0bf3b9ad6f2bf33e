/*
 * Checks the handler table, exception titles, repeat filter, summary text, register copying and
 * reporter lookup by calling them directly in the test process. Full set-up runs in a death test's
 * child instead, because it installs an exception port and a server thread that cannot be taken
 * back here. The handler table and the settings are global, so HandlerTableTest empties the table
 * around its test and CompanionTest refills the settings before it reads them.
 */
#include "crash/core/core_reporter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "crash/victim_run_test_support.h"
#include "platform/thread_state/thread_state.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace Corvalen::Debug {
namespace {

namespace fs = std::filesystem;

// Handlers are plain function pointers and cannot capture, so they leave their trace in a global.
std::vector<int> g_ran;
void First(ErrorRecord*) {
    g_ran.push_back(1);
}
void Second(ErrorRecord*) {
    g_ran.push_back(2);
}
bool Never(ErrorRecord*) {
    return false;
}

class HandlerTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Emptied before as well as after, so that handlers left by another test cannot shift the
        // counts.
        ClearHandlersForTesting();
        g_ran.clear();
    }
    void TearDown() override { ClearHandlersForTesting(); }
};

TEST_F(HandlerTableTest, FifteenHandlersAtMostRunInTheirOrderWhenTheirFilterAgrees) {
    EXPECT_TRUE(AddHandler(First));
    EXPECT_TRUE(AddHandlerWithFilter(Second, Never));
    EXPECT_TRUE(AddHandler(Second));
    // A null record will do, since none of these handlers and filters looks at it. The second slot
    // is skipped by its filter, which leaves 1 and then 2.
    RunReportHandlers(nullptr);
    EXPECT_EQ(g_ran, (std::vector<int>{1, 2}));

    // Starts at 3, as a slot whose filter refuses still counts, and adds twelve more.
    for (int i = HandlerCount(); i < 15; ++i)
        EXPECT_TRUE(AddHandler(First)) << "addition " << i + 1;
    EXPECT_EQ(HandlerCount(), 15);
    EXPECT_FALSE(AddHandler(First)) << "the sixteenth";
    EXPECT_FALSE(AddHandlerWithFilter(First, AlwaysTrue));
    // Both refused additions must have undone their claim on the count.
    EXPECT_EQ(HandlerCount(), 15);
}

TEST(CoreReporterTest, ExceptionTitles) {
    struct Case {
        int32_t exception;
        const char* title;
    } const cases[] = {
        {1, "EXC_BAD_ACCESS (00000001)"},     {2, "EXC_BAD_INSTRUCTION (00000002)"},
        {3, "EXC_ARITHMETIC (00000003)"},     {9, "EXC_RPC_ALERT (00000009)"},
        {12, "UNKNOWN EXCEPTION (0000000c)"}, {0, "UNKNOWN EXCEPTION (00000000)"},
    };
    // The cases take both ends of the name table, 1 and 9, and values outside it, 0 and 12. The
    // number is printed in hexadecimal, so 12 ends in c.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exception);
        char title[128];
        FormatExceptionTitle(c.exception, title, sizeof title);
        EXPECT_STREQ(title, c.title);
    }
}

TEST(CoreReporterTest, FilterOfRepeatsAndSummaryText) {
    ErrorRecord record{};
    record.file = "a.c";
    record.line = 3;
    EXPECT_FALSE(RepeatFilter(&record));
    EXPECT_TRUE(RepeatFilter(&record));
    // The file pointer stays the same, so the new line alone makes the record count as new.
    record.line = 4;
    EXPECT_FALSE(RepeatFilter(&record));

    // Fills the settings without installing a port or adding handlers. The configuration is not
    // among its arguments, so it must come out empty.
    FillReporterSettings("Name", 7, 8);
    char summary[128];
    ASSERT_TRUE(SummaryText(summary, sizeof summary));
    EXPECT_STREQ(summary, "Project: 7\nBuild: 8\nProject Name: Name\n\n");
    EXPECT_EQ(GetReporterSettings().project, 7);
    EXPECT_STREQ(GetReporterSettings().configuration, "");
}

TEST(CoreReporterTest, RegistersOfAThreadThatLendsThem) {
    Platform::ThreadState::Registers registers{};
    // The two halves differ, so the check below shows which one a register entry keeps.
    registers.rax = 0x1122334455667788;
    registers.rsp = 0x7000;
    registers.rbp = 0x7100;
    registers.rip = 0xABCDEF0123;
    registers.gs = 0x2b;
    // Lends these values as the calling thread's stopped state, so that FillThreadRecord can be
    // tested without a second, held thread.
    ASSERT_TRUE(Platform::ThreadState::SetStoppedState(registers));
    ThreadRecord record{};
    const uint32_t self = Platform::ThreadState::CurrentThread();
    FillThreadRecord(&record, self);
    // Cleared ahead of the assertions, because a failing ASSERT returns from the test and would
    // leave the state set.
    Platform::ThreadState::ClearStoppedState();

    ASSERT_EQ(record.registerCount, 21u);
    const char* const names[] = {"rax", "rbx", "rcx", "rdx",    "rdi", "rsi", "rbp",
                                 "rsp", "r8",  "r9",  "r10",    "r11", "r12", "r13",
                                 "r14", "r15", "rip", "rflags", "cs",  "fs",  "gs"};
    for (uint32_t i = 0; i < 21; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_STREQ(record.registers[i].name, names[i]);
        EXPECT_EQ(record.registers[i].flags, kRegisterValid | kRegisterFourBytes);
    }
    EXPECT_EQ(record.registers[0].value, 0x55667788u) << "the low 32 bits";
    // Entry 16 is rip: 0xABCDEF0123 is cut to 0xCDEF0123 here, while instructionPointer below
    // keeps the whole value.
    EXPECT_EQ(record.registers[16].value, 0xCDEF0123u);
    EXPECT_EQ(record.registers[20].value, 0x2bu);
    EXPECT_EQ(record.stackPointer, 0x7000u);
    EXPECT_EQ(record.framePointer, 0x7100u);
    EXPECT_EQ(record.instructionPointer, 0xABCDEF0123u);
    EXPECT_EQ(record.threadPort, self);

    ThreadRecord running{};
    FillThreadRecord(&running, self);  // not stopped now: nothing to read
    EXPECT_EQ(running.registerCount, 0u);
    EXPECT_EQ(running.threadPort, self);
}

// A program's bundle beside the companion application that holds the error reporter.
class CompanionTest : public ::testing::Test {
protected:
    CompanionTest()
        : temp_("core_reporter_test"),
          bundle_(temp_ / "Setup.app"),
          reporter_(temp_ / "Ostravel.app/Contents/Resources/Error Reporter.app") {
        // Makes the temporary bundle the program's own, so that the base folder becomes temp_ and
        // the companion is looked for there.
        main_.emplace("OSTV_MAIN_BUNDLE", bundle_.c_str());
        fs::create_directories(bundle_ + "/Contents/MacOS");
        ostv::testing::MakeVictimBundle(reporter_, CRASH_REPORTER_STUB_PROGRAM,
                                        "com.ostravel.ErrorReporter");
    }
    void TearDown() override {
        // The variable must be gone before the texts are prepared again, or they would be taken
        // from this bundle once more.
        main_.reset();
        PrepareErrorTexts();  // forget this test's bundle
    }
    std::string Found() {
        // Repeats the whole lookup, so each call sees the permissions as they are at that moment.
        FillReporterSettings("Setup", 1, 2);
        return GetReporterSettings().reporterExecutable;
    }

    // Declared before the paths because they are built from it, and members are initialised in the
    // order of declaration.
    ostv::testing::TempFolder temp_;
    std::string bundle_;
    std::string reporter_;
    std::optional<ostv::testing::ScopedEnv> main_;
};

TEST_F(CompanionTest, TheReporterIsTakenOnlyWhereNobodyElseCouldHavePutIt) {
    const std::string executable = reporter_ + "/Contents/MacOS/crash-reporter-stub";
    EXPECT_EQ(Found(), executable);
    EXPECT_EQ(std::string(GetReporterSettings().baseFolder), temp_.path());

    struct Case {
        const char* name;
        std::string path;
        mode_t mode;
    } const cases[] = {
        {"companion bundle writable by its group", temp_ / "Ostravel.app", 0775},
        {"reporter's folder writable by all", reporter_ + "/Contents/MacOS", 0777},
        {"executable writable by all", executable, 0777},
        {"folder holding the bundles writable by all", temp_.path(), 0777},
    };
    // Loosens one place at a time. The last case is the root of the walk itself, the others lie
    // below it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat before;
        ASSERT_EQ(stat(c.path.c_str(), &before), 0);
        ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
        EXPECT_EQ(Found(), "");
        // The mask drops the file type bits of st_mode and keeps the permissions. Finding the
        // reporter again shows that the mode alone caused the refusal.
        ASSERT_EQ(chmod(c.path.c_str(), before.st_mode & 07777), 0);
        EXPECT_EQ(Found(), executable);
    }

    SCOPED_TRACE("reporter bundle reached through a link");
    const std::string moved = temp_ / "Elsewhere.app";
    fs::rename(reporter_, moved);
    // The target is the same intact bundle, so it is the link itself that gets refused.
    fs::create_directory_symlink(moved, reporter_);
    EXPECT_EQ(Found(), "");
}

TEST_F(CompanionTest, NoReporterWithoutTheCompanion) {
    fs::remove_all(temp_ / "Ostravel.app");
    EXPECT_EQ(Found(), "");
}

TEST(CoreReporterTest, FindsTheFirstBundleWithAnExecutable) {
    ostv::testing::TempFolder temp("core_reporter_test");
    // Has the folder for an executable but no executable in it, so the search must go on to the
    // next name.
    fs::create_directories(temp / "Empty.app/Contents/MacOS");
    ostv::testing::MakeVictimBundle(temp / "Full.app", CRASH_REPORTER_STUB_PROGRAM, "x.y");
    const char* const names[] = {"Missing.app", "Empty.app", "Full.app"};
    char found[1024];
    FindReporterExecutable(found, sizeof found, names, 3, temp.path().c_str());
    EXPECT_EQ(std::string(found), temp / "Full.app/Contents/MacOS/crash-reporter-stub");
    // With a count of 2 the search ends before "Full.app", and the earlier result must be
    // overwritten with "".
    FindReporterExecutable(found, sizeof found, names, 2, temp.path().c_str());
    EXPECT_STREQ(found, "");
}

TEST(CoreReporterDeathTest, SetUpForReleaseAddsTheDefaultHandlersEachTime) {
    // This style runs the test program anew for the child, so set-up and its thread start in a
    // fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit codes 10, 11 and 12 tell which group of checks failed.
    auto run = [] {
        ClearHandlersForTesting();
        SetupRelease("Name", 1234, 5);
        const ReporterSettings& settings = GetReporterSettings();
        if (settings.project != 1231 || settings.build != 5 ||
            std::string(settings.configuration) != "Release" ||
            std::string(settings.applicationName) != "Name")
            _exit(10);
        if (HandlerCount() != 3 || GetSummaryTextFunction() != &SummaryText)
            _exit(11);
        // A second set-up replaces the settings but adds to the table: 3 + 3 = 6 handlers.
        Corvalen::Debug::Setup("Again", "Debug", 3, 4);
        if (HandlerCount() != 6 || std::string(GetReporterSettings().configuration) != "Debug")
            _exit(12);
        _exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Corvalen::Debug
