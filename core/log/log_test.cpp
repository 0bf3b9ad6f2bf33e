// The log's files: banner, day header, time stamps, slots and their time limits, links, modes
// and folders that cannot be made.
#include "core/log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/log/log_test_support.h"
#include "core/module/module_registry.h"

namespace Corvalen::Log::Testing {
namespace {

// The name has a folder part, so the first write also has to make the folder "Logs".
constexpr const char kRepairLog[] = "Logs/repair-on-demand.log";

TEST_F(LogTest, FirstFileStartsWithTheBannerAndEachWriteWithItsTimeStamp) {
    Write(0, kRepairLog, "first line\n");
    // One second lies far inside both time limits, so the second write finds the file still open
    // and adds just its stamp and text.
    Advance(1000);
    Write(0, kRepairLog, "second line\n");

    EXPECT_EQ(ReadFile(Path(kRepairLog)),
              kStartBanner + "09:04:07.2500 first line\n09:04:08.2500 second line\n");
    // Both writes went to one file that is still open.
    EXPECT_TRUE(IsFileOpenForTesting(kRepairLog));
    EXPECT_EQ(GetOpenFileCountForTesting(), 1);
}

TEST_F(LogTest, IdleFileIsClosedAndReopenedWithoutSecondBannerOrHeader) {
    Write(0, kRepairLog, "before\n");
    // 21000 ms without a write is more than channel 0's idle limit of 15000 ms. The pass is called
    // directly here, so the result does not hang on the timing of the housekeeping thread.
    Advance(21000);
    CloseIdleFiles();
    EXPECT_FALSE(IsFileOpenForTesting(kRepairLog));

    Write(0, kRepairLog, "after\n");
    EXPECT_TRUE(IsFileOpenForTesting(kRepairLog));
    // The reopened file still has its old content and so does not count as new: neither banner nor
    // header is added. The stamp is 21 seconds after the first, 09:04:28.
    EXPECT_EQ(ReadFile(Path(kRepairLog)),
              kStartBanner + "09:04:07.2500 before\n09:04:28.2500 after\n");
}

// The housekeeping thread's own pass, observed through its hook with a bounded wait.
TEST_F(LogTest, HousekeepingThreadClosesTheIdleFile) {
    // The test and the housekeeping thread share this record. The count changes only under the
    // mutex, so the waiting test cannot miss a pass between its check and its sleep.
    struct Passes {
        std::mutex lock;
        std::condition_variable changed;
        int count = 0;
    } passes;
    SetHousekeepingObserverForTesting(
        [](void* user) {
            auto* p = static_cast<Passes*>(user);
            std::lock_guard<std::mutex> hold(p->lock);
            ++p->count;
            p->changed.notify_all();
        },
        &passes);

    Write(0, kRepairLog, "before\n");
    ASSERT_TRUE(IsFileOpenForTesting(kRepairLog));
    Advance(21000);
    {
        std::unique_lock<std::mutex> hold(passes.lock);
        // The wait runs on real time, as the fake clocks only move through Advance. The predicate
        // guards against wakeups without a pass, and the ten seconds turn a thread that never runs
        // into a failure instead of a hang.
        ASSERT_TRUE(passes.changed.wait_for(hold, std::chrono::seconds(10),
                                            [&] { return passes.count > 0; }));
    }
    EXPECT_FALSE(IsFileOpenForTesting(kRepairLog));
    Write(0, kRepairLog, "after\n");
    EXPECT_EQ(ReadFile(Path(kRepairLog)),
              kStartBanner + "09:04:07.2500 before\n09:04:28.2500 after\n");
}

TEST_F(LogTest, FileDeletedWhileClosedComesBackWithTheDayHeader) {
    Write(0, kRepairLog, "before\n");
    Advance(21000);
    // The file has to be closed before it is deleted: an open descriptor would go on writing to
    // the removed file, and no new one would be made.
    CloseIdleFiles();
    ASSERT_EQ(unlink(Path(kRepairLog).c_str()), 0);
    // A whole day leaves the time of day at 09:04:28, so only the header's date shows the change.
    // The file is new again, but its slot has already given out the banner, so the day header
    // takes its place.
    Advance(24u * 3600 * 1000);  // the next day
    Write(0, kRepairLog, "after\n");
    EXPECT_EQ(ReadFile(Path(kRepairLog)), DayHeader("2016-03-05") + "09:04:28.2500 after\n");
}

// A file closes only when a limit is exceeded, not when it is reached. Three gaps of 10000 ms plus
// 1 give 30001 ms open, which is over 30000, although the file was idle for just 1 ms. With 9999
// as the last gap the sum is exactly 30000 and the file stays open.
TEST_F(LogTest, TimeLimitsOfTheChannelsCloseFiles) {
    struct Case {
        const char* label;
        int32_t channel;
        std::vector<uint32_t> writesAfter;  // ms between writes after the first
        uint32_t waitMs;                    // then this long without a write
        bool closed;
    } const cases[] = {
        {"idle exactly 15000 ms stays open", 0, {}, 15000, false},
        {"idle 15001 ms closes", 0, {}, 15001, true},
        {"open 30001 ms closes despite writes", 0, {10000, 10000, 10000}, 1, true},
        {"open 30000 ms stays open", 0, {10000, 10000, 9999}, 1, false},
        {"channel 1 stays open 1 ms", 1, {}, 1, false},
        {"channel 1 closes after 2 ms", 1, {}, 2, true},
        {"channel 2 closes after 2 ms", 2, {}, 2, true},
        {"channel 5 follows channel 0", 5, {}, 15001, true},
        {"channel 5 follows channel 0 (open)", 5, {}, 15000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ResetForTesting();
        Write(c.channel, "limits.log", "x\n");
        // Each write restarts the idle time but not the open time, which lets the rows test the
        // two limits apart from each other.
        for (uint32_t ms : c.writesAfter) {
            Advance(ms);
            Write(c.channel, "limits.log", "x\n");
        }
        Advance(c.waitMs);
        CloseIdleFiles();
        EXPECT_EQ(IsFileOpenForTesting("limits.log"), !c.closed);
    }
}

// Every slot is filled with a file 10 ms younger than the one before. Name 0 is written again at
// 160 ms, which leaves name 1, last written at 10 ms, as the oldest. The newcomer arrives at 170
// ms, hence its stamp 07.4200.
TEST_F(LogTest, SeventeenthNameTakesTheLeastRecentlyWrittenSlot) {
    std::vector<std::string> names;
    for (int i = 0; i < kSlotCount + 1; ++i)
        names.push_back("many/file-" + std::to_string(i) + ".log");
    for (int i = 0; i < kSlotCount; ++i) {
        Write(0, names[i].c_str(), "line\n");
        Advance(10);
    }
    // Write the first again so that the second becomes the least recently written.
    Write(0, names[0].c_str(), "again\n");
    Advance(10);
    ASSERT_EQ(GetOpenFileCountForTesting(), kSlotCount);

    Write(0, names[kSlotCount].c_str(), "newcomer\n");
    // The count stays at the maximum because the newcomer takes the place of an open file.
    EXPECT_EQ(GetOpenFileCountForTesting(), kSlotCount);
    EXPECT_FALSE(IsFileOpenForTesting(names[1].c_str()));
    EXPECT_TRUE(IsFileOpenForTesting(names[0].c_str()));
    EXPECT_TRUE(IsFileOpenForTesting(names[kSlotCount].c_str()));
    // The banner goes once into each slot's first file: the reused slot gives its next new file
    // the day header instead.
    EXPECT_EQ(ReadFile(Path(names[kSlotCount])),
              DayHeader("2016-03-04") + "09:04:07.4200 newcomer\n");
    EXPECT_EQ(ReadFile(Path(names[1])), kStartBanner + "09:04:07.2600 line\n");
}

TEST_F(LogTest, ClosedSlotIsTakenBeforeAnOpenOne) {
    // Fifteen files on channel 0 and one on channel 1, whose file closes after 1 ms.
    std::vector<std::string> names;
    for (int i = 0; i < kSlotCount + 1; ++i)
        names.push_back("slot-" + std::to_string(i) + ".log");
    for (int i = 0; i < kSlotCount; ++i) {
        // The eighth file goes to channel 1, whose limit is 1 ms. When the loop ends it has been
        // idle for 90 ms, while the files of channel 0 are far below their 15000 ms.
        Write(i == 7 ? 1 : 0, names[i].c_str(), "line\n");
        Advance(10);
    }
    CloseIdleFiles();
    ASSERT_FALSE(IsFileOpenForTesting(names[7].c_str()));
    ASSERT_EQ(GetOpenFileCountForTesting(), kSlotCount - 1);

    Write(0, names[kSlotCount].c_str(), "newcomer\n");
    // The count rises from one below the maximum to the maximum, which proves that the closed slot
    // was used. Taking an open one would have left the count as it was.
    EXPECT_EQ(GetOpenFileCountForTesting(), kSlotCount);
    EXPECT_TRUE(IsFileOpenForTesting(names[0].c_str()));  // the oldest open file stays
}

TEST_F(LogTest, LongNamesSurviveRebuildsOfTheNamePool) {
    // Sixteen names of ~600 bytes and their ~650-byte paths far exceed the first 4096 bytes.
    const std::string part(200, 'p');
    std::vector<std::string> names;
    // The length is spread over several folders because common file systems allow no more than 255
    // bytes in one part of a path.
    for (int i = 0; i < kSlotCount; ++i)
        names.push_back(part + "/" + part + "/" + part.substr(0, 100) + std::to_string(i) + ".log");
    for (int round = 0; round < 3; ++round) {
        // In the first round there is nothing to close. The two later rounds force each file
        // through a full reopen, so that old names and paths pile up in the pool.
        CloseAllFiles(0);  // every reopen stores the name and path again
        for (const std::string& name : names) {
            Write(0, name.c_str(), "line\n");
            Advance(1);
        }
    }
    EXPECT_EQ(GetOpenFileCountForTesting(), kSlotCount);
    for (const std::string& name : names) {
        SCOPED_TRACE(name.substr(name.size() - 10));
        const std::string text = ReadFile(Path(name));
        ASSERT_EQ(text.compare(0, kStartBanner.size(), kStartBanner), 0);
        size_t lines = 0;
        // The space before "line" is the one that ends the time stamp, so a match is one whole
        // stamped write. Three rounds must leave three of them, which shows that no text went to
        // another name's file.
        for (size_t at = text.find(" line\n"); at != std::string::npos;
             at = text.find(" line\n", at + 1))
            ++lines;
        EXPECT_EQ(lines, 3u);
    }
}

TEST_F(LogTest, ChannelSwitchesChangeWhatIsWritten) {
    Write(3, "off.log", "nothing\n");
    EXPECT_FALSE(Exists(Path("off.log")));

    // The writer's own Print on an off channel writes nothing either.
    Print(3, "off.log", "nothing\n");
    EXPECT_FALSE(Exists(Path("off.log")));

    SetChannelOption(6, kOptionNoTimestamps, 1);
    Write(6, "plain.log", "no stamp\n");
    // Switching the stamps off does not touch the banner, which still opens the file.
    EXPECT_EQ(ReadFile(Path("plain.log")), kStartBanner + "no stamp\n");

    SetChannelOption(0, kOptionOff, 1);
    Write(0, "zero.log", "nothing\n");
    Print(5, "five.log", "nothing\n");
    EXPECT_FALSE(Exists(Path("zero.log")));
    EXPECT_FALSE(Exists(Path("five.log")));
}

TEST_F(LogTest, CallbackChannelHandsFormattedTextsOver) {
    // The callback is a plain function pointer and its lambda can capture nothing, so the list has
    // to be static. It is cleared first because a static keeps its content when the test is
    // repeated in one process.
    static std::vector<std::pair<std::string, std::string>> received;
    received.clear();
    SetCallback([](const char* name, const char* text) { received.emplace_back(name, text); });

    Write(4, "cb.log", "plain text\n");
    // %I64d is the Microsoft form of a 64-bit integer, which the log's formatting has to accept as
    // well. The value is 2 to the power of 40, too large for 32 bits.
    Print(4, "cb.log", "%d-%s-%I64d", 7, "x", static_cast<long long>(1) << 40);
    const std::string big(3000, 'b');
    // A null name reaches the callback as an empty string, and a text longer than the callback's
    // buffer is cut to leave room for the terminator.
    Print(4, nullptr, "%s", big.c_str());

    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0], std::make_pair(std::string("cb.log"), std::string("plain text\n")));
    EXPECT_EQ(received[1].second, "7-x-1099511627776");
    EXPECT_EQ(received[2].first, "");
    EXPECT_EQ(received[2].second, std::string(kCallbackTextSize - 1, 'b'));
    EXPECT_FALSE(Exists(Path("cb.log")));

    // Without a callback the texts of channel 4 are dropped and do not fall back to a file.
    SetCallback(nullptr);
    Write(4, "cb.log", "dropped\n");
    EXPECT_EQ(received.size(), 3u);
    EXPECT_FALSE(Exists(Path("cb.log")));
}

TEST_F(LogTest, LongTextIsWrittenWhole) {
    const std::string big(100000, 'z');
    // The bar after the long argument shows that the end of the text arrives too. The size limit
    // of callback texts does not apply to files.
    Print(0, "big.log", "%s|\n", big.c_str());
    EXPECT_EQ(ReadFile(Path("big.log")), kStartBanner + "09:04:07.2500 " + big + "|\n");
}

TEST_F(LogTest, RawWritesKeepTheirBytesAndShareTheFileWithTextWrites) {
    // The zero byte would end a C string, and the newline and 0xff would show any text conversion.
    // The expected string is therefore built with an explicit length.
    const char bytes[] = {'a', '\0', '\n', 'b', '\xff'};
    LogWriteRaw(0, "raw.log", bytes, sizeof bytes);
    Advance(1000);
    Write(0, "raw.log", "text\n");  // reopens in text mode: no second banner, no header
    const std::string expected =
        kStartBanner + "09:04:07.2500 " + std::string(bytes, sizeof bytes) + "09:04:08.2500 text\n";
    EXPECT_EQ(ReadFile(Path("raw.log")), expected);

    // The callback channel, a channel that is off and a negative length all end before a file is
    // made, so not even an empty file with a banner may appear.
    LogWriteRaw(4, "raw4.log", bytes, sizeof bytes);
    LogWriteRaw(3, "raw3.log", bytes, sizeof bytes);
    LogWriteRaw(0, "neg.log", bytes, -1);
    EXPECT_FALSE(Exists(Path("raw4.log")));
    EXPECT_FALSE(Exists(Path("raw3.log")));
    EXPECT_FALSE(Exists(Path("neg.log")));
}

TEST_F(LogTest, WriteModeOfAChannelTruncatesOnEachOpen) {
    SetChannelOption(5, kOptionMode, reinterpret_cast<uintptr_t>("w"));
    Write(5, "w.log", "one\n");
    // Truncation happens on opening only, so the file has to be closed between the writes;
    // otherwise "two" would follow "one" in the same open file.
    CloseAllFiles(5);
    Advance(1000);
    Write(5, "w.log", "two\n");
    // A "w" file always counts as new, so the reopened one gets the day header.
    EXPECT_EQ(ReadFile(Path("w.log")), DayHeader("2016-03-04") + "09:04:08.2500 two\n");
}

// The log asks for 0644 on files and 0755 on folders, and the mask can only take bits away: 0644
// under mask 077 leaves 0600. With mask 0 the modes stay as asked, so others never gain write
// access.
TEST_F(LogTest, FilesAndFoldersFollowTheProcessMaskWhichIsKept) {
    struct Case {
        mode_t mask;
        mode_t file;
        mode_t folder;
    } const cases[] = {{022, 0644, 0755}, {077, 0600, 0700}, {0, 0644, 0755}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        ResetForTesting();
        const mode_t previous = umask(c.mask);
        // The number is written in decimal, so mask 022 gives "mask-18". What matters is that each
        // row gets a folder that does not exist yet, because an existing one would keep its old
        // permissions.
        const std::string folder = "mask-" + std::to_string(c.mask);
        Write(0, (folder + "/deeper/m.log").c_str(), "x\n");
        // umask returns the mask it replaces, so this one call both restores the old mask and
        // shows that the log left the row's mask in place.
        EXPECT_EQ(umask(previous), c.mask);
        EXPECT_EQ(Permissions(Path(folder + "/deeper/m.log")), c.file);
        EXPECT_EQ(Permissions(Path(folder)), c.folder);
        EXPECT_EQ(Permissions(Path(folder + "/deeper")), c.folder);
    }
}

TEST_F(LogTest, NothingIsWrittenThroughALinkAtTheFileName) {
    std::ofstream(Path("target")) << "keep";
    // One link leads to an existing file and the other to a missing one. Following the first would
    // change "target", and following the second would create "absent"; the writes must fail
    // instead and keep no slot open.
    ASSERT_EQ(symlink(Path("target").c_str(), Path("link.log").c_str()), 0);
    ASSERT_EQ(symlink(Path("absent").c_str(), Path("dangling.log").c_str()), 0);
    Write(0, "link.log", "x\n");
    Write(0, "dangling.log", "x\n");
    EXPECT_EQ(ReadFile(Path("target")), "keep");
    EXPECT_FALSE(Exists(Path("absent")));
    EXPECT_EQ(GetOpenFileCountForTesting(), 0);
}

TEST_F(LogTest, FolderThatCannotBeMadeFailsCleanlyAndLeavesTheCallersError) {
    std::ofstream(Path("blocker")) << "a file where a folder should be";
    // The temporary string is gone after this statement, so the later writes work only if the log
    // keeps its own copy of the folder.
    SetChannelOption(0, kOptionFolder, reinterpret_cast<uintptr_t>((dir_ + "/blocker/").c_str()));

    // The caller's last error, saved system error and error chain are filled with known values
    // before the failing writes, so that any trace the log leaves in them shows.
    Error::SetLastError(4242);
    Error::SetSavedOsError(77);
    Error::Push(4242, "caller's own failure", Error::CATEGORY_FILE);
    Error::ErrorEntry* chain = Error::GetErrorChain();
    const std::string chainText = Error::GetEntryText(chain);

    Write(0, "Logs/x.log", "lost\n");
    LogWriteRaw(0, "raw.log", "raw", 3);

    EXPECT_EQ(Error::GetLastError(), 4242);
    EXPECT_EQ(Error::GetSavedOsError(), 77);
    // The address is compared as well as the text: the caller's own entry must still head the
    // chain, not a new one with the same words.
    EXPECT_EQ(Error::GetErrorChain(), chain);
    EXPECT_EQ(Error::GetEntryText(Error::GetErrorChain()), chainText);
    EXPECT_EQ(GetOpenFileCountForTesting(), 0);
    EXPECT_EQ(ReadFile(Path("blocker")), "a file where a folder should be");

    // Once the folder can be made, the same name works, starting with the banner.
    ASSERT_EQ(unlink(Path("blocker").c_str()), 0);
    // The banner at the top shows that the failed attempts did not use up the slot's banner.
    Write(0, "Logs/x.log", "kept\n");
    EXPECT_EQ(ReadFile(Path("blocker/Logs/x.log")), kStartBanner + "09:04:07.2500 kept\n");
    Error::SetErrorChain(nullptr);
    Error::SetLastError(0);
}

TEST_F(LogTest, WithoutApplicationFolderNamesResolveAgainstTheWorkingFolder) {
    SetApplicationFolderForTesting(true, nullptr);
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    EXPECT_EQ(GetChannelFolder(0), nullptr);
    Write(0, "rel/x.log", "here\n");
    // The file was opened through a relative path, so it is closed before the working folder
    // changes back. That folder belongs to the whole process, and later tests need the old one.
    CloseAllFiles(0);
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(ReadFile(Path("rel/x.log")), kStartBanner + "09:04:07.2500 here\n");
}

TEST_F(LogTest, ShutDownLogRefusesEveryWrite) {
    Write(0, "before.log", "kept\n");
    Shutdown();
    // Lock refuses after a shutdown, so the Write helper below stops at once. Print and
    // LogWriteRaw are therefore also called directly, to show that they refuse by themselves.
    EXPECT_FALSE(Lock(0));
    EXPECT_FALSE(IsChannelEnabled(0));
    EXPECT_EQ(AddChannel(), -1);
    Write(0, "after.log", "lost\n");
    Print(0, "after.log", "lost\n");
    LogWriteRaw(0, "after.log", "lost", 4);
    SetChannelOption(0, kOptionOff, 0);
    EXPECT_EQ(GetChannelMode(0), nullptr);
    EXPECT_EQ(MakeBanner(0), nullptr);
    EXPECT_FALSE(Exists(Path("after.log")));
    EXPECT_EQ(ReadFile(Path("before.log")), kStartBanner + "09:04:07.2500 kept\n");
    Shutdown();  // a second time does nothing
}

TEST_F(LogTest, NegativeOrHugeChannelsAreRefused) {
    // INT32_MAX is not negative, so a check of the sign alone would let it through to a table that
    // grows on use, as it does for channel 40.
    for (int32_t channel : {-1, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(channel);
        EXPECT_FALSE(Lock(channel));
        EXPECT_FALSE(IsChannelEnabled(channel));
        Print(channel, "bad.log", "x\n");
    }
    EXPECT_FALSE(Exists(Path("bad.log")));
    // A refused Lock must leave nothing behind that keeps a valid channel from being locked
    // afterwards.
    EXPECT_TRUE(Lock(0));
    Unlock();
}

TEST_F(LogTest, TheModuleIsRegisteredOnTime) {
    Using::ModuleRecord* log = Using::FindModuleRecord("Corvalen::Log");
    Using::ModuleRecord* time = Using::FindModuleRecord("Corvalen::Time");
    ASSERT_NE(log, nullptr);
    ASSERT_NE(time, nullptr);
    EXPECT_GE(log->useCount, 1);
    EXPECT_NE(log->shutdown, nullptr);
    // The log has to bring a shutdown function of its own, since the default one would not be the
    // log's.
    EXPECT_NE(log->shutdown, &Using::DefaultShutdown);
    ASSERT_NE(log->dependencies, nullptr);
    // A dependency is stored as the index of the other module's record. The null link after it
    // shows that Time is the only one.
    EXPECT_EQ(log->dependencies->index, time->index);
    EXPECT_EQ(log->dependencies->next, nullptr);
}

}  // namespace
}  // namespace Corvalen::Log::Testing
