/*
 * Checks the error record in two ways: the formatting functions on records built here, and the
 * claim and processing functions on the process's one record. Processing a record ends the
 * process, so tests that reach it run in a death test's child and are judged by exit code. A step
 * that should not be reached, or a check that fails, ends the child with a code of its own, which
 * tells where it went wrong. Tests that claim the record in the main process must release it,
 * since a claim left behind would make a later one fail.
 */
#include "crash/core/error_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "crash/core/core_reporter.h"

namespace Corvalen::Debug {
namespace {

// A record of one's own with its text area, for the formatting functions.
struct OwnRecord {
    OwnRecord(uint32_t type, const char* file, int32_t line, const char* expression) {
        // Zeroed text makes each string in it empty, so a test sets just the texts it is about.
        std::memset(&text, 0, sizeof text);
        record = {file, line, type, 0, expression, nullptr, &text};
    }
    ErrorText text;
    ErrorRecord record;
};

TEST(ErrorRecordTest, TypeNamesTitlesAndErrorLines) {
    EXPECT_STREQ(ErrorTypeName(kFatalException), "Fatal Exception");
    EXPECT_STREQ(ErrorTypeName(kAssertionFailure), "Assertion Failure");
    EXPECT_STREQ(ErrorTypeName(5), "Unknown Error");

    // 200 characters are more than the 128-byte error line can hold, so the last case must end at
    // 127 characters and the terminator.
    const std::string longFile(200, 'f');
    struct Case {
        const char* name;
        uint32_t type;
        const char* file;
        int32_t line;
        const char* title;  // null: the default title
        const char* errorLine;
    } const cases[] = {
        {"assertion with a line", kAssertionFailure, "a.c", 12, nullptr,
         "a.c(12) : error 322371586: ERROR #2 (0x13370002) Assertion Failure"},
        {"line 0 has no line part", 5, "a.c", 0, nullptr,
         "a.c : error 5: ERROR #5 (0x00000005) Unknown Error"},
        {"line -1 has no line part", kFatalException, "short exception", -1, nullptr,
         "short exception : error 322371585: ERROR #1 (0x13370001) Fatal Exception"},
        {"no file", 7, nullptr, 3, "given", "(3) : error 7: given"},
        {"cut at 127 characters", 7, longFile.c_str(), 3, "t", nullptr},
    };
    // The error line prints the type in decimal and the default title prints it in hexadecimal:
    // 0x13370002 is 322371586, and its low 16 bits give the "#2".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A std::string must not be built from null, so the missing file is passed on separately
        // as null.
        const std::string file = c.file != nullptr ? c.file : "";
        OwnRecord own(c.type, c.file != nullptr ? file.c_str() : nullptr, c.line, "e");
        if (c.title != nullptr)
            std::strcpy(own.text.title, c.title);
        else
            FormatDefaultTitle(&own.record);
        // The title must be in place first, because the error line ends with it.
        FormatErrorLine(&own.record);
        if (c.errorLine != nullptr)
            EXPECT_STREQ(own.text.errorLine, c.errorLine);
        else
            EXPECT_EQ(std::strlen(own.text.errorLine), 127u);
    }
}

TEST(ErrorRecordTest, CriticalTextOfAnAssertionAndOfAFatalException) {
    OwnRecord assertion(kAssertionFailure, "a.c", 12, "x == y");
    std::strcpy(assertion.text.title, "T");
    std::strcpy(assertion.text.programPath, "/Apps/Setup.app");
    FormatCriticalText(&assertion.record);
    EXPECT_STREQ(assertion.text.criticalText,
                 "This application has encountered a critical error:\n\nT\n"
                 "Program:\t/Apps/Setup.app\n"
                 "File:\ta.c\nLine:\t12\n"
                 "Expression:\tx == y\n");

    // A fatal exception shows its file as "Exception:" and has no line number; the thread line
    // comes from the thread record.
    OwnRecord fatal(kFatalException, "short exception", -1, "EXC_BAD_ACCESS (00000001)");
    ThreadRecord thread{};
    thread.threadPort = 0x1234;
    fatal.record.threadRecord = &thread;
    std::strcpy(fatal.text.title, "T");
    FormatCriticalText(&fatal.record);
    EXPECT_STREQ(fatal.text.criticalText,
                 "This application has encountered a critical error:\n\nT\n"
                 "Program:\t\n"
                 "Exception:\tshort exception\n"
                 "\nEXC_BAD_ACCESS (00000001)\n\n"
                 "Crashed Thread:\t0x00001234\n");

    // With type 9, null strings and no thread record, the exception layout is used with empty
    // values.
    OwnRecord bare(9, nullptr, 0, nullptr);
    FormatCriticalText(&bare.record);
    EXPECT_STREQ(bare.text.criticalText,
                 "This application has encountered a critical error:\n\n\n"
                 "Program:\t\nException:\t\n\n\n\n");
}

TEST(ErrorRecordTest, OneClaimAtATime) {
    ErrorRecord* record = AcquireErrorRecord(kFatalException);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(IsErrorRecordClaimed());
    EXPECT_EQ(record->line, -1);
    EXPECT_EQ(record->exitCode, 1);
    EXPECT_NE(record->text, nullptr);
    EXPECT_EQ(AcquireErrorRecord(5), nullptr);
    ReleaseErrorRecord(nullptr);  // not the record: the claim stays
    EXPECT_TRUE(IsErrorRecordClaimed());
    ReleaseErrorRecord(record);
    EXPECT_FALSE(IsErrorRecordClaimed());
    // A new claim starts cleared: line -1 and exit code 1 of the fatal exception must not remain.
    record = AcquireErrorRecord(5);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->line, 0);
    EXPECT_EQ(record->exitCode, 0);
    ReleaseErrorRecord(record);
}

// Each of these ends its own process: a processed record ends it with the record's exit code.
class ErrorRecordDeathTest : public ::testing::Test {
protected:
    // The threadsafe style runs the test binary anew for the child instead of going on from a
    // plain fork, which matters as these tests use threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ErrorRecordDeathTest, ReportErrorWaitsForAClaimAnotherThreadHolds) {
    auto run = [] {
        ErrorRecord* held = nullptr;
        std::thread holder([&] {
            held = AcquireErrorRecord(5);
            held->file = "held.c";
        });
        holder.join();
        std::thread waiter([] { ReportError(5, "mine.c", 1, "e", 9); });
        // Without this the check below could run before the waiter had reached its wait, and would
        // prove nothing.
        internal::AwaitClaimWaiter();
        // Waiting, not taking over: the held record is as its holder left it.
        if (std::strcmp(held->file, "held.c") != 0)
            _exit(20);
        // The claim was taken by another thread; giving it up depends on the record passed, and
        // lets the waiter go on to exit code 9.
        ReleaseErrorRecord(held);
        waiter.join();
        _exit(21);  // not reached: the waiter's report ends the process
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(9), "");
}

TEST_F(ErrorRecordDeathTest, ReportErrorRefusesAClaimItsOwnThreadHolds) {
    auto run = [] {
        ErrorRecord* held = AcquireErrorRecord(5);
        held->file = "held.c";
        held->exitCode = 3;
        if (ReportError(5, "mine.c", 1, "e", 9))
            _exit(20);
        if (std::strcmp(held->file, "held.c") != 0)
            _exit(21);
        // The refused report must leave the held record usable: it still ends the process with its
        // own code, 3.
        ProcessErrorRecord(held);
        _exit(22);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(3), "");
}

// A handler that processes a record again: the second processing returns at once.
void ProcessAgain(ErrorRecord* record) {
    // Code 30 is reached when the nested call returns false. Had it returned true, the outer
    // processing would end with the record's code 4.
    if (!ProcessErrorRecord(record))
        _exit(30);
}

TEST_F(ErrorRecordDeathTest, OnlyTheFirstRecordIsProcessed) {
    auto run = [] {
        AddHandler(ProcessAgain);
        ErrorRecord* record = AcquireErrorRecord(5);
        record->exitCode = 4;
        ProcessErrorRecord(record);
        _exit(20);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(30), "");
}

TEST(ErrorRecordTest, TimestampsAndReportCounting) {
    char stamp[64];
    FormatLocalTimestamp(stamp, sizeof stamp);
    // The format gives 10 characters of date, a space and 8 of time, 19 in all.
    EXPECT_EQ(std::strlen(stamp), 19u) << stamp;
    EXPECT_EQ(stamp[4], '-');
    EXPECT_EQ(stamp[10], ' ');
    EXPECT_EQ(stamp[13], '.');

    EXPECT_FALSE(IsReportActive());
    // Two entries need two leaves: the report stays active until the count is back at 0.
    EnterReport();
    EnterReport();
    EXPECT_TRUE(IsReportActive());
    LeaveReport();
    EXPECT_TRUE(IsReportActive());
    LeaveReport();
    EXPECT_FALSE(IsReportActive());
    // CountReport raises the count itself and returns the new value, hence the LeaveReport after
    // it.
    EXPECT_EQ(CountReport(), 1);
    LeaveReport();
}

}  // namespace
}  // namespace Corvalen::Debug
