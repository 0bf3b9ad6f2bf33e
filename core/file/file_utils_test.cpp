/*
 * Exercises the file utilities against real files, pipes and devices in a fresh folder per test,
 * and the archive side against files held in memory. Failures and mid-read changes are produced by
 * a recording layer pushed on the process-wide stack, or by switches on the memory files. The
 * tests set process-wide state (the recorder, the effective user, the archive IO table), so each
 * one has to put it back before the next runs. Sentinel values such as 42, 77 or "unchanged" are
 * planted in outputs and in the last error to prove that a call left them alone.
 */
#include "core/file/file_utils.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/error/error.h"
#include "core/file/directory_utils.h"
#include "core/file/file_api.h"
#include "core/file/file_test_support.h"

namespace Corvalen::File {
namespace {

using System_Kovex::IOFileRecord;
using Testing::GetRecorder;
using Testing::Pattern;
using Testing::ReadFile;
using Testing::ScopedRecordingLayer;
using Testing::TempDir;
using Testing::WriteFile;

// Gives each test its own folder and starts it with no last error and an empty error chain, so
// that an assertion on the last error sees what this test caused. The chain is emptied again
// afterwards.
class FileUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        Error::SetLastError(0);
        Error::SetErrorChain(nullptr);
    }
    void TearDown() override { Error::SetErrorChain(nullptr); }
    std::string Path(const std::string& name) const { return dir_ / name; }
    // A failed open is recorded with EXPECT and yields null, because a function returning a value
    // cannot use ASSERT; tests stop on the null themselves.
    StreamRecord* OpenFile(const std::string& name, uint32_t mode) {
        StreamRecord* stream = nullptr;
        EXPECT_TRUE(Open(Path(name).c_str(), mode, &stream));
        return stream;
    }

    TempDir dir_;
};

// --- ReadWholeFile --------------------------------------------------------------------------

TEST_F(FileUtilsTest, ReadWholeFileGivesATerminatedCopy) {
    WriteFile(Path("five"), "hello");
    StreamRecord* stream = OpenFile("five", FILE_MODE_OPEN_READ);
    ASSERT_NE(stream, nullptr);
    char* buffer = nullptr;
    // -1 is no possible length, so the 5 below must have been written by the call.
    int32_t length = -1;
    ASSERT_TRUE(ReadWholeFile(stream, &buffer, &length));
    EXPECT_EQ(length, 5);
    EXPECT_EQ(std::memcmp(buffer, "hello", 6), 0);  // six bytes, the last one 0
    std::free(buffer);
    buffer = nullptr;
    EXPECT_TRUE(ReadWholeFile(stream, &buffer, nullptr));  // the length is optional
    std::free(buffer);
    Close(stream);
}

TEST_F(FileUtilsTest, ReadWholeFileRefusesEmptyAndShortFiles) {
    WriteFile(Path("empty"), "");
    StreamRecord* empty = OpenFile("empty", FILE_MODE_OPEN_READ);
    ASSERT_NE(empty, nullptr);
    // An address that malloc would not return: if the call stored anything, even null, the
    // comparison below would notice. The pointer is compared and not dereferenced.
    char* buffer = reinterpret_cast<char*>(0x1);  // untouched: nothing allocated
    int32_t length = 77;
    EXPECT_FALSE(ReadWholeFile(empty, &buffer, &length));
    EXPECT_EQ(buffer, reinterpret_cast<char*>(0x1));
    EXPECT_EQ(length, 77);
    Close(empty);

    // The stream's cached size says 10 bytes, but the file was cut meanwhile.
    WriteFile(Path("shrunk"), Pattern(10));
    StreamRecord* shrunk = OpenFile("shrunk", FILE_MODE_OPEN_READ);
    ASSERT_NE(shrunk, nullptr);
    // Cuts the file by name behind the open stream, so the 10 bytes still expected cannot all be
    // read. This failure comes after the allocation, which is why the buffer is expected to be
    // null here and not left as it was.
    ASSERT_EQ(truncate(Path("shrunk").c_str(), 4), 0);
    buffer = nullptr;
    EXPECT_FALSE(ReadWholeFile(shrunk, &buffer, &length));
    EXPECT_EQ(buffer, nullptr);
    // Still the 77 from before the first call: the length is stored after a complete read and not
    // on a failure.
    EXPECT_EQ(length, 77);
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_END_OF_FILE);  // the read's error stays
    Close(shrunk);

    EXPECT_FALSE(ReadWholeFile(nullptr, &buffer, &length));
}

// --- ReadSmallFile --------------------------------------------------------------------------

TEST_F(FileUtilsTest, ReadSmallFileAtAndOverItsLimit) {
    struct Case {
        const char* name;
        size_t size;
        size_t limit;
        SmallFileResult result;
    };
    // The sizes sit on both sides of two borders, the limit and the 16384-byte piece. At a limit
    // of 16384 the first read asks for a full piece and the second for 1 byte: a file of 16384
    // gives 0 there and is kRead, one of 16385 gives 1 and is kTooLarge. For 40001 bytes against
    // 40000, two full pieces leave 7232, so the third read asks for 7233 and gets them all.
    const Case cases[] = {
        {"empty file, no room", 0, 0, SmallFileResult::kRead},
        {"one byte, no room", 1, 0, SmallFileResult::kTooLarge},
        {"exactly the limit", 5, 5, SmallFileResult::kRead},
        {"one over the limit", 6, 5, SmallFileResult::kTooLarge},
        {"far over the limit", 100000, 10, SmallFileResult::kTooLarge},
        // Sizes around the reads' own piece of 16384 bytes.
        {"a piece exactly", 16384, 16384, SmallFileResult::kRead},
        {"a piece and one byte", 16385, 16384, SmallFileResult::kTooLarge},
        {"several pieces, below the limit", 40000, 1u << 20, SmallFileResult::kRead},
        {"several pieces, one over", 40001, 40000, SmallFileResult::kTooLarge},
        {"no limit to speak of", 3, SIZE_MAX, SmallFileResult::kRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = Pattern(c.size);
        ASSERT_TRUE(WriteFile(Path("file"), content));
        // An arbitrary earlier error that both kRead and kTooLarge must hand back.
        Error::SetLastError(42);
        std::string out = "unchanged";
        EXPECT_EQ(ReadSmallFile(Path("file").c_str(), c.limit, &out), c.result);
        // A file that is too large still gives its first `limit` bytes.
        EXPECT_EQ(out, content.substr(0, c.limit));
        EXPECT_EQ(Error::GetLastError(), 42);  // reaching the end is no error of the caller's
    }
}

TEST_F(FileUtilsTest, ReadSmallFileTrustsNoReportedSize) {
    // /proc files report a size of 0 and hold text all the same.
    struct stat info {};
    ASSERT_EQ(stat("/proc/self/status", &info), 0);
    // Checks the premise first: if the system reported a real size here, the reads below would
    // prove nothing.
    ASSERT_EQ(info.st_size, 0);
    std::string status;
    ASSERT_EQ(ReadSmallFile("/proc/self/status", 1u << 20, &status), SmallFileResult::kRead);
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(status.rfind("Name:", 0), 0u) << status;
    std::string start;
    // The limit equals the length of "Name:", so the cut text can be compared exactly although the
    // rest differs from run to run.
    EXPECT_EQ(ReadSmallFile("/proc/self/status", 5, &start), SmallFileResult::kTooLarge);
    EXPECT_EQ(start, "Name:");

    // A stream opened on a 10-byte file that shrinks to 4 before the read reads the 4 bytes that
    // remain; one that grows to 30 reads all 30 (a size taken at open would read 10 of them).
    ScopedRecordingLayer recording;
    const std::string path = Path("changing");
    struct Change {
        const char* name;
        std::string after;
    };
    const Change changes[] = {{"shrinks", Pattern(4)}, {"grows", Pattern(30)}};
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        ASSERT_TRUE(WriteFile(path, Pattern(10)));
        // The layer runs this before it passes a request on, so the file changes after the open
        // and before the first bytes are read. One read of up to 101 bytes then finds 4 or 30,
        // comes back short and ends the loop.
        GetRecorder().before = [&](FileRequest* request) {
            if (request->op == FILE_OP_READ)
                WriteFile(path, change.after);
        };
        std::string out;
        EXPECT_EQ(ReadSmallFile(path.c_str(), 100, &out), SmallFileResult::kRead);
        EXPECT_EQ(out, change.after);
        // The callback refers to this round's loop variable, so it is removed before that goes out
        // of scope.
        GetRecorder().before = nullptr;
    }
}

TEST_F(FileUtilsTest, ReadSmallFileReadsAPipeToItsEnd) {
    const std::string path = Path("fifo");
    // A pipe needs both ends at once: each open waits for the other, so the writer must run on its
    // own thread.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // More than a pipe's buffer and more than one piece, so the reads come back in parts.
    const std::string content = Pattern(200000);
    std::thread writer([&] {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
        ASSERT_GE(fd, 0);
        size_t done = 0;
        // write may take only a part of what it is given, so the loop goes on from what was
        // accepted.
        while (done < content.size()) {
            const ssize_t n = write(fd, content.data() + done, content.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // Closing the last write end is what gives the reader its end of file; without it the read
        // would wait for more.
        close(fd);
    });
    std::string out;
    EXPECT_EQ(ReadSmallFile(path.c_str(), content.size(), &out, SmallFileKinds::kAny),
              SmallFileResult::kRead);
    // Joined before the content is compared, and before the locals that the thread refers to are
    // destroyed.
    writer.join();
    EXPECT_EQ(out, content);
}

// What stands where a file is expected and is none: refused at once, never waited on or read
// without end. The read runs on a thread of its own so that a wait shows as a failure (and is
// then ended by a writer) rather than as a test that never ends.
TEST_F(FileUtilsTest, ReadSmallFileRefusesWhatIsNoRegularFile) {
    const std::string fifo = Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Links to a device and to a pipe show that the kind is judged by the target; the link to a
    // plain file further down must still be read.
    ASSERT_EQ(symlink("/dev/zero", Path("zero").c_str()), 0);
    ASSERT_EQ(symlink(fifo.c_str(), Path("to-fifo").c_str()), 0);
    ASSERT_TRUE(WriteFile(Path("file"), "text"));
    ASSERT_EQ(symlink(Path("file").c_str(), Path("to-file").c_str()), 0);
    struct Case {
        const char* name;
        std::string path;
        SmallFileResult result;
        std::string content;
    };
    const Case cases[] = {
        {"a named pipe without a writer", fifo, SmallFileResult::kNotRegular, ""},
        {"a link to a named pipe", Path("to-fifo"), SmallFileResult::kNotRegular, ""},
        {"a link to /dev/zero", Path("zero"), SmallFileResult::kNotRegular, ""},
        {"/dev/null", "/dev/null", SmallFileResult::kNotRegular, ""},
        {"a link to a file is followed", Path("to-file"), SmallFileResult::kRead, "text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "unchanged";
        // The async policy is needed: a deferred task would not start until get, and wait_for
        // would never report it ready.
        auto read = std::async(std::launch::async,
                               [&] { return ReadSmallFile(c.path.c_str(), 1u << 20, &out); });
        if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the read waits";
            // Opening for writing without blocking succeeds when a reader has the pipe open and
            // fails at once otherwise, so the rescue cannot hang itself. Closing the descriptor
            // then ends the stuck read, and get below can return. A device without end needs no
            // such help, as the limit of 1 MiB stops it.
            const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0)
                close(writer);
        }
        EXPECT_EQ(read.get(), c.result);
        EXPECT_EQ(out, c.result == SmallFileResult::kRead ? c.content : "unchanged");
    }
    // The refusal is the file API's: any reader opening with the mode gets it, with its reason.
    Error::SetLastError(0);
    // Asked again on this thread, since the last error belongs to the thread that made the call
    // and the reads above ran on others.
    StreamRecord* stream = nullptr;
    EXPECT_FALSE(Open(fifo.c_str(), FILE_MODE_OPEN_READ | FILE_MODE_REGULAR_ONLY, &stream));
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_OPEN_FAILED);
    ASSERT_TRUE(Open(Path("file").c_str(), FILE_MODE_OPEN_READ | FILE_MODE_REGULAR_ONLY, &stream));
    // The descriptor of a file so opened blocks again, as every other one does.
    EXPECT_EQ(fcntl(stream->fd, F_GETFL) & O_NONBLOCK, 0);
    Close(stream);
}

TEST_F(FileUtilsTest, ReadSmallFileFailures) {
    ASSERT_EQ(mkdir(Path("folder").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(Path("file"), "text"));
    struct Case {
        const char* name;
        std::string path;
        SmallFileResult result;
    };
    // Both kinds of folder path must come out as kFolder, while a path below a plain file cannot
    // be looked up at all and stays kUnreadable like a missing one.
    const Case cases[] = {
        {"missing", Path("missing"), SmallFileResult::kUnreadable},
        {"below a file", Path("file") + "/x", SmallFileResult::kUnreadable},
        {"a folder", Path("folder"), SmallFileResult::kFolder},
        {"a folder with its separator", Path("folder") + "/", SmallFileResult::kFolder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "unchanged";
        Error::SetLastError(0);
        EXPECT_EQ(ReadSmallFile(c.path.c_str(), 100, &out), c.result);
        EXPECT_EQ(out, "unchanged");
        EXPECT_NE(Error::GetLastError(), 0);  // the file API's reason stays
    }
    std::string out;
    // Null arguments are answered before anything is opened.
    EXPECT_EQ(ReadSmallFile(nullptr, 100, &out), SmallFileResult::kUnreadable);
    EXPECT_EQ(ReadSmallFile(Path("file").c_str(), 100, nullptr), SmallFileResult::kUnreadable);

    // A read that fails on the way (a layer refusing it) is no short file.
    ScopedRecordingLayer recording;
    // Set after the layer is pushed, because its constructor resets the recorder. Only reads are
    // refused; the open and the close still go through.
    GetRecorder().failOp = FILE_OP_READ;
    GetRecorder().failCode = Error::ERROR_OS_BASE + EIO;
    // The refused read must not leave an empty or partial text here.
    out = "unchanged";
    EXPECT_EQ(ReadSmallFile(Path("file").c_str(), 100, &out), SmallFileResult::kUnreadable);
    EXPECT_EQ(out, "unchanged");
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_OS_BASE + EIO);
    EXPECT_EQ(GetRecorder().Count(FILE_OP_CLOSE), 1u);  // the stream is not left open
}

// --- ChownToLoginUser -----------------------------------------------------------------------

TEST_F(FileUtilsTest, OutOfSpaceIsToldHoweverTheFailureReportedIt) {
    // A real one: /dev/full refuses every write with ENOSPC.
    StreamRecord* full = nullptr;
    ASSERT_TRUE(Open("/dev/full", FILE_MODE_WRITE | FILE_MODE_MUST_EXIST, &full));
    // Cleared after the open, so that the answer below can come from the write alone.
    ClearFailure();
    int32_t count = 4;
    EXPECT_FALSE(Write(full, "data", &count));
    EXPECT_TRUE(IsOutOfSpace());
    Close(full);

    struct Case {
        const char* name;
        int32_t lastError;
        int savedErrno;
        bool outOfSpace;
    };
    // Each row is one way of reporting a failure: by the last error alone, by both values, or by
    // the saved errno beside a general code. ERROR_OPEN_FAILED appears with ENOSPC and with
    // EACCES, so in those rows the saved errno decides.
    const Case cases[] = {
        {"nothing failed", 0, 0, false},
        {"a seek or size beyond the volume", Error::ERROR_NO_SPACE, 0, true},
        {"a write on a full volume", Error::ERROR_OS_BASE + ENOSPC, ENOSPC, true},
        {"a write over the quota", Error::ERROR_OS_BASE + EDQUOT, EDQUOT, true},
        {"an open that could not create", Error::ERROR_OPEN_FAILED, ENOSPC, true},
        {"a folder that could not be made", Error::ERROR_INVALID, EDQUOT, true},
        {"a refused open", Error::ERROR_OPEN_FAILED, EACCES, false},
        {"a failed read", Error::ERROR_OS_BASE + EIO, EIO, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Error::SetLastError(c.lastError);
        Error::SetSavedOsError(c.savedErrno);
        EXPECT_EQ(IsOutOfSpace(), c.outOfSpace);
        ClearFailure();
        // Rows that carry the reason in both places would still answer true if ClearFailure forgot
        // only one of them.
        EXPECT_FALSE(IsOutOfSpace());
    }

    // A folder whose creation fails keeps the system's reason beside whatever the caller sets.
    ASSERT_TRUE(WriteFile(Path("file"), "x"));
    ClearFailure();
    // The parent is a plain file, so the system refuses with ENOTDIR; that is a reason unlike lack
    // of room and easy to tell from a leftover.
    EXPECT_FALSE(CreateDirectoryWithMode((Path("file") + "/sub").c_str(), false, 0755));
    EXPECT_EQ(Error::GetSavedOsError(), ENOTDIR);
}

TEST_F(FileUtilsTest, ChownToLoginUser) {
    // A planted error that must survive both failures, since the function sets none of its own.
    Error::SetLastError(555);
    EXPECT_FALSE(ChownToLoginUser(Path("missing").c_str()));
    EXPECT_FALSE(ChownToLoginUser(nullptr));
    EXPECT_EQ(Error::GetLastError(), 555);

    WriteFile(Path("mine"), "x");
    char login[LOGIN_NAME_MAX + 1];
    // Finds the login user independently of the function under test. A session without a login
    // name, as in many containers, gives null, and the test then expects a refusal.
    struct passwd* user = getlogin_r(login, sizeof login) == 0 ? getpwnam(login) : nullptr;
    if (user == nullptr) {
        EXPECT_FALSE(ChownToLoginUser(Path("mine").c_str()));  // no login user to give it to
        return;
    }
    // Giving a file to oneself is allowed without privileges, so the test can go on when the login
    // user is the one running it.
    if (geteuid() != 0 && geteuid() != user->pw_uid)
        GTEST_SKIP() << "only root may give files away";
    EXPECT_TRUE(ChownToLoginUser(Path("mine").c_str()));
    struct stat st;
    ASSERT_EQ(lstat(Path("mine").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user->pw_uid);
}

TEST_F(FileUtilsTest, EffectiveUserSeam) {
    EXPECT_EQ(GetEffectiveUser(), static_cast<uint32_t>(geteuid()));
    SetEffectiveUserForTesting(4242);
    EXPECT_EQ(GetEffectiveUser(), 4242u);
    // The override is process-wide and would otherwise reach the tests that follow.
    SetEffectiveUserForTesting(-1);
    EXPECT_EQ(GetEffectiveUser(), static_cast<uint32_t>(geteuid()));
}

// --- IO streams -----------------------------------------------------------------------------

// An archive-side file held in memory, reached through an archive IO of the test's own. Its
// cell holds the file itself where the engine's cells hold its records.
struct MemoryIOFile {
    // One call as the archive IO received it, noted before a refusal is answered, so refused calls
    // are in the list too.
    struct Seen {
        std::string op;
        System_Kovex::IOHandle handle;
        int64_t offset;  // for "setSize" the size
        int32_t count;
    };
    // A handle is the address of this cell, and the cell holds the address of the whole object, so
    // following the handle leads back here. A copy would keep the address of the original, so
    // these objects must be used where they were created.
    IOFileRecord* cell = reinterpret_cast<IOFileRecord*>(this);
    std::string data;
    std::vector<Seen> seen;
    bool refuse = false;
    int32_t shortBy = 0;  // a read reports this many bytes fewer
};

MemoryIOFile* FileOf(System_Kovex::IOHandle handle) {
    // The reverse of the cast that filled the cell; it holds only for handles made from a
    // MemoryIOFile.
    return reinterpret_cast<MemoryIOFile*>(*handle);
}

bool MemoryRead(System_Kovex::IOHandle handle, void* buffer, int64_t offset, int32_t* count) {
    MemoryIOFile* file = FileOf(handle);
    file->seen.push_back({"read", handle, offset, *count});
    if (file->refuse)
        return false;
    const size_t at = static_cast<size_t>(offset);
    // Reads stop at the end of the data: with 100 bytes held, 20 asked for at offset 90 give 10,
    // and an offset at or past the end gives 0. The count is the only sign of it, as the answer is
    // still true.
    const size_t n = at < file->data.size() ? std::min<size_t>(*count, file->data.size() - at) : 0;
    std::memcpy(buffer, file->data.data() + at, n);
    *count = static_cast<int32_t>(n) - file->shortBy;
    return true;
}

bool MemoryWrite(System_Kovex::IOHandle handle, const void* buffer, int64_t offset, int32_t count) {
    MemoryIOFile* file = FileOf(handle);
    file->seen.push_back({"write", handle, offset, count});
    if (file->refuse)
        return false;
    // Writing past the end fills the gap with zero bytes, as a sparse file would read. 100 bytes
    // written at offset 5 into an empty file make 105.
    const size_t end = static_cast<size_t>(offset) + count;
    if (file->data.size() < end)
        file->data.resize(end, '\0');
    std::memcpy(file->data.data() + offset, buffer, count);
    return true;
}

bool MemorySetSize(System_Kovex::IOHandle handle, int64_t size) {
    MemoryIOFile* file = FileOf(handle);
    file->seen.push_back({"setSize", handle, size, 0});
    // The size changes even when the call is set to be refused; refuse affects only the answer.
    file->data.resize(static_cast<size_t>(size), '\0');
    return !file->refuse;
}

bool MemoryFlush(System_Kovex::IOHandle handle) {
    MemoryIOFile* file = FileOf(handle);
    file->seen.push_back({"flush", handle, 0, 0});
    return !file->refuse;
}

// SetArchiveIO keeps the pointer and not a copy, so the table must have static lifetime.
constinit const ArchiveIOOps kMemoryIO{&MemoryRead, &MemoryWrite, &MemorySetSize, &MemoryFlush};

class FileUtilsIOTest : public FileUtilsTest {
protected:
    void SetUp() override {
        FileUtilsTest::SetUp();
        // Installed for each test and taken out in TearDown, so that the tests of the plain
        // fixture run with no archive IO.
        SetArchiveIO(&kMemoryIO);
    }
    void TearDown() override {
        SetArchiveIO(nullptr);
        FileUtilsTest::TearDown();
    }
};

TEST_F(FileUtilsIOTest, CopyStreamRangeBetweenEveryKindOfEnd) {
    const std::string source = Pattern(20000);
    // Nothing, less than the 4096 bytes that the record's buffer is declared with, exactly that
    // many, and more. The longest range ends at 10300, within the 20000 bytes of the source.
    for (size_t length : {size_t{0}, size_t{100}, size_t{4096}, size_t{10000}}) {
        SCOPED_TRACE(length);
        const auto n = static_cast<int32_t>(length);
        const std::string expected = source.substr(300, length);

        // file -> file
        WriteFile(Path("src"), source);
        WriteFile(Path("dst"), "");
        StreamRecord* in = OpenFile("src", FILE_MODE_OPEN_READ);
        StreamRecord* out = OpenFile("dst", FILE_MODE_READ | FILE_MODE_WRITE);
        ASSERT_NE(in, nullptr);
        ASSERT_NE(out, nullptr);
        StreamCopyRecord fileToFile{nullptr, in, nullptr, out, {}};
        EXPECT_TRUE(CopyStreamRange(&fileToFile, 300, 7, n));
        // The copy lands at offset 7, so the seven bytes before it are skipped. A copy of length 0
        // leaves the file empty, where substr(7) would throw, so that case starts at 0.
        EXPECT_EQ(ReadFile(Path("dst")).substr(length == 0 ? 0 : 7), expected);

        // file -> IO
        MemoryIOFile ioOut;
        StreamCopyRecord fileToIO{nullptr, in, &ioOut.cell, out, {}};  // the IO end wins
        EXPECT_TRUE(CopyStreamRange(&fileToIO, 300, 0, n));
        EXPECT_EQ(ioOut.data, expected);
        // One entry even for length 0: an empty copy still reaches the archive IO, once.
        ASSERT_EQ(ioOut.seen.size(), 1u);
        EXPECT_EQ(ioOut.seen[0].op, "write");
        EXPECT_EQ(ioOut.seen[0].handle, &ioOut.cell);
        EXPECT_EQ(ioOut.seen[0].count, n);

        // IO -> file, and IO -> IO
        MemoryIOFile ioIn;
        ioIn.data = source;
        WriteFile(Path("dst2"), "");
        StreamRecord* out2 = OpenFile("dst2", FILE_MODE_READ | FILE_MODE_WRITE);
        StreamCopyRecord ioToFile{&ioIn.cell, nullptr, nullptr, out2, {}};
        EXPECT_TRUE(CopyStreamRange(&ioToFile, 300, 0, n));
        EXPECT_EQ(ReadFile(Path("dst2")), expected);
        EXPECT_EQ(ioIn.seen.back().op, "read");
        EXPECT_EQ(ioIn.seen.back().offset, 300);

        MemoryIOFile ioOut2;
        StreamCopyRecord ioToIO{&ioIn.cell, nullptr, &ioOut2.cell, nullptr, {}};
        EXPECT_TRUE(CopyStreamRange(&ioToIO, 300, 5, n));
        // The five bytes before the destination offset are filler. The min keeps substr from
        // throwing should fewer than five bytes have arrived.
        EXPECT_EQ(ioOut2.data.substr(std::min<size_t>(5, ioOut2.data.size())), expected);
        Close(in);
        Close(out);
        Close(out2);
    }
}

TEST_F(FileUtilsIOTest, CopyStreamRangeFailures) {
    WriteFile(Path("src"), Pattern(100));
    WriteFile(Path("dst"), "");
    StreamRecord* in = OpenFile("src", FILE_MODE_OPEN_READ);
    StreamRecord* out = OpenFile("dst", FILE_MODE_READ | FILE_MODE_WRITE);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    MemoryIOFile io;
    io.data = Pattern(100);
    // An empty cell differs from a null handle: &noRecord is a real handle and so is chosen as the
    // end, but it leads to no record and the copy must fail.
    IOFileRecord* noRecord = nullptr;

    struct Case {
        const char* label;
        StreamCopyRecord* record;
        int64_t sourceOffset;
        int32_t length;
    };
    StreamCopyRecord pastTheEnd{nullptr, in, nullptr, out, {}};
    StreamCopyRecord emptySource{nullptr, nullptr, nullptr, out, {}};
    StreamCopyRecord emptyCell{&noRecord, nullptr, nullptr, out, {}};
    StreamCopyRecord emptyDestination{nullptr, in, nullptr, nullptr, {}};
    StreamCopyRecord toEmptyCell{nullptr, in, &noRecord, nullptr, {}};
    StreamCopyRecord fromIO{&io.cell, nullptr, nullptr, out, {}};
    // The first row asks for bytes 90 to 110 of a file of 100. In the two destination rows the
    // source can be read, so the failure comes from the far end.
    const Case cases[] = {
        {"stream read past the end", &pastTheEnd, 90, 20},
        {"negative length", &pastTheEnd, 0, -1},
        {"no source", &emptySource, 0, 10},
        {"source cell empty", &emptyCell, 0, 10},
        {"no destination", &emptyDestination, 0, 10},
        {"destination cell empty", &toEmptyCell, 0, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_FALSE(CopyStreamRange(c.record, c.sourceOffset, 0, c.length));
    }
    EXPECT_EQ(ReadFile(Path("dst")), "");  // nothing written by any failed copy

    // The read answers true but reports 9 of 10 bytes, so only the comparison of the count can
    // catch it.
    io.shortBy = 1;  // an IO read that delivers less than asked
    EXPECT_FALSE(CopyStreamRange(&fromIO, 0, 0, 10));
    io.shortBy = 0;
    io.refuse = true;
    EXPECT_FALSE(CopyStreamRange(&fromIO, 0, 0, 10));
    io.refuse = false;
    // The same record succeeds once both switches are off, which shows that the failures came from
    // them and not from how it was built.
    EXPECT_TRUE(CopyStreamRange(&fromIO, 0, 0, 10));

    // Without an archive IO no archive file can be read.
    SetArchiveIO(nullptr);
    // The cell still holds a record here, so this failure is due to the absent table.
    EXPECT_FALSE(CopyStreamRange(&fromIO, 0, 0, 10));
    SetArchiveIO(&kMemoryIO);

    // The IO write's answer is the result.
    MemoryIOFile refusing;
    refusing.refuse = true;
    StreamCopyRecord toRefusing{nullptr, in, &refusing.cell, nullptr, {}};
    EXPECT_FALSE(CopyStreamRange(&toRefusing, 0, 0, 10));
    Close(in);
    Close(out);
}

TEST_F(FileUtilsIOTest, SetSizeAndFlushOfIOHandles) {
    EXPECT_TRUE(SetIOHandleSize(nullptr, 123));  // an empty handle does nothing
    EXPECT_TRUE(FlushIOHandle(nullptr));

    MemoryIOFile io;
    io.data = "abcdef";
    EXPECT_TRUE(SetIOHandleSize(&io.cell, 3));
    EXPECT_TRUE(FlushIOHandle(&io.cell));
    // Exactly two: the calls with a null handle above reached no file.
    ASSERT_EQ(io.seen.size(), 2u);
    EXPECT_EQ(io.seen[0].op, "setSize");
    EXPECT_EQ(io.seen[0].offset, 3);
    EXPECT_EQ(io.seen[0].handle, &io.cell);
    EXPECT_EQ(io.seen[1].op, "flush");
    EXPECT_EQ(io.data, "abc");
    io.refuse = true;
    EXPECT_FALSE(FlushIOHandle(&io.cell));  // the archive IO's answer

    IOFileRecord* emptyCell = nullptr;
    EXPECT_FALSE(SetIOHandleSize(&emptyCell, 1));
    EXPECT_FALSE(FlushIOHandle(&emptyCell));
    io.refuse = false;
    SetArchiveIO(nullptr);  // no archive engine: nothing to size or flush
    EXPECT_FALSE(SetIOHandleSize(&io.cell, 1));
    EXPECT_FALSE(FlushIOHandle(&io.cell));
    // The three are the resize, the flush and the refused flush. The calls with an empty cell or
    // without a table stopped before the archive IO.
    EXPECT_EQ(io.seen.size(), 3u) << "nothing more reached the file";
}

}  // namespace
}  // namespace Corvalen::File
