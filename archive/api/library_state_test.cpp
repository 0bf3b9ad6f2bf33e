/*
 * Exercises the options, the error table, the deletion log, stack capture, the task pool and the
 * rebuild after a shutdown. The options belong to the whole process, so the fixture puts the two
 * paths back after each test, and tests that change other settings restore them themselves.
 * Several tests open and close a directory archive just to drive the library through a complete
 * archive lifetime. The last one shuts the state down and relies on the next call to build it
 * again.
 */
#include "archive/api/library_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "archive/api/deletion_log.h"
#include "archive/open/archive_open.h"
#include "archive/testing/archive_test_util.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace Corvalen::Kovex {
namespace {

using testing::ArchiveTest;
using testing::NewestMessage;

std::string BasePath() {
    char buffer[kOptionPathCapacity];
    ZFileGetBasePath(buffer, sizeof buffer);
    return buffer;
}

class LibraryStateTest : public ArchiveTest {
protected:
    // Both paths outlive a test, so without this reset a later test would start with the base path
    // or the log file of an earlier one.
    void TearDown() override {
        ZFileSetBasePath("");
        ZFileSetArchiveLogFile(nullptr);
        ArchiveTest::TearDown();
    }
};

// The first separator in the path decides which kind must end it, whatever the last character is.
TEST_F(LibraryStateTest, BasePathEndsWithItsOwnSeparator) {
    struct Case {
        const char* name;
        const char* path;
        const char* stored;
    };
    const Case cases[] = {
        {"first separator a backslash: one is appended", "\\data\\games", "\\data\\games\\"},
        {"first separator a slash, ends in a backslash: replaced", "/data/games\\", "/data/games/"},
        {"already ends in its separator", "/data/games/", "/data/games/"},
        {"no separator at all: a slash", "games", "games/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(ZFileSetBasePath(c.path));
        EXPECT_EQ(BasePath(), c.stored);
    }
}

TEST_F(LibraryStateTest, BasePathTooLongIsRefused) {
    ASSERT_TRUE(ZFileSetBasePath("/kept/"));
    // The two lengths on either side of the limit: 258 characters, the appended slash and the
    // terminator make 260 bytes, and 259 characters would need 261.
    const std::string longest(258, 'a');
    const std::string tooLong(259, 'a');
    EXPECT_FALSE(ZFileSetBasePath(tooLong.c_str()));
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_BAD_PATHNAME);
    EXPECT_EQ(NewestMessage(), "ZFileSetBasePath - ZFILE_ERROR_BAD_PATHNAME");
    // A refusal happens before anything is copied, so the earlier path survives.
    EXPECT_EQ(BasePath(), "/kept/");
    EXPECT_TRUE(ZFileSetBasePath(longest.c_str()));
    EXPECT_EQ(BasePath(), longest + "/");
}

TEST_F(LibraryStateTest, EmptyBasePathRestoresTheApplicationFolder) {
    ASSERT_TRUE(ZFileSetBasePath("/somewhere/"));
    EXPECT_TRUE(ZFileSetBasePath(""));
    const std::string folder = BasePath();
    EXPECT_NE(folder, "/somewhere/");
    // The application folder may be unavailable, in which case the base path is "" and has no last
    // character to check.
    if (!folder.empty()) {
        EXPECT_EQ(folder.back(), '/');
    }

    char small[4] = "xyz";
    ASSERT_TRUE(ZFileSetBasePath("/abcdef/"));
    EXPECT_TRUE(ZFileGetBasePath(small, sizeof small));
    // A 4-byte buffer takes three characters and the terminator.
    EXPECT_STREQ(small, "/ab");
    EXPECT_TRUE(ZFileGetBasePath(nullptr, 10));
    // A null buffer or a size of 0 is accepted and nothing is written.
    EXPECT_TRUE(ZFileGetBasePath(small, 0));
}

TEST_F(LibraryStateTest, LogFilePath) {
    EXPECT_TRUE(ZFileSetArchiveLogFile("C:\\logs\\archive.log"));
    KovexGlobalState* state = GetKovexGlobalState();
    EXPECT_STREQ(state->options.archiveLogFile, "C:/logs/archive.log");
    // The log path gets no separator, so 259 characters plus the terminator fill the field and 260
    // are refused.
    const std::string fits(259, 'l');
    const std::string tooLong(260, 'l');
    EXPECT_FALSE(ZFileSetArchiveLogFile(tooLong.c_str()));
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_BAD_PATHNAME);
    EXPECT_EQ(NewestMessage(), "ZFileSetArchiveLogFile - ZFILE_ERROR_BAD_PATHNAME");
    EXPECT_STREQ(state->options.archiveLogFile, "C:/logs/archive.log");
    EXPECT_TRUE(ZFileSetArchiveLogFile(fits.c_str()));
    EXPECT_EQ(std::string(state->options.archiveLogFile), fits);
    EXPECT_TRUE(ZFileSetArchiveLogFile(nullptr));
    EXPECT_STREQ(state->options.archiveLogFile, "");
}

TEST_F(LibraryStateTest, Switches) {
    ZFileEnableAttributes(false);
    EXPECT_TRUE(AreAttributesSkipped());
    ZFileEnableAttributes(true);
    EXPECT_FALSE(AreAttributesSkipped());
    ZFileEnableFallbackRead(false);
    EXPECT_TRUE(IsFallbackReadDisabled());
    ZFileEnableFallbackRead(true);
    EXPECT_FALSE(IsFallbackReadDisabled());
    ZFileSetRepairDisabled(true);
    EXPECT_TRUE(IsRepairDisabled());
    ZFileSetRepairDisabled(false);
    EXPECT_FALSE(IsRepairDisabled());

    ZFileSetDefaultSearchFlags(7);
    // The reference shows the stored bits as they are, while the getter returns 7 & 3 = 3.
    EXPECT_EQ(*ZFileGetDefaultSearchFlagsRef(), 7);
    EXPECT_EQ(ZFileGetDefaultSearchFlags(), 3);
    ZFileSetDefaultSearchFlags(0);
    EXPECT_NE(ZFileGetOptionsLock(), nullptr);

    ZFileEnableSignatureCheck(2);
    // The value is kept as a number, not reduced to on or off.
    EXPECT_EQ(ZFileGetSignatureCheck(), 2);
    ZFileEnableSignatureCheck(0);
    ZFileSetSignatureMismatchCallback([](const char*, const char*) {});
    EXPECT_NE(GetKovexGlobalState()->options.signatureMismatchCallback.load(), nullptr);
    ZFileSetSignatureMismatchCallback(nullptr);
}

TEST_F(LibraryStateTest, LastErrorIsKeptOnSuccess) {
    // A recognisable error is planted first, so that the last check can tell whether a successful
    // open and close cleared or replaced it.
    ZFileSetLastError(ZFILE_ERROR_NOT_ARCHIVE);
    ostv::testing::TempFolder folder("archive-state");
    HZARCHIVE handle = 0;
    ASSERT_TRUE(ZFileOpenDirectoryArchive(folder.path().c_str(), 0, 0, &handle));
    EXPECT_TRUE(ZFileCloseArchive(handle));
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_NOT_ARCHIVE);
}

TEST_F(LibraryStateTest, ErrorTable) {
    const ArchiveErrorInfo* info = FindArchiveError(ZFILE_ERROR_OUT_OF_HANDLES);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->constant, "ZFILE_ERROR_OUT_OF_HANDLES");
    EXPECT_STREQ(FindArchiveError(ZFILE_ERROR_NOT_ARCHIVE)->constant, "ZFILE_ERROR_NOT_ARCHIVE");
    // A code can be in the table without a constant's name, which gives ""; a code outside the
    // table gives null.
    EXPECT_STREQ(FindArchiveError(131)->constant, "");
    EXPECT_EQ(FindArchiveError(12345), nullptr);
}

TEST_F(LibraryStateTest, DeletionRecordIsAppendedAtEachDestroy) {
    ostv::testing::TempFolder folder("archive-log");
    const std::string log = folder / "archives.log";
    ASSERT_TRUE(ZFileSetArchiveLogFile(log.c_str()));
    for (int i = 0; i < 2; ++i) {
        HZARCHIVE handle = 0;
        ASSERT_TRUE(ZFileOpenDirectoryArchive(folder.path().c_str(), 0, 0, &handle));
        EXPECT_TRUE(ZFileCloseArchive(handle));
    }
    const std::string text = ostv::testing::ReadFile(log);
    const std::string dashes = "--------------------------\n";
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The archive name in the record is empty for a directory archive.
    ASSERT_EQ(text.rfind("Deleting archive ''\n", 0), 0u) << text;
    size_t records = 0;
    // Counts the dashed lines, one closing each record, so two open and close rounds must give
    // two.
    for (size_t at = text.find(dashes); at != std::string::npos; at = text.find(dashes, at + 1))
        ++records;
    EXPECT_EQ(records, 2u);
    // Each record holds at least one return address and at most 16.
    const std::string first = text.substr(0, text.find(dashes));
    // One title line plus 1 to 16 address lines gives the bounds of 2 and 17.
    const size_t lines = static_cast<size_t>(std::count(first.begin(), first.end(), '\n'));
    EXPECT_GE(lines, 2u);
    EXPECT_LE(lines, 17u);

    ASSERT_TRUE(ZFileSetArchiveLogFile(nullptr));
    HZARCHIVE handle = 0;
    ASSERT_TRUE(ZFileOpenDirectoryArchive(folder.path().c_str(), 0, 0, &handle));
    EXPECT_TRUE(ZFileCloseArchive(handle));
    // With logging switched off, one more archive is closed and the file must stay byte for byte
    // the same.
    EXPECT_EQ(ostv::testing::ReadFile(log), text);
}

// Must remain a real frame of its own: the expected positions in the walk below count on it, so it
// may be neither inlined nor left through a tail call.
[[gnu::noinline]] bool CaptureFromHere(uintptr_t* addresses, uint32_t* count, uint32_t skip) {
    const bool ok = CaptureStackFrames(addresses, count, skip);
    asm volatile("" ::: "memory");  // keeps this frame out of a tail call
    return ok;
}

TEST(StackCaptureTest, WalksTheFrameChain) {
    // Only frames of code built with frame pointers are walked here: the test framework's own
    // library may be built without them, and a walk through its frames may end early.
    uintptr_t all[3] = {};
    // The count goes in as the room in the array and comes back as the number of frames stored.
    uint32_t count = 3;
    ASSERT_TRUE(CaptureFromHere(all, &count, 0));
    ASSERT_EQ(count, 3u);
    for (uint32_t i = 0; i < count; ++i)
        EXPECT_GE(all[i], 0x1000u);

    uintptr_t skipped[2] = {};
    uint32_t fewer = 2;
    ASSERT_TRUE(CaptureFromHere(skipped, &fewer, 1));
    ASSERT_EQ(fewer, 2u);
    // One frame further out: the return addresses into this test differ (two call sites), the
    // one into the test's caller is the same.
    EXPECT_NE(skipped[0], all[1]);
    // Skipping one frame shifts the list by one, so entry 1 here is entry 2 of the full walk.
    EXPECT_EQ(skipped[1], all[2]);

    uintptr_t one[1] = {};
    uint32_t limit = 1;
    ASSERT_TRUE(CaptureFromHere(one, &limit, 0));
    // The stack is deeper than one frame, as the first walk showed, so this checks that the walk
    // stops at the room given.
    EXPECT_EQ(limit, 1u);
}

TEST(StackCaptureTest, DescribesAddresses) {
    char text[256];
    // An address that belongs to no loaded code is printed as a bare hexadecimal number.
    DescribeCodeAddress(0x10, text, sizeof text);
    EXPECT_STREQ(text, "0x10");
    // Four bytes past the start of a function lies inside loaded code, so the text must contain an
    // offset.
    DescribeCodeAddress(reinterpret_cast<uintptr_t>(&CaptureStackFrames) + 4, text, sizeof text);
    EXPECT_NE(std::string(text).find("+0x"), std::string::npos) << text;
}

TEST_F(LibraryStateTest, TaskPool) {
    DistributedTask::Pool* pool = GetKovexTaskPool();
    ASSERT_NE(pool, nullptr);
    EXPECT_GE(GetKovexGlobalState()->workerCount, 1);
    // The pool is shared by the process, so its limit is saved here and put back at the end.
    const int32_t before = pool->limit;
    SetKovexTaskPoolSize(1);
    EXPECT_EQ(pool->limit, 1);

    DistributedTask::Worker* worker = nullptr;
    // Two workers are asked for, but the limit of 1 lets the pool hand out just one.
    ASSERT_EQ(DistributedTask::AcquireWorkers(pool, 2, &worker), 1);
    std::atomic<int> ran{0};
    ASSERT_TRUE(DistributedTask::PostTask(
        worker, [](void* counter) { static_cast<std::atomic<int>*>(counter)->fetch_add(1); },
        &ran));
    // The wait is bounded at ten seconds, so a task that never finishes fails this check first.
    EXPECT_TRUE(DistributedTask::WaitWorkerDone(worker, 10000));
    EXPECT_TRUE(DistributedTask::WaitTask(worker));
    EXPECT_EQ(ran.load(), 1);
    DistributedTask::ReleaseWorkers(pool, 1, &worker);
    SetKovexTaskPoolSize(before);
}

// A global, because the clean-up is a plain function pointer and its lambda cannot capture a
// counter.
int g_cleanups = 0;

TEST_F(LibraryStateTest, ThreadShutdownRunsTheCleanupsAndTheStateComesBack) {
    ASSERT_TRUE(RegisterThreadCleanup([] { ++g_cleanups; }));
    ASSERT_TRUE(ZFileSetBasePath("/changed/"));
    KovexShutdownThread();
    EXPECT_EQ(g_cleanups, 1);
    // Built again from nothing on the next use.
    EXPECT_NE(BasePath(), "/changed/");
    ostv::testing::TempFolder folder("archive-rebuilt");
    HZARCHIVE handle = 0;
    // Opening an archive shows that the handle table and the lock work after the rebuild too, not
    // just the options.
    ASSERT_TRUE(ZFileOpenDirectoryArchive(folder.path().c_str(), 0, 0, &handle));
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

}  // namespace
}  // namespace Corvalen::Kovex
