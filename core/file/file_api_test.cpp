/*
 * Exercises the file API on real files in a temporary directory and compares the outcome with what
 * the system itself reports. The fixture resets the last error and the error chain, and its helper
 * writes a patterned file and opens it. Many tests walk a table of cases, with a trace naming the
 * failing row, and plant an unusual last error first to see whether a call changes it. Last error,
 * lock switch, umask and the global layer stack outlive a single test, so a test that changes one
 * has to put it back.
 */
#include "core/file/file_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/file/file_test_support.h"
#include "core/file/posix_layer.h"

namespace Corvalen::File {
namespace {

using Testing::Exists;
using Testing::GetRecorder;
using Testing::NewestMessage;
using Testing::Pattern;
using Testing::Permissions;
using Testing::ReadFile;
using Testing::ScopedRecordingLayer;
using Testing::TempDir;
using Testing::WriteFile;

// Needs the file to be there already, which OpenWith ensures by writing it before the open.
constexpr uint32_t kReadWriteExisting = FILE_MODE_READ | FILE_MODE_WRITE | FILE_MODE_MUST_EXIST;

// Gives each test its own directory and a known error state, so that last-error checks do not see
// what an earlier test left behind.
class FileApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes the framework skip the test body, so no test runs without
        // its directory.
        ASSERT_TRUE(dir_.ok());
        Error::SetLastError(0);
        Error::SetErrorChain(nullptr);
    }
    void TearDown() override {
        Error::SetErrorChain(nullptr);
        // Runs even when a test stops at a failed assertion; a switch left on would make later
        // tests take locks.
        SetLockOnOpen(false);
    }
    std::string Path(const std::string& name) const { return dir_ / name; }
    // A file of `size` pattern bytes, opened with `mode`.
    StreamRecord* OpenWith(const std::string& name, size_t size, uint32_t mode) {
        WriteFile(Path(name), Pattern(size));
        StreamRecord* s = nullptr;
        // The ASSERT macros work only in functions returning void, so a failed open is recorded
        // and null is returned. Callers test for null before using the stream.
        EXPECT_TRUE(Open(Path(name).c_str(), mode, &s));
        return s;
    }

    TempDir dir_;
};

// --- reads, writes, end of file ------------------------------------------------------------

TEST_F(FileApiTest, ReadAtPastTheEndIsSuccessWithShortCountAndEndOfFile) {
    StreamRecord* s = OpenWith("f", 120, FILE_MODE_OPEN_READ);
    ASSERT_NE(s, nullptr);
    const std::string expected = Pattern(120);
    // Rows are measured against 120 bytes. Offset 90 has 30 left, so asking for 100 is short and
    // reports end of file. Offset 20 plus 100 ends exactly at 120, a full read with no such
    // report. Asking for 0 bytes is also complete.
    struct Case {
        const char* name;
        int64_t offset;
        int32_t count;
        int32_t expectCount;
        bool endOfFile;
    };
    const Case cases[] = {
        {"past the end", 90, 100, 30, true}, {"exactly to the end", 20, 100, 100, false},
        {"at the end", 120, 10, 0, true},    {"far beyond", 5000, 10, 0, true},
        {"nothing asked", 10, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An arbitrary value that must survive each complete read.
        Error::SetLastError(555);
        char buffer[128] = {};
        int32_t count = c.count;
        EXPECT_TRUE(ReadAt(s, buffer, c.offset, &count, 0));
        EXPECT_EQ(count, c.expectCount);
        EXPECT_EQ(Error::GetLastError(), c.endOfFile ? Error::ERROR_END_OF_FILE : 555);
        // substr throws when its start lies beyond the string, so offset 5000 is clamped to 120,
        // where it yields the expected empty text.
        EXPECT_EQ(std::string(buffer, count),
                  expected.substr(std::min<int64_t>(c.offset, 120), count));
        // The exact variant must fail in just those rows that came up short.
        EXPECT_EQ(ReadAtExact(s, buffer, c.offset, c.count, 0), !c.endOfFile);
    }
    // The end-of-file message names the stream.
    int32_t count = 100;
    // No byte is left at offset 120, so nothing is stored through the null buffer.
    ReadAt(s, nullptr, 120, &count, 0);
    EXPECT_NE(NewestMessage().find("- End of File - " + Path("f")), std::string::npos);
    Close(s);
}

// Ten bytes read six at a time give 6 and then 4. The exact read of one byte then gets nothing and
// fails, and the position stays at 10.
TEST_F(FileApiTest, SequentialReadsMoveThePositionAndStopAtTheEnd) {
    StreamRecord* s = OpenWith("f", 10, FILE_MODE_OPEN_READ_SHARED);
    ASSERT_NE(s, nullptr);
    char buffer[16];
    int32_t count = 6;
    EXPECT_TRUE(Read(s, buffer, &count));
    EXPECT_EQ(count, 6);
    // Reset so that the end-of-file code can only come from the second read.
    Error::SetLastError(0);
    count = 6;
    EXPECT_TRUE(Read(s, buffer, &count));
    EXPECT_EQ(count, 4);
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_END_OF_FILE);
    EXPECT_EQ(std::string(buffer, 4), Pattern(10).substr(6));
    EXPECT_FALSE(ReadExact(s, buffer, 1));
    int64_t position = -1;
    EXPECT_TRUE(Tell(s, &position));
    EXPECT_EQ(position, 10);
    Close(s);
}

// Records the caller's count as the layers see it during the read.
int32_t* g_watchedCount = nullptr;
// Starts at -1, a value the cleared count cannot have, so a hook that never ran would be noticed.
int32_t g_countDuringRead = -1;

TEST_F(FileApiTest, ReadCountIsClearedBeforeTheReadAndZeroOnFailure) {
    StreamRecord* s = OpenWith("f", 10, FILE_MODE_OPEN_READ);
    ASSERT_NE(s, nullptr);
    char buffer[16];
    int32_t count = 8;
    {
        ScopedRecordingLayer layer;
        g_watchedCount = &count;
        // The lambda captures nothing and reaches the local count through the globals. It samples
        // the value while the request is under way, which shows the clearing happens before the
        // read and not after it.
        GetRecorder().before = [](FileRequest*) { g_countDuringRead = *g_watchedCount; };
        EXPECT_TRUE(Read(s, buffer, &count));
        EXPECT_EQ(g_countDuringRead, 0);
        EXPECT_EQ(count, 8);
        count = 8;
        g_countDuringRead = -1;
        EXPECT_TRUE(ReadAt(s, buffer, 0, &count, 0));
        EXPECT_EQ(g_countDuringRead, 0);
        // The pointer refers to a local of this test and must not outlive it.
        g_watchedCount = nullptr;
    }
    // A read on a descriptor that is gone fails with errno + 100 and leaves the count at 0.
    const int fd = s->fd;
    // Closed behind the stream's back, so the record still holds a number the system rejects. No
    // file may be opened until the failing calls are done, since the number could be handed out
    // again.
    close(fd);
    count = 8;
    EXPECT_FALSE(Read(s, buffer, &count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_OS_BASE + EBADF);
    count = 8;
    EXPECT_FALSE(ReadAt(s, buffer, 0, &count, 0));
    EXPECT_EQ(count, 0);
    // Write keeps the caller's count on failure.
    count = 3;
    EXPECT_FALSE(Write(s, "abc", &count));
    EXPECT_EQ(count, 3);
    // The number no longer belongs to this stream, so it is taken out of the record before Close.
    s->fd = -1;
    Close(s);
}

// Follows one file through its sizes: 5 bytes of text, 103 after three bytes at offset 100, then
// cut to 4. Positional writes, seeks and size changes differ in whether they move the position, so
// Tell is asked after each.
TEST_F(FileApiTest, WriteSeekSizeAndFlush) {
    StreamRecord* s = nullptr;
    ASSERT_TRUE(Open(Path("w").c_str(), FILE_MODE_REPLACE_READ_WRITE, &s));
    int32_t count = 5;
    EXPECT_TRUE(Write(s, "hello", &count));
    EXPECT_EQ(count, 5);
    count = 3;
    EXPECT_TRUE(WriteAt(s, "XYZ", 100, &count, 0));  // beyond the end: a hole, then XYZ
    EXPECT_EQ(GetStreamInfo(s)->size, 103);
    int64_t position = 0;
    EXPECT_TRUE(Tell(s, &position));
    EXPECT_EQ(position, 5) << "positional writes do not move the position";

    EXPECT_TRUE(Seek(s, 1000, 0));  // beyond the end is allowed
    EXPECT_TRUE(Tell(s, &position));
    EXPECT_EQ(position, 1000);
    // Relative to the current position: 1000 - 3 = 997.
    EXPECT_TRUE(Seek(s, -3, 1));
    EXPECT_TRUE(Tell(s, &position));
    EXPECT_EQ(position, 997);
    // A target before the start is refused, unlike one beyond the end.
    EXPECT_FALSE(Seek(s, -1, 0));
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_INVALID);

    // SetSize to 0 from the end keeps the size and leaves the position at the end.
    EXPECT_TRUE(SetSize(s, 0, 2));
    EXPECT_EQ(GetStreamInfo(s)->size, 103);
    EXPECT_TRUE(Tell(s, &position));
    EXPECT_EQ(position, 103);
    // Cuts the text to its first four letters, which the final comparison of the file's contents
    // confirms.
    EXPECT_TRUE(SetSize(s, 4, 0));
    EXPECT_EQ(GetStreamInfo(s)->size, 4);
    EXPECT_TRUE(Tell(s, &position));
    EXPECT_EQ(position, 4);
    EXPECT_TRUE(Flush(s));
    EXPECT_TRUE(SetCacheMode(s, FILE_MODE_NO_CACHE));
    EXPECT_TRUE(SetCacheMode(s, 0));
    Close(s);
    EXPECT_EQ(ReadFile(Path("w")), "hell");
}

// Two streams on one file differ only in how they were opened. After it grows from 10 to 30 bytes,
// the unshared one still answers 10 from its cached record, while the one that shares writes asks
// again and sees 30.
TEST_F(FileApiTest, StreamInfoIsCachedUnlessWritesAreShared) {
    StreamRecord* cached = OpenWith("c", 10, FILE_MODE_OPEN_READ);
    StreamRecord* shared = nullptr;
    ASSERT_TRUE(Open(Path("c").c_str(), FILE_MODE_OPEN_READ_WRITE_SHARED, &shared));
    WriteFile(Path("c"), Pattern(30));  // grows behind both streams' backs
    EXPECT_EQ(GetStreamInfo(cached)->size, 10);
    EXPECT_EQ(GetStreamInfo(shared)->size, 30);
    FileInfo info{};
    ASSERT_TRUE(GetFileInfo(shared, &info));
    EXPECT_EQ(info.type, FILE_TYPE_FILE);
    EXPECT_EQ(info.size2, 30);
    EXPECT_STREQ(info.name, Path("c").c_str());

    // Information that cannot be had: a zero record, never null, and no last error.
    close(shared->fd);
    Error::SetLastError(77);
    const FileInfo* gone = GetStreamInfo(shared);
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->type, FILE_TYPE_NONE);
    EXPECT_EQ(gone->size, 0);
    EXPECT_FALSE(GetFileInfo(shared, &info));
    EXPECT_EQ(Error::GetLastError(), 77);
    shared->fd = -1;
    Close(shared);
    Close(cached);
}

TEST_F(FileApiTest, ReopenOpensThePathAgainWithTheSameMode) {
    StreamRecord* s = OpenWith("r", 10, FILE_MODE_OPEN_READ);
    ASSERT_NE(s, nullptr);
    char buffer[4];
    // Moves the position to 4, so finding 0 afterwards shows that the file was really opened anew.
    ASSERT_TRUE(ReadExact(s, buffer, 4));
    ASSERT_TRUE(Reopen(&s));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->mode, FILE_MODE_OPEN_READ);
    int64_t position = -1;
    EXPECT_TRUE(Tell(s, &position));
    EXPECT_EQ(position, 0);
    Close(s);
    // The path went away meanwhile: the caller's pointer ends empty.
    s = OpenWith("gone", 1, FILE_MODE_OPEN_READ);
    // POSIX lets an open file lose its name. The stream is still usable, but its path no longer
    // leads anywhere, so the second open fails.
    unlink(Path("gone").c_str());
    EXPECT_FALSE(Reopen(&s));
    // Nothing is left to close: Reopen has already closed the old stream.
    EXPECT_EQ(s, nullptr);
}

// --- open modes ----------------------------------------------------------------------------

TEST_F(FileApiTest, OpenModesAndTheirErrors) {
    WriteFile(Path("exists"), "x");
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
    // lastError and message describe the failing rows; a row that opens must leave the last error
    // at 0.
    struct Case {
        const char* name;
        std::string path;
        uint32_t mode;
        bool ok;
        int lastError;
        std::string message;  // expected newest message ("" = not checked)
    };
    // The read mode alone creates a file, while the open-read mode requires one, as the first two
    // rows show. The numbers in the messages are errno values: 2 for a missing file and 17 for one
    // that already exists.
    const Case cases[] = {
        {"read creates a missing file", Path("new1"), FILE_MODE_READ, true, 0, ""},
        {"must exist", Path("missing"), FILE_MODE_OPEN_READ, false, 4,
         "Posix Open (2) - " + Path("missing")},
        {"no access bit", Path("exists"), FILE_MODE_NO_CACHE, false, 8,
         "Posix Open - Bad file mode - " + Path("exists")},
        {"exclusive on an existing file", Path("exists"), FILE_MODE_CREATE_NEW, false, 4,
         "Posix Open (17) - " + Path("exists")},
        {"exclusive on a new file", Path("new2"), FILE_MODE_CREATE_NEW, true, 0, ""},
        {"directory for reading", Path("dir"), FILE_MODE_OPEN_READ, false, 2, ""},
        {"backslashes", dir_.path() + "\\exists", FILE_MODE_OPEN_READ, true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Error::SetLastError(0);
        // A pointer that is neither null nor a real stream, so even a failed open that wrote null
        // would be caught. It is compared but never followed.
        StreamRecord* s = reinterpret_cast<StreamRecord*>(0x1);
        const bool ok = Open(c.path.c_str(), c.mode, &s);
        EXPECT_EQ(ok, c.ok);
        if (ok) {
            EXPECT_EQ(Error::GetLastError(), 0);
            EXPECT_EQ(s->info.type, FILE_TYPE_FILE);
            // Backslashes in the given path must have become slashes in the stored one.
            EXPECT_EQ(std::string(s->path).find('\\'), std::string::npos);
            EXPECT_NE(fcntl(s->fd, F_GETFD) & FD_CLOEXEC, 0) << "every descriptor is close-on-exec";
            Close(s);
        } else {
            EXPECT_EQ(s, reinterpret_cast<StreamRecord*>(0x1)) << "out pointer untouched";
            EXPECT_EQ(Error::GetLastError(), c.lastError);
            if (!c.message.empty()) {
                EXPECT_EQ(NewestMessage(), c.message);
            }
            EXPECT_EQ(Testing::NewestCategory(), Error::CATEGORY_FILE);
        }
    }
    // The directory's message: "Posix Read (<errno>) - File not found - <path>".
    StreamRecord* s = nullptr;
    EXPECT_FALSE(Open(Path("dir").c_str(), FILE_MODE_OPEN_READ, &s));
    // rfind with position 0 matches only at the start, which makes this a prefix test that leaves
    // the errno open.
    EXPECT_EQ(NewestMessage().rfind("Posix Read (", 0), 0u);
    EXPECT_NE(NewestMessage().find(") - File not found - " + Path("dir")), std::string::npos);
    EXPECT_EQ(ReadFile(Path("new1")), "");
}

// Locking applies only while the switch is on, and only to a writer that does not share. The test
// holds one stream open and probes it with a second open and with IsLockedFile, then repeats the
// probe with the switch off.
TEST_F(FileApiTest, LockOnOpenMakesASecondUnsharedWriterFail) {
    WriteFile(Path("lock"), "x");
    const uint32_t writeOnly = FILE_MODE_WRITE | FILE_MODE_MUST_EXIST;
    // The setter returns the previous setting: false here, and true when the switch is turned off
    // again below.
    EXPECT_FALSE(SetLockOnOpen(true));
    StreamRecord* first = nullptr;
    ASSERT_TRUE(Open(Path("lock").c_str(), writeOnly, &first));
    StreamRecord* second = nullptr;
    EXPECT_FALSE(Open(Path("lock").c_str(), writeOnly, &second));
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_OPEN_FAILED);
    EXPECT_EQ(NewestMessage(), "Posix Open");
    // A writer that lets others read takes no lock.
    ASSERT_TRUE(Open(Path("lock").c_str(), writeOnly | FILE_MODE_SHARE_READ, &second));
    Close(second);
    // The first stream is still open and holds the lock; closing it is what makes the next query
    // answer false.
    EXPECT_TRUE(IsLockedFile(Path("lock").c_str()));
    Close(first);
    EXPECT_FALSE(IsLockedFile(Path("lock").c_str()));
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_INVALID);
    EXPECT_TRUE(SetLockOnOpen(false));
    // Without the switch nothing is locked; a folder or a missing file is no locked file.
    ASSERT_TRUE(Open(Path("lock").c_str(), writeOnly, &first));
    EXPECT_FALSE(IsLockedFile(Path("lock").c_str()));
    Close(first);
    EXPECT_FALSE(IsLockedFile(dir_.path().c_str()));
    EXPECT_FALSE(IsLockedFile(Path("missing").c_str()));
}

TEST_F(FileApiTest, DeleteOnCloseRemovesTheNameButKeepsTheData) {
    StreamRecord* s = nullptr;
    ASSERT_TRUE(
        Open(Path("tmp").c_str(), FILE_MODE_REPLACE_READ_WRITE | FILE_MODE_DELETE_ON_CLOSE, &s));
    // The name is gone while the stream is still open, so removal does not wait for Close. POSIX
    // keeps the data until the last descriptor goes, which is why the write and read below still
    // work.
    EXPECT_FALSE(Exists(Path("tmp")));
    int32_t count = 4;
    EXPECT_TRUE(WriteAt(s, "data", 0, &count, 0));
    char buffer[4];
    EXPECT_TRUE(ReadAtExact(s, buffer, 0, 4, 0));
    EXPECT_EQ(std::string(buffer, 4), "data");
    Close(s);
}

TEST_F(FileApiTest, SparseRequestsAreRefusedWithoutAnError) {
    StreamRecord* s = OpenWith("s", 10, kReadWriteExisting);
    ASSERT_NE(s, nullptr);
    // Must still be there at the end: a refusal is a plain false, not an error.
    Error::SetLastError(42);
    EXPECT_FALSE(SupportsSparseFiles("/"));
    EXPECT_FALSE(SetSparse(s, true));
    EXPECT_FALSE(ZeroRange(s, 0, 10));
    EXPECT_EQ(Error::GetLastError(), 42);
    Close(s);
}

// --- created modes and symbolic links ----------------------------------------------------

TEST_F(FileApiTest, CreatedFilesAre0644LessTheProcessUmask) {
    // The expected mode is 0644 with the umask bits removed. 022 changes nothing, because 0644
    // grants no write access to group or others; 077 leaves 0600.
    struct Case {
        mode_t umask;
        mode_t expected;
    };
    const Case cases[] = {{0, 0644}, {022, 0644}, {077, 0600}};
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.umask);
        // The umask belongs to the whole process, so it is restored right after the open and
        // before an assertion can end the test.
        const mode_t previous = umask(c.umask);
        // A new name for each row, since the mode is applied only when a file is created.
        const std::string path = Path("mode" + std::to_string(i++));
        StreamRecord* s = nullptr;
        const bool ok = Open(path.c_str(), FILE_MODE_REPLACE, &s);
        umask(previous);
        ASSERT_TRUE(ok);
        Close(s);
        EXPECT_EQ(Permissions(path), c.expected);
    }
    // A copy's destination is created the same way (its source's mode is not taken over).
    WriteFile(Path("exe"), "#!/bin/sh\n");
    chmod(Path("exe").c_str(), 0755);
    ASSERT_TRUE(Copy(Path("exe").c_str(), Path("exe-copy").c_str(), false));
    // The umask can be read only by setting it, hence the brief change to 0 and back.
    const mode_t current = umask(0);
    umask(current);
    EXPECT_EQ(Permissions(Path("exe-copy")), 0644 & ~current);
}

// One link leads to a real file and one to a missing name. Operations that would create, replace
// or change something through a link must fail, while opening an existing target for reading still
// works.
TEST_F(FileApiTest, NothingIsCreatedOrChangedThroughAnUnexpectedLink) {
    WriteFile(Path("target"), "keep");
    chmod(Path("target").c_str(), 0644);
    ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
    ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
    StreamRecord* s = nullptr;
    // Replacing or creating never goes through the link.
    EXPECT_FALSE(Open(Path("link").c_str(), FILE_MODE_REPLACE, &s));
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_OPEN_FAILED);
    EXPECT_EQ(ReadFile(Path("target")), "keep");
    // The read mode creates missing files, so following this link would make one at the far end;
    // the check on the missing name below shows that it did not.
    EXPECT_FALSE(Open(Path("dangling").c_str(), FILE_MODE_READ, &s));
    EXPECT_FALSE(Open(Path("dangling").c_str(), FILE_MODE_REPLACE, &s));
    EXPECT_FALSE(Exists(Path("nowhere")));
    // Existing files are read (and updated with must-exist) through links as usual.
    ASSERT_TRUE(Open(Path("link").c_str(), FILE_MODE_OPEN_READ, &s));
    Close(s);
    // Also without must-exist, because the target exists and nothing has to be created.
    ASSERT_TRUE(Open(Path("link").c_str(), FILE_MODE_READ, &s));
    Close(s);
    // SetFileAttributes leaves a link's target alone.
    EXPECT_FALSE(SetFileAttributes(Path("link").c_str(), FILE_ATTR_READ_ONLY));
    EXPECT_EQ(Permissions(Path("target")), 0644u);
}

// --- file information by path, attributes and times ------------------------------------------

TEST_F(FileApiTest, TypesAndInformationByPath) {
    WriteFile(Path("f"), "12345");
    EXPECT_EQ(GetFileType(Path("f").c_str()), FILE_TYPE_FILE);
    EXPECT_EQ(GetFileType(dir_.path().c_str()), FILE_TYPE_DIRECTORY);
    EXPECT_EQ(GetFileType(Path("none").c_str()), FILE_TYPE_NONE);
    EXPECT_EQ(GetFileType(nullptr), FILE_TYPE_NONE);
    EXPECT_TRUE(IsRegularFile(Path("f").c_str()));
    EXPECT_TRUE(IsDirectory(dir_.path().c_str()));
    EXPECT_TRUE(IsNativeFile(Path("f").c_str()));
    EXPECT_FALSE(IsNativeFile(nullptr));
    EXPECT_TRUE(NativeExists(dir_.path().c_str()));
    EXPECT_FALSE(NativeExists(Path("none").c_str()));

    FileInfo info{};
    ASSERT_TRUE(GetFileInfoByPath(Path("f").c_str(), &info));
    EXPECT_EQ(info.size, 5);
    EXPECT_EQ(info.size2, 5);
    EXPECT_EQ(info.attributes, FILE_ATTR_NORMAL);
    EXPECT_EQ(info.type, FILE_TYPE_FILE);
    EXPECT_EQ(info.regular, 1);
    // Information by path carries no name, unlike the record of an open stream.
    EXPECT_STREQ(info.name, "");
    ASSERT_TRUE(GetFileInfoByPath(dir_.path().c_str(), &info));
    EXPECT_EQ(info.attributes, FILE_ATTR_DIRECTORY);
    EXPECT_EQ(info.type, FILE_TYPE_DIRECTORY);
    EXPECT_EQ(info.regular, 0);
    // A marker that shows whether the failed query wrote to the record.
    info.size = 99;
    EXPECT_FALSE(GetFileInfoByPath(Path("none").c_str(), &info));
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_INVALID);
    EXPECT_EQ(info.size, 99) << "out record untouched on failure";
}

TEST_F(FileApiTest, SetFileAttributesTakesEveryWriteBitAndGivesTheOwnersBack) {
    // Setting read-only takes away 0222, so 0755 becomes 0555 and 0666 becomes 0444. Without that
    // flag only the owner's 0200 is added: 0444 becomes 0644 and 0664 stays as it was. An
    // attribute value of 0 acts like normal, as 0400 turning into 0600 shows.
    struct Case {
        mode_t before;
        uint32_t attributes;
        mode_t after;
    };
    // Clearing read-only gives write access to the owner only.
    const Case cases[] = {{0644, FILE_ATTR_READ_ONLY, 0444},
                          {0444, FILE_ATTR_NORMAL, 0644},
                          {0755, FILE_ATTR_READ_ONLY, 0555},
                          {0555, FILE_ATTR_NORMAL, 0755},
                          {0600, 0, 0600},
                          {0400, 0, 0600},
                          {0664, FILE_ATTR_NORMAL, 0664},
                          {0666, FILE_ATTR_READ_ONLY, 0444}};
    for (const Case& c : cases) {
        // Printed as a decimal number: a failing 0644 row shows up as 420.
        SCOPED_TRACE(c.before);
        WriteFile(Path("a"), "x");
        chmod(Path("a").c_str(), c.before);
        EXPECT_TRUE(SetFileAttributes(Path("a").c_str(), c.attributes));
        EXPECT_EQ(Permissions(Path("a")), c.after);
        // Removed because several rows end without write permission, and the next WriteFile could
        // then be refused.
        unlink(Path("a").c_str());
    }
    EXPECT_FALSE(SetFileAttributes(Path("none").c_str(), FILE_ATTR_NORMAL));
}

TEST_F(FileApiTest, FileTimesRoundTripInWholeSeconds) {
    StreamRecord* s = OpenWith("t", 1, kReadWriteExisting);
    ASSERT_NE(s, nullptr);
    // The fourth row separates cutting toward zero from rounding down. -86400 s plus 0.4 s is
    // -86399.6, which becomes -86399, where rounding down would give -86400. The last row lies
    // beyond what a signed 32-bit second count can hold.
    struct Case {
        const char* name;
        int64_t unixSeconds;  // the whole second of the timestamp set
        int64_t fraction;     // nanoseconds added to it
        int64_t expected;     // the second the file gets: the value cut toward zero
    };
    const Case cases[] = {
        {"2016", 1456789012, 400000000, 1456789012},
        {"1970", 0, 0, 0},
        {"before 1970", -86400, 0, -86400},
        {"before 1970, a fraction", -86400, 400000000, -86399},
        {"after 2038", 4102444800, 999999999, 4102444800},  // 2100-01-01
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Timestamps count nanoseconds, so the fraction is simply added.
        EXPECT_TRUE(SetFileTime(s, TimestampFromUnixSeconds(c.unixSeconds) + c.fraction));
        struct stat st;
        ASSERT_EQ(stat(Path("t").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, c.expected);
        EXPECT_EQ(st.st_atime, c.expected);
        // The fraction must be dropped, not stored along with the second.
        EXPECT_EQ(st.st_mtim.tv_nsec, 0);
        FileInfo info{};
        ASSERT_TRUE(GetFileInfoByPath(Path("t").c_str(), &info));
        EXPECT_EQ(info.modifiedTime, TimestampFromUnixSeconds(c.expected));
    }
    Close(s);
    // Timestamp 0 is not the Unix epoch; the constant is the Unix time at which it falls.
    EXPECT_EQ(TimestampFromUnixSeconds(Time::kUnixEpochOffsetSeconds), 0);
    EXPECT_EQ(UnixSecondsFromTimestamp(TimestampFromUnixSeconds(0) - 1), 0);  // toward zero
    EXPECT_EQ(UnixSecondsFromTimestamp(0), Time::kUnixEpochOffsetSeconds);
    // Seconds too large or too small for a nanosecond count stop at the limits of int64_t and do
    // not wrap round.
    EXPECT_EQ(TimestampFromUnixSeconds(INT64_MAX), INT64_MAX);
    EXPECT_EQ(TimestampFromUnixSeconds(INT64_MIN), INT64_MIN);
}

// --- free space --------------------------------------------------------------------------------

TEST_F(FileApiTest, FreeSpaceOfTheNearestExistingParent) {
    const int64_t here = GetFreeSpace(dir_.path().c_str());
    EXPECT_GT(here, 0);
    // None of these folders exist, so the answer has to come from the test directory above them.
    const int64_t below = GetFreeSpace(Path("no/such/a/b").c_str());
    // Other processes write meanwhile: the same volume within a margin.
    EXPECT_NEAR(static_cast<double>(below), static_cast<double>(here), 256.0 * 1024 * 1024);
    EXPECT_GT(GetFreeSpace("/dev/shm/no/such"), 0);
    // A relative name with no existing part and no parent in its text gives 0, as do the empty and
    // null paths.
    EXPECT_EQ(GetFreeSpace("core_file_no_such_relative"), 0);
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_INVALID);
    EXPECT_EQ(GetFreeSpace(""), 0);
    EXPECT_EQ(GetFreeSpace(nullptr), 0);
}

// --- paths longer than the fixed buffers --------------------------------------------------------

TEST_F(FileApiTest, PathsTooLongForTheBufferFailInsteadOfBeingCut) {
    // A real file whose path is exactly 1023 characters: what a cut path would act on.
    std::string prefix = dir_.path();
    // Each step adds a slash and 200 letters. A start of 20 characters grows to 221, 422, 623 and
    // 824 and stops there, since 1025 is not below 1013. That leaves 1023 - 824 - 1 = 198 letters
    // for the file name. Whatever the start below 812, the name gets 10 to 210 letters, within the
    // usual limit of 255.
    while (prefix.size() + 1 + 200 < 1023 - 10) {
        prefix += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(prefix.c_str(), 0755), 0);
    }
    const std::string cutTarget = prefix + "/" + std::string(1023 - prefix.size() - 1, 'f');
    ASSERT_EQ(cutTarget.size(), 1023u);
    WriteFile(cutTarget, "original");
    // Nine characters longer, 1032 in all. Cut to 1023 it would name the existing file, so an
    // operation that shortened its path would damage or report on that file.
    const std::string tooLong = cutTarget + "/and-more";
    WriteFile(Path("src"), "new contents");

    struct Case {
        const char* name;
        // Each call is wrapped to answer true for success, which for free space means a result
        // other than 0.
        std::function<bool()> call;
        const char* operation;
    };
    const Case cases[] = {
        {"copy", [&] { return Copy(Path("src").c_str(), tooLong.c_str(), true); }, "Copy"},
        {"move", [&] { return Move(Path("src").c_str(), tooLong.c_str()); }, "Move"},
        {"file info",
         [&] {
             FileInfo i{};
             return GetFileInfoByPath(tooLong.c_str(), &i);
         },
         "GetFileInfo"},
        {"free space", [&] { return GetFreeSpace(tooLong.c_str()) != 0; }, "GetFreeSpace"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Error::SetLastError(0);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(Error::GetLastError(), Error::ERROR_OS_BASE + ENAMETOOLONG);
        EXPECT_EQ(
            NewestMessage().rfind(std::string("Posix ") + c.operation + " - Path too long - ", 0),
            0u);
        // Checked after each row: neither the file a cut path would hit nor the source may have
        // changed.
        EXPECT_EQ(ReadFile(cutTarget), "original");
        EXPECT_EQ(ReadFile(Path("src")), "new contents");
    }
    // The operations that copy the whole path reach the long path itself.
    EXPECT_EQ(GetFileType(cutTarget.c_str()), FILE_TYPE_FILE);
    // The path continues below a regular file, so nothing can exist there.
    EXPECT_EQ(GetFileType(tooLong.c_str()), FILE_TYPE_NONE);
}

// --- shutdown reports the streams left open -----------------------------------------------------

TEST_F(FileApiTest, ShutdownPrintsTheLeakedLineOfAStreamLeftOpen) {
    StreamRecord* closed = OpenWith("closed", 1, FILE_MODE_OPEN_READ);
    StreamRecord* leaked = OpenWith("leaked", 1, FILE_MODE_OPEN_READ);
    ASSERT_NE(leaked, nullptr);
    Close(closed);
    // Built before the shutdown from the live record. The address is reduced to its low 32 bits
    // and printed as at least eight hexadecimal digits, and the type appears under its mangled
    // name.
    char expected[256];
    std::snprintf(expected, sizeof(expected),
                  "Leaked N8Corvalen4File12StreamRecordE %08X {\"%s\"}\n",
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(leaked)), leaked->path);
    ::testing::internal::CaptureStderr();
    ShutdownFileModule();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // Compared as a whole, so a line for the stream that was closed would fail the test too.
    EXPECT_EQ(printed, expected);
    // The registry is gone with the stack; a later close still frees the record, and the next
    // shutdown has nothing to report.
    Close(leaked);
    ::testing::internal::CaptureStderr();
    ShutdownFileModule();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace Corvalen::File
