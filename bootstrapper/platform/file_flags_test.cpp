/*
 * Checks the flag calls against the kernel's own view on files, folders, a pipe and missing paths.
 * The raw inode flags are read through a separate ioctl, so a mistake in the calls under test
 * cannot hide itself. Tests that set the immutable flag skip where the file system keeps no flags
 * or the process may not change them, and hold a guard that clears the flag again, because an
 * immutable entry cannot be deleted.
 */
#include "bootstrapper/platform/file_flags.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bootstrapper/platform/platform_test_support.h"

namespace Bootstrapper {
namespace {

using ostv::testing::WriteFile;
using testing::TempFolder;

// The raw inode flags, -1 when they cannot be read.
long RawFlags(const std::string& path) {
    // Without O_NONBLOCK, opening a pipe for reading would wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int flags = 0;
    const int result = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
    ::close(fd);
    return result == 0 ? flags : -1;
}

// Clears the immutable flag of every path it was given, so the temporary folder can go.
class ImmutableGuard {
public:
    // A guard has to be declared after the TempFolder: locals are destroyed in reverse order, so
    // the flags are cleared before the folder is removed.
    explicit ImmutableGuard(std::vector<std::string> paths) : paths_(std::move(paths)) {}
    ~ImmutableGuard() {
        // Clearing a flag that is not set succeeds, so the guard may run after a test has already
        // cleared it, as well as after an early return.
        for (const std::string& path : paths_)
            SetFileFlags(path.c_str(), 0);
    }

private:
    std::vector<std::string> paths_;
};

TEST(FileFlagsTest, PlainFilesAndFoldersHaveNoImmutableFlag) {
    TempFolder temp;
    const std::string file = temp.File("file");
    ASSERT_TRUE(WriteFile(file, "x"));
    for (const std::string& path : {file, temp.path()}) {
        SCOPED_TRACE(path);
        // Starts with all bits set, so the 0 expected below must have been written by the call.
        uint32_t flags = 0xFFFFFFFF;
        ASSERT_TRUE(GetFileFlags(path.c_str(), &flags));
        EXPECT_EQ(flags, 0u);
        EXPECT_TRUE(SetFileFlags(path.c_str(), 0)) << "nothing to clear";
    }
}

TEST(FileFlagsTest, MissingPathsCannotBeExamined) {
    TempFolder temp;
    // A value no call would report; finding it again shows that a failed query leaves the output
    // alone.
    uint32_t flags = 7;
    EXPECT_FALSE(GetFileFlags(temp.File("missing").c_str(), &flags));
    EXPECT_EQ(flags, 7u);
    EXPECT_FALSE(SetFileFlags(temp.File("missing").c_str(), 0));
    EXPECT_FALSE(GetFileFlags(nullptr, &flags));
    EXPECT_FALSE(GetFileFlags(temp.path().c_str(), nullptr));
    EXPECT_FALSE(SetFileFlags(nullptr, 0));
    EXPECT_FALSE(HasFileFlags(temp.File("missing").c_str()));
}

// A pipe reports no flags and accepts a request to clear them, but a request to set one fails,
// since it could not be carried out.
TEST(FileFlagsTest, OtherKindsOfFileCarryNoFlagsAndAreNotOpened) {
    TempFolder temp;
    const std::string fifo = temp.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe for reading would wait for a writer; the calls return at once.
    uint32_t flags = 5;
    EXPECT_TRUE(GetFileFlags(fifo.c_str(), &flags));
    EXPECT_EQ(flags, 0u);
    EXPECT_TRUE(SetFileFlags(fifo.c_str(), 0));
    EXPECT_FALSE(SetFileFlags(fifo.c_str(), kUserImmutable));
    EXPECT_FALSE(HasFileFlags(fifo.c_str()));
}

TEST(FileFlagsTest, ImmutableFlagIsSetReadAndClearedKeepingTheOtherFlags) {
    TempFolder temp;
    const std::string file = temp.File("file");
    const std::string folder = temp.File("folder");
    ASSERT_TRUE(WriteFile(file, "x"));
    std::filesystem::create_directory(folder);
    if (!HasFileFlags(file.c_str()))
        GTEST_SKIP() << "the file system of " << temp.path() << " keeps no inode flags";
    // In place before the first flag is set, so that a failed ASSERT or a skip inside the loops
    // also leads to clearing.
    ImmutableGuard guard({file, folder});

    for (const std::string& path : {file, folder}) {
        // Either bit alone is enough to set the single inode flag: asking for 0x2 reads back as
        // 0x20002, the same as asking for both.
        for (const uint32_t asked : {kUserImmutable, kSystemImmutable, kImmutableFlags}) {
            SCOPED_TRACE(path + " asked " + std::to_string(asked));
            const long before = RawFlags(path);
            ASSERT_GE(before, 0);
            if (!SetFileFlags(path.c_str(), asked)) {
                // Only a missing privilege excuses a refusal; any other error fails the test
                // instead of skipping it.
                ASSERT_EQ(errno, EPERM);
                GTEST_SKIP() << "changing the immutable flag needs CAP_LINUX_IMMUTABLE";
            }
            uint32_t flags = 0;
            ASSERT_TRUE(GetFileFlags(path.c_str(), &flags));
            EXPECT_EQ(flags, kImmutableFlags) << "one Linux flag, reported as both";
            EXPECT_EQ(RawFlags(path), before | FS_IMMUTABLE_FL);
            // Even root is refused here, which shows that the flag works and is not merely
            // recorded.
            EXPECT_NE(::chmod(path.c_str(), 0777), 0) << "an immutable file keeps its mode";

            EXPECT_TRUE(SetFileFlags(path.c_str(), asked)) << "already so";
            EXPECT_TRUE(SetFileFlags(path.c_str(), 0));
            ASSERT_TRUE(GetFileFlags(path.c_str(), &flags));
            EXPECT_EQ(flags, 0u);
            EXPECT_EQ(RawFlags(path), before) << "the other inode flags are kept";
            EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
        }
    }
}

TEST(FileFlagsTest, ImmutableFlagOfAFileThatCannotBeOpenedIsStillSeen) {
    // The owner of a file may lack the read right that opening it for the flag query needs; the
    // flag is then read from the file's status. As root, a child that has become another user
    // looks at a file of that user with mode 0.
    TempFolder temp;
    const std::string file = temp.File("locked");
    ASSERT_TRUE(WriteFile(file, "x"));
    if (!HasFileFlags(file.c_str()))
        GTEST_SKIP() << "the file system keeps no inode flags";
    const bool root = ::geteuid() == 0;
    // A user id without root's rights; root opens a file whatever its mode, so only another user
    // can meet the refusal this test needs.
    constexpr uid_t kOther = 65534;
    if (root) {
        // The other user must be able to pass through the folder, since reading a file's status
        // needs search permission on the way to it.
        ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
        ASSERT_EQ(::chown(file.c_str(), kOther, kOther), 0);
    }
    // Owner and mode are set before the flag, because an immutable file refuses both changes.
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    ImmutableGuard guard({file});
    if (!SetFileFlags(file.c_str(), kUserImmutable))
        GTEST_SKIP() << "changing the immutable flag needs CAP_LINUX_IMMUTABLE";

    if (!root) {
        ASSERT_LT(::open(file.c_str(), O_RDONLY), 0);
        uint32_t flags = 0;
        ASSERT_TRUE(GetFileFlags(file.c_str(), &flags));
        EXPECT_EQ(flags, kImmutableFlags);
        return;
    }
    // An assertion that fails in the child would not reach the parent's test results, so the child
    // reports through its exit code, with a different number for each step. It leaves with _exit,
    // which runs no destructors: the guard and the temporary folder remain the parent's to clean
    // up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: after setuid the process is no longer root and could not change
        // it.
        if (::setgid(kOther) != 0 || ::setuid(kOther) != 0)
            ::_exit(10);
        const int fd = ::open(file.c_str(), O_RDONLY);
        if (fd >= 0)
            ::_exit(11);  // the query would not need the status
        uint32_t flags = 0;
        // The query's own open is refused like the one above, so a right answer can only come from
        // the file's status.
        if (!GetFileFlags(file.c_str(), &flags))
            ::_exit(12);
        ::_exit(flags == kImmutableFlags ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code has a meaning only when the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace Bootstrapper
