/*
 * Exercises the run's log file from naming to rotation, using real files in temporary folders. The
 * naming tests install a fixed clock so the exact path can be predicted, and they read a log back
 * only after logging has been finished or shut down. The rotation tests build files with chosen
 * ages through Series, Join and MakeFiles, run RotateLogFiles, and compare the names left in the
 * folder with the lines a CaptureSink collected. Logger state is shared by the whole process, so
 * tests that loop over cases or make several runs finish or reset logging between them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
// libstdc++'s regex trips a false -Wmaybe-uninitialized in GCC 12 builds with sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <set>
#include <string>
#include <vector>

#include "bootstrapper/log/log.h"
#include "bootstrapper/log/log_test_support.h"

namespace ostv::log {
namespace {

using testing::CaptureSink;
using testing::LoggerTest;
using testing::ReadFile;
using testing::TempFolder;
using testing::WriteFile;

constexpr std::time_t kExampleTime = 1457168647;  // 2016-03-05 09:04:07 UTC
// In seconds, the unit of FixtureFile::age, so 15 * kDay lies just past the 14-day limit and 13 *
// kDay just inside it.
constexpr std::time_t kDay = 24 * 60 * 60;

// Matches LogFileClock, so it can be installed with SetLogFileClockForTesting; every name stamped
// through it carries 20160305T090407.
std::time_t ExampleClock() {
    return kExampleTime;
}

TEST(LogFileNameTest, StampIsInsertedBeforeTheLastDot) {
    struct Case {
        const char* path;
        const char* expected;
    };
    // The second path has no dot, so the stamp goes at the end. The third has dots in both the
    // folder and the stem, and only the one before "log" counts, which gives "a.b/c.d" + stamp +
    // ".log".
    const Case cases[] = {
        {"logs/ostravel-setup.log", "logs/ostravel-setup-20160305T090407.log"},
        {"logs/noextension", "logs/noextension-20160305T090407"},
        {"a.b/c.d.log", "a.b/c.d-20160305T090407.log"},
        {"ostravel-launcher.log", "ostravel-launcher-20160305T090407.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(MakeTimestampedLogPath(c.path, kExampleTime), c.expected);
    }
    // Single-digit fields are zero-padded.
    EXPECT_EQ(MakeTimestampedLogPath("x.log", 946702861), "x-20000101T050101.log");
}

TEST(LogFileNameTest, NamesByMode) {
    EXPECT_STREQ(RunLogFileName(false), "ostravel-setup.log");
    EXPECT_STREQ(RunLogFileName(true), "ostravel-launcher.log");
    // Rotation matches files by these prefixes, so they have to stay equal to the two file names
    // above without their extension; otherwise a mode's files would no longer be rotated.
    EXPECT_EQ(kRunLogBaseNames, (std::vector<std::string>{"ostravel-setup", "ostravel-launcher"}));
}

TEST_F(LoggerTest, RunWritesItsLogFileNamedAfterModeAndStartTime) {
    struct Case {
        bool launcher;
        const char* fixedName;  // with the example clock
        const char* pattern;    // with the real clock
    };
    const Case cases[] = {
        {false, "ostravel-setup-20160305T090407.log", R"(ostravel-setup-\d{8}T\d{6}\.log)"},
        {true, "ostravel-launcher-20160305T090407.log", R"(ostravel-launcher-\d{8}T\d{6}\.log)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixedName);
        {
            TempFolder folder;
            SetLogFileClockForTesting(ExampleClock);
            // The folder is passed with a trailing slash here and without one in the second block.
            // The path answered must still equal folder.File(), so no doubled slash may appear in
            // it.
            const std::string path = AddFileLog(folder.path() + "/", RunLogFileName(c.launcher));
            EXPECT_EQ(path, folder.File(c.fixedName));
            EXPECT_TRUE(IsLoggingInitialised());
            OSTV_LOG(MainSource(), LEVEL_INFO) << "Entering main loop.";
            FinishLogging();
            EXPECT_EQ(folder.Names(), std::vector<std::string>{c.fixedName});
            const std::string text = ReadFile(path);
            // regex_match covers the whole text, so the file must hold exactly this one line:
            // level letter, time with microseconds, source, thread and message, with no
            // "(file:line)" part at the end.
            EXPECT_TRUE(std::regex_match(
                text,
                std::regex(
                    R"(I \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[Main\] \{0x[0-9a-f]+\} Entering main loop\.\n)")))
                << text;
        }
        {
            TempFolder folder;
            SetLogFileClockForTesting(nullptr);
            // The real clock may tick while the file is being created, so its stamp can only be
            // pinned to the range between these two readings.
            const std::time_t before = std::time(nullptr);
            AddFileLog(folder.path(), RunLogFileName(c.launcher));
            const std::time_t after = std::time(nullptr);
            ShutdownLogging();
            const std::vector<std::string> names = folder.Names();
            ASSERT_EQ(names.size(), 1u);
            EXPECT_TRUE(std::regex_match(names[0], std::regex(c.pattern))) << names[0];
            // The stamp is the UTC start time.
            std::set<std::string> allowed;
            // Builds the name for each second from before to after, usually one or two names; the
            // file must carry one of them. This also shows that the stamp uses UTC, as
            // MakeTimestampedLogPath does.
            for (std::time_t t = before; t <= after; ++t) {
                allowed.insert(MakeTimestampedLogPath(RunLogFileName(c.launcher), t));
            }
            EXPECT_TRUE(allowed.count(names[0])) << names[0];
        }
    }
}

TEST_F(LoggerTest, TwoRunsInTheSameSecondGetTwoFilesNeitherTruncated) {
    TempFolder folder;
    // With the clock standing still, all three runs ask for the same stamped name, which forces
    // the "-1" and "-2" suffixes.
    SetLogFileClockForTesting(ExampleClock);
    const std::string first = AddFileLog(folder.path(), "ostravel-setup.log");
    OSTV_LOG(MainSource(), LEVEL_INFO) << "first run";
    FinishLogging();
    const std::string second = AddFileLog(folder.path(), "ostravel-setup.log");
    OSTV_LOG(MainSource(), LEVEL_INFO) << "second run";
    FinishLogging();
    // This run logs nothing, yet its file counts among the three at the end: the file is created
    // when it is opened, not at the first record.
    const std::string third = AddFileLog(folder.path(), "ostravel-setup.log");
    FinishLogging();

    EXPECT_EQ(first, folder.File("ostravel-setup-20160305T090407.log"));
    EXPECT_EQ(second, folder.File("ostravel-setup-20160305T090407-1.log"));
    EXPECT_EQ(third, folder.File("ostravel-setup-20160305T090407-2.log"));
    // The "} " before the message closes the thread part of the line, so the match begins exactly
    // where the message does.
    EXPECT_TRUE(ReadFile(first).ends_with("} first run\n")) << ReadFile(first);
    EXPECT_TRUE(ReadFile(second).ends_with("} second run\n")) << ReadFile(second);
    EXPECT_EQ(ReadFile(first).find("second run"), std::string::npos);
    EXPECT_EQ(folder.Names().size(), 3u);
}

TEST_F(LoggerTest, ExistingFileUnderTheNameIsNeverOpened) {
    TempFolder folder;
    SetLogFileClockForTesting(ExampleClock);
    const std::string taken = folder.File("ostravel-launcher-20160305T090407.log");
    // The taken name is a file the logger did not create itself. Its content must be unchanged
    // afterwards, which rules out both truncating it and appending to it.
    WriteFile(taken, "another run's log\n");
    const std::string path = AddFileLog(folder.path(), "ostravel-launcher.log");
    OSTV_LOG(MainSource(), LEVEL_INFO) << "mine";
    FinishLogging();
    EXPECT_EQ(path, folder.File("ostravel-launcher-20160305T090407-1.log"));
    EXPECT_EQ(ReadFile(taken), "another run's log\n");
}

TEST_F(LoggerTest, LinesLoggedBeforeTheFileOpensAreWrittenFirst) {
    TempFolder folder;
    // Logged while no file is open and logging is not initialised, so the registry keeps both
    // lines until AddFileLog supplies a sink.
    OSTV_LOG(MainSource(), LEVEL_ERROR) << "Invalid value for option --error: abc";
    OSTV_LOG(MainSource(), LEVEL_INFO) << "Failed to parse settings";
    const std::string path = AddFileLog(folder.path(), "ostravel-setup.log");
    OSTV_LOG(MainSource(), LEVEL_INFO) << "after the file opened";
    FinishLogging();
    const std::string text = ReadFile(path);
    const size_t first = text.find("Invalid value for option --error: abc");
    const size_t second = text.find("Failed to parse settings");
    const size_t third = text.find("after the file opened");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    ASSERT_NE(third, std::string::npos) << text;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);

    // Once logging is initialised, a line that finds no sink is dropped, not kept for the next
    // file.
    TempFolder other;
    // AddFileLog sets this flag and registers a sink in one call; setting it by hand gives the
    // state needed here, initialised but with no sink.
    MarkLoggingInitialised();
    OSTV_LOG(MainSource(), LEVEL_INFO) << "into nothing";
    const std::string next = AddFileLog(other.path(), "ostravel-setup.log");
    FinishLogging();
    EXPECT_EQ(ReadFile(next).find("into nothing"), std::string::npos);
}

// Uses plain TEST without the LoggerTest fixture, so it resets the logging state itself, before
// and after.
TEST(EarlyLogTest, KeptEntriesAreBounded) {
    testing::ResetLogging();
    for (size_t i = 0; i < kEarlyEntryLimit + 10; ++i)
        OSTV_LOG(MainSource(), LEVEL_DEBUG) << "early " << i;
    auto* sink = new CaptureSink();
    AddSinkWithEarlyEntries(sink);
    const std::vector<std::string> lines = sink->Lines();
    // Ten more entries are logged than the limit allows. The first and last lines kept are numbers
    // 0 and limit - 1, so when the store is full it is the newest entries that are dropped, not
    // the oldest.
    ASSERT_EQ(lines.size(), kEarlyEntryLimit);
    EXPECT_NE(lines.front().find("early 0"), std::string::npos);
    EXPECT_NE(lines.back().find("early " + std::to_string(kEarlyEntryLimit - 1)),
              std::string::npos);
    testing::ResetLogging();
}

TEST_F(LoggerTest, NewLogFileHasMode0644) {
    TempFolder folder;
    // With no creation mask at all the file still gets 0644: the mode comes from the code, not
    // from whatever mask the program inherits.
    const mode_t previous = ::umask(0);
    // The mask belongs to the whole process, so it is put back as soon as the file has been
    // created.
    const std::string path = AddFileLog(folder.path(), "ostravel-setup.log");
    ::umask(previous);
    ShutdownLogging();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // 07777 strips the file type bits but keeps setuid, setgid and sticky, so the check also fails
    // if one of those is set.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(LoggerTest, LogFileThatCannotBeCreatedLeavesTheRunWithoutLog) {
    TempFolder folder;
    // The parent folder is not created on demand; the empty folder at the end of the test confirms
    // it.
    const std::string path = AddFileLog(folder.File("missing"), "ostravel-setup.log");
    EXPECT_EQ(path, "");
    // The flag is set even though no file was opened. Without it, later lines would be kept as
    // early entries instead of being dropped.
    EXPECT_TRUE(IsLoggingInitialised());
    OSTV_LOG(MainSource(), LEVEL_INFO) << "nowhere";  // dropped without harm
    FinishLogging();
    EXPECT_TRUE(folder.Names().empty());
}

TEST_F(LoggerTest, AFolderWithoutALogFileIsReportedOnceOnStandardError) {
    TempFolder folder;
    WriteFile(folder.File("plain-file"), "x");
    struct Case {
        const char* name;
        std::string logFolder;
        bool created;
    };
    const Case cases[] = {
        {"missing folder", folder.File("missing"), false},
        {"a file where the folder belongs", folder.File("plain-file"), false},
        {"a folder that can be written", folder.path(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case must start uninitialised and without the sink or flag left by the case before.
        testing::ResetLogging();
        ::testing::internal::CaptureStderr();
        const std::string path = AddFileLog(c.logFolder, "ostravel-setup.log");
        for (int i = 0; i < 3; ++i)
            OSTV_LOG(MainSource(), LEVEL_ERROR) << "record " << i;
        FinishLogging();
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(path.empty(), !c.created);
        if (c.created) {
            EXPECT_EQ(said, "");
            continue;
        }
        // Three records were logged after the failure but only one line may appear, so the report
        // comes from opening the file and not from each record that finds no sink.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_NE(said.find(c.logFolder), std::string::npos) << said;
        EXPECT_NE(said.find("no log"), std::string::npos) << said;
    }
}

// ---- Rotation ---------------------------------------------------------------------------

struct FixtureFile {
    std::string name;
    std::time_t age;  // seconds before now
};

void SetAge(const std::string& path, std::time_t age) {
    // The age is counted back from the real clock, not from the example clock. Both access and
    // modification time are set; rotation looks at the modification time.
    const std::time_t when = std::time(nullptr) - age;
    const timespec times[2] = {{when, 0}, {when, 0}};
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on and
    // is marked as failed.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void MakeFiles(const TempFolder& folder, const std::vector<FixtureFile>& files) {
    for (const FixtureFile& file : files) {
        // The age has to be set after writing, because writing moves the modification time to now.
        WriteFile(folder.File(file.name), "x\n");
        SetAge(folder.File(file.name), file.age);
    }
}

// `count` files "<prefix><i><suffix>", the i-th `i` minutes older than the first.
std::vector<FixtureFile> Series(const std::string& prefix, int count, const std::string& suffix,
                                std::time_t firstAge = 60) {
    std::vector<FixtureFile> files;
    for (int i = 0; i < count; ++i) {
        // Numbering from 100 keeps the names equally long, so they sort in number order. The first
        // file is the newest: with the default firstAge, number 100 is 60 seconds old and number
        // 115 is 960.
        files.push_back({prefix + std::to_string(100 + i) + suffix, firstAge + i * 60});
    }
    return files;
}

std::vector<std::string> NamesOf(const std::vector<FixtureFile>& files) {
    std::vector<std::string> names;
    for (const FixtureFile& file : files)
        names.push_back(file.name);
    return names;
}

// The first list is taken by value, so the caller's list stays as it was and can be used in
// several cases.
std::vector<FixtureFile> Join(std::vector<FixtureFile> a, const std::vector<FixtureFile>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(LoggerTest, RotationRemovesExpiredAndSurplusFiles) {
    const std::vector<std::string> runBases = kRunLogBaseNames;
    const auto recent20 = Series("ostravel-setup-", 20, ".LOG");
    const auto recent15 = Series("ostravel-setup-", 15, ".log");
    const auto launcher15 = Series("ostravel-launcher-", 15, ".log");
    const auto expired5 = Series("ostravel-setup-old-", 5, ".log", 20 * kDay);
    // 14 newer files and two of the same age that are the oldest: the boundary falls between.
    std::vector<FixtureFile> tie = Series("ostravel-setup-", 14, ".log");
    // With the 14 newer files this makes 16, one too many. Both candidates have the same age, so
    // the name decides: "tie-a" sorts before "tie-b" and is removed.
    tie.push_back({"ostravel-setup-tie-b.log", 2 * kDay});
    tie.push_back({"ostravel-setup-tie-a.log", 2 * kDay});
    // Under the first matching base name "ostravel", 10 + 6 = 16 files: one goes.
    const auto firstBase =
        Join(Series("ostravel-setup-", 10, ".log"), Series("ostravel-other-", 6, ".log", 3 * kDay));

    struct Case {
        const char* name;
        std::vector<FixtureFile> files;
        std::vector<std::string> bases;
        std::vector<std::string> removed;
    };
    // For the 20 recent files, numbers 100 to 114 are the newest 15 and 115 to 119 go. In the last
    // case all 16 files count under "ostravel", and the oldest, ostravel-other-105.log, goes;
    // counted separately, the groups of 10 and 6 would both stay.
    const std::vector<Case> cases = {
        {"older than 14 days goes, younger stays",
         {{"ostravel-setup-A.log", 15 * kDay}, {"ostravel-setup-B.log", 13 * kDay}},
         runBases,
         {"ostravel-setup-A.log"}},
        {"20 recent upper-case .LOG lose the 5 oldest", recent20, runBases,
         NamesOf({recent20.begin() + 15, recent20.end()})},
        {"15 recent stay", recent15, runBases, {}},
        {"each base name keeps its own 15", Join(recent15, launcher15), runBases, {}},
        {"expired files do not count towards the 15", Join(recent15, expired5), runBases,
         NamesOf(expired5)},
        {"tie at the boundary: the name that sorts first goes",
         tie,
         runBases,
         {"ostravel-setup-tie-a.log"}},
        {"other names and extensions are never touched",
         {{"other-app.log", 30 * kDay},
          {"ostravel-setup.txt", 30 * kDay},
          {"ostravel-setup-old.log.bak", 30 * kDay},
          {"OSTRAVEL-SETUP-upper.log", 30 * kDay}},
         runBases,
         {"OSTRAVEL-SETUP-upper.log"}},
        {"a name counts under the first base name it starts with",
         firstBase,
         {"ostravel", "ostravel-setup"},
         {"ostravel-other-105.log"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        MakeFiles(folder, c.files);
        auto* sink = new CaptureSink;
        AddSink(sink);
        RotateLogFiles(folder.path(), c.bases);

        std::set<std::string> expected;
        for (const FixtureFile& file : c.files)
            expected.insert(file.name);
        std::set<std::string> logged;
        // One list drives both expectations: each removed name leaves the set of surviving files
        // and adds one log message, which carries the bare file name without the folder.
        for (const std::string& name : c.removed) {
            expected.erase(name);
            logged.insert("Removing old/extra log file: " + name);
        }
        const std::vector<std::string> names = folder.Names();
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
        std::set<std::string> messages;
        for (const Entry& entry : sink->Entries()) {
            EXPECT_EQ(entry.level, LEVEL_DEBUG);
            EXPECT_EQ(entry.source, "Main");
            messages.insert(entry.message);
        }
        // Compared as sets because the order of deletions is not the subject here; the next test
        // covers it. An unexpected message fails the check just as a missing one does.
        EXPECT_EQ(messages, logged);
        testing::ResetLogging();
    }
}

TEST_F(LoggerTest, RotationLogsExpiredFilesBeforeSurplusOnes) {
    TempFolder folder;
    MakeFiles(folder, Join(Series("ostravel-setup-", 16, ".log"),
                           {{"ostravel-launcher-old.log", 15 * kDay}}));
    auto* sink = new CaptureSink;
    AddSink(sink);
    RotateLogFiles(folder.path(), kRunLogBaseNames);
    const std::vector<Entry> entries = sink->Entries();
    // The launcher file is 15 days old and the 16 setup files are one over the limit, so two go.
    // The expired file comes first although its base name is second in the list, so expiry is
    // handled for all base names before surplus files are.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "Removing old/extra log file: ostravel-launcher-old.log");
    EXPECT_EQ(entries[1].message, "Removing old/extra log file: ostravel-setup-115.log");
}

TEST_F(LoggerTest, RotationSurvivesUnreadableFolderAndFailedDeletions) {
    RotateLogFiles("/nonexistent/ostv-log-folder", kRunLogBaseNames);  // nothing happens

    TempFolder folder;
    // An expired "log" that is a folder cannot be deleted as a file; the next name still goes.
    ASSERT_EQ(::mkdir(folder.File("ostravel-setup-dir.log").c_str(), 0755), 0);
    // Past the age limit, the folder is picked for deletion like an expired file, and the attempt
    // fails. The expired file beside it must still go.
    SetAge(folder.File("ostravel-setup-dir.log"), 20 * kDay);
    MakeFiles(folder, {{"ostravel-setup-old.log", 20 * kDay}});
    RotateLogFiles(folder.path(), kRunLogBaseNames);
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"ostravel-setup-dir.log"});
}

TEST_F(LoggerTest, ThisRunsFileCountsAsNewestDuringRotation) {
    TempFolder folder;
    const auto older = Series("ostravel-setup-", 15, ".log");
    MakeFiles(folder, older);
    // The new file joins 15 that are at least a minute old, making 16. Opening it before rotation
    // is what makes it count, so ostravel-setup-114.log, the oldest, is removed.
    const std::string mine = AddFileLog(folder.path(), RunLogFileName(false));
    RotateLogFiles(folder.path(), kRunLogBaseNames);
    OSTV_LOG(MainSource(), LEVEL_INFO) << "after rotation";
    FinishLogging();

    std::set<std::string> expected;
    // Stops one short of the end because Series puts the oldest file last, and that is the one
    // rotation removes.
    for (size_t i = 0; i + 1 < older.size(); ++i)
        expected.insert(older[i].name);
    // Cuts the folder and the slash after it, since Names() answers bare file names.
    expected.insert(mine.substr(folder.path().size() + 1));
    const std::vector<std::string> names = folder.Names();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    const std::string text = ReadFile(mine);
    EXPECT_NE(text.find("[Main] {0x"), std::string::npos);
    // The deletion is recorded in this run's own file, which works only because the file was
    // opened before rotation started.
    EXPECT_NE(text.find("} Removing old/extra log file: ostravel-setup-114.log\n"),
              std::string::npos);
    EXPECT_TRUE(text.ends_with("} after rotation\n"));
}

}  // namespace
}  // namespace ostv::log
