/*
 * Checks how segment names are derived and what opening, closing and unlinking a shared memory
 * segment do to the file system, the address space and the descriptor table. Results are read back
 * from Linux through fstat, /proc/self/fd and /proc/self/maps as well as from the returned record.
 * A guard object unlinks a segment's name on scope exit, so an assertion that ends a test early
 * leaves no name behind. To test sharing between processes, one test starts this same binary again
 * with the segment's name in an environment variable, and another test answers as the child.
 */
#include "core/memory/shared_memory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/error/error.h"

extern char** environ;

namespace Corvalen::Memory {
namespace {

constexpr const char kChildNameVariable[] = "OSTV_SHM_TEST_CHILD_NAME";
// Less than a page, so the mapped data area still takes one whole page. Both texts fit: the
// parent's 29 bytes start at offset 0, the child's 30 bytes start at offset 50 and end at 80.
constexpr uint64_t kDataSize = 100;
constexpr char kParentText[] = "written by the first process";
constexpr char kChildText[] = "written by the second process";
constexpr uint32_t kHeaderMagic = 0x4F535456;

// The process id keeps simultaneous test runs apart and the counter keeps calls within one run
// apart, as in "ostv-shm-test-1234-layout-0". There is no leading slash; callers that need one add
// it.
std::string UniqueName(const char* tag) {
    static std::atomic<int> counter{0};
    return "ostv-shm-test-" + std::to_string(getpid()) + "-" + tag + "-" +
           std::to_string(counter.fetch_add(1));
}

// Removes the segment's name when the test ends, whatever happened.
struct ScopedName {
    explicit ScopedName(std::string n) : name(std::move(n)) {}
    // The result is ignored because the name may already be gone, as after the explicit unlink in
    // the reopening test, or may never have been created.
    ~ScopedName() { shm_unlink(("/" + name).c_str()); }
    std::string name;
};

// The directory stream opened here has a descriptor of its own, which is counted too. It adds the
// same one to each call, so compare two counts rather than reading one as an absolute number.
int OpenDescriptorCount() {
    int count = 0;
    DIR* folder = opendir("/proc/self/fd");
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(folder);
    return count;
}

// Bytes of the segment mapped into this process (the system may merge the two areas).
uint64_t MappedBytesOf(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    uint64_t bytes = 0;
    for (std::string line; std::getline(maps, line);) {
        const std::string path = "/dev/shm/" + name;
        const std::size_t at = line.find(path);
        if (at == std::string::npos)
            continue;
        const std::size_t after = at + path.size();
        // The name must be followed by the end of the line or a space; otherwise a name ending in
        // "-1" would also match a segment ending in "-10". The space also admits the " (deleted)"
        // that Linux appends after an unlink.
        if (after != line.size() && line[after] != ' ')
            continue;
        unsigned long long start = 0, end = 0;
        // A maps line begins with its address range in hexadecimal, so 7f0000000000-7f0000002000
        // adds 0x2000, or 8192 bytes.
        if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) == 2)
            bytes += end - start;
    }
    return bytes;
}

TEST(SharedMemoryNameTest, SamePathInEitherFormGivesTheSameName) {
    char a[kSharedMemoryNameSize], b[kSharedMemoryNameSize], c[kSharedMemoryNameSize];
    // Letter case and slash direction are folded before hashing, and the size follows the path as
    // decimal text. This call and the next therefore both hash "x:/data/file100", while a size of
    // 101 changes the last digit and with it the name.
    ASSERT_TRUE(MakeSharedMemoryName("X:\\Data\\File", 100, a));
    ASSERT_TRUE(MakeSharedMemoryName("x:/data/file", 100, b));
    ASSERT_TRUE(MakeSharedMemoryName("x:/data/file", 101, c));
    EXPECT_STREQ(a, b);
    EXPECT_STRNE(a, c);
    // MD5 of "x:/data/file100".
    EXPECT_STREQ(a, "D6C227EE277801DD359ED315BD48CE0A");
}

TEST(SharedMemoryNameTest, NameIsThirtyTwoUpperCaseHexDigits) {
    const char* paths[] = {"", nullptr, "/Volumes/Media/Ostravel/Data", "\\\\server\\share"};
    for (const char* path : paths) {
        SCOPED_TRACE(path != nullptr ? path : "(null)");
        char name[kSharedMemoryNameSize];
        // Filled with a character that is no hex digit, so bytes left unwritten fail the digit
        // check, and a length of 32 shows that a terminator was stored.
        std::memset(name, '#', sizeof name);
        ASSERT_TRUE(MakeSharedMemoryName(path, 4096, name));
        // Has to hold before the digits are checked, because strchr also finds the terminating
        // zero and would accept an early end of string as a digit.
        ASSERT_EQ(std::strlen(name), 32u);
        for (int i = 0; i < 32; ++i)
            EXPECT_NE(std::strchr("0123456789ABCDEF", name[i]), nullptr);
    }
    char empty[kSharedMemoryNameSize], missing[kSharedMemoryNameSize];
    MakeSharedMemoryName("", 7, empty);
    MakeSharedMemoryName(nullptr, 7, missing);
    EXPECT_STREQ(empty, missing);
    EXPECT_FALSE(MakeSharedMemoryName("x", 7, nullptr));
}

TEST(SharedMemoryNameTest, SizeCountsAsASigned32BitValueAndLongPathsAreCut) {
    char small[kSharedMemoryNameSize], wrapped[kSharedMemoryNameSize];
    MakeSharedMemoryName("p", 5, small);
    // 2^32 + 5 keeps just 5 in its low 32 bits, so both calls hash the same text.
    MakeSharedMemoryName("p", (uint64_t{1} << 32) + 5, wrapped);
    EXPECT_STREQ(small, wrapped);

    // Beyond 1023 characters nothing more counts, not even the size.
    const std::string longPath(1100, 'a');
    char first[kSharedMemoryNameSize], second[kSharedMemoryNameSize];
    MakeSharedMemoryName(longPath.c_str(), 1, first);
    MakeSharedMemoryName((longPath + "tail").c_str(), 2, second);
    EXPECT_STREQ(first, second);
}

class SharedMemoryTest : public ::testing::Test {
protected:
    // The mask belongs to the whole process, so the old value is kept for TearDown to put back,
    // also after a test that sets masks of its own.
    void SetUp() override { savedMask_ = umask(0); }  // as the program runs
    void TearDown() override { umask(savedMask_); }
    mode_t savedMask_ = 0;
};

TEST_F(SharedMemoryTest, SegmentIsThePageSizedHeaderFollowedByTheData) {
    ScopedName name(UniqueName("layout"));
    SharedMemory* record = OpenSharedMemory(name.name.c_str(), kDataSize);
    ASSERT_NE(record, nullptr);
    const std::size_t page = static_cast<std::size_t>(getpagesize());
    const std::size_t header = GetSharedMemoryHeaderSize();
    // Rounds up to whole pages: with 4096-byte pages, anything from 1 to 4096 header bytes gives
    // 4096. On other page sizes this formula is the whole check.
    EXPECT_EQ(header, (kSharedMemoryHeaderBytes + page - 1) / page * page);
    if (page == 4096) {
        EXPECT_EQ(header, 4096u);
    }

    struct stat info;
    ASSERT_EQ(fstat(record->descriptor, &info), 0);
    // The file size is not rounded up: 4096 + 100 = 4196 bytes with 4096-byte pages.
    EXPECT_EQ(static_cast<std::size_t>(info.st_size), header + kDataSize);
    EXPECT_EQ(record->dataLength, kDataSize);
    EXPECT_TRUE(record->name.empty());  // the user stores it

    std::memcpy(record->data, kParentText, sizeof kParentText);
    std::memcpy(record->header, &kHeaderMagic, sizeof kHeaderMagic);
    // The data area starts right after the header in the segment.
    void* whole = mmap(nullptr, header + kDataSize, PROT_READ, MAP_SHARED, record->descriptor, 0);
    ASSERT_NE(whole, MAP_FAILED);
    EXPECT_STREQ(static_cast<const char*>(whole) + header, kParentText);
    EXPECT_EQ(std::memcmp(whole, &kHeaderMagic, sizeof kHeaderMagic), 0);
    // This extra mapping must go before the bytes are counted below, since it shows up in the maps
    // file under the same segment name.
    munmap(whole, header + kDataSize);

    // Mappings cover whole pages, so the 100 data bytes count as one page, giving 8192 in total
    // with 4096-byte pages.
    EXPECT_EQ(MappedBytesOf(name.name), header + page);
    const int descriptors = OpenDescriptorCount();
    CloseSharedMemory(record);
    EXPECT_EQ(MappedBytesOf(name.name), 0u);
    EXPECT_EQ(OpenDescriptorCount(), descriptors - 1);
    CloseSharedMemory(nullptr);
}

TEST_F(SharedMemoryTest, SegmentIsForItsOwnerOnlyWhateverTheMask) {
    // 0377 is the telling mask: it would reduce a requested 0600 to 0400, so the expected mode
    // cannot come from the creation call's mode argument alone.
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0377}}) {
        SCOPED_TRACE(mask);
        umask(mask);
        ScopedName name(UniqueName("mode"));
        SharedMemory* record = OpenSharedMemory(name.name.c_str(), kDataSize);
        ASSERT_NE(record, nullptr);
        struct stat info;
        ASSERT_EQ(fstat(record->descriptor, &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(info.st_uid, geteuid());
        CloseSharedMemory(record);
    }
}

TEST_F(SharedMemoryTest, ReopeningAttachesToTheSameSegment) {
    ScopedName name(UniqueName("reopen"));
    // Opened with a leading slash here and without one below; both forms must reach the same
    // segment.
    SharedMemory* first = OpenSharedMemory(("/" + name.name).c_str(), kDataSize);
    ASSERT_NE(first, nullptr);
    std::memcpy(first->data, kParentText, sizeof kParentText);
    SharedMemory* second = OpenSharedMemory(name.name.c_str(), kDataSize);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(static_cast<const char*>(second->data), kParentText);
    CloseSharedMemory(first);
    CloseSharedMemory(second);

    // Closing does not remove it; unlinking does.
    SharedMemory* third = OpenSharedMemory(name.name.c_str(), kDataSize);
    ASSERT_NE(third, nullptr);
    EXPECT_STREQ(static_cast<const char*>(third->data), kParentText);
    CloseSharedMemory(third);
    EXPECT_TRUE(UnlinkSharedMemory(name.name.c_str()));
    // Cleared first, so that the ENOENT read below must come from the second unlink.
    Error::SetLastError(Error::ERROR_NONE);
    EXPECT_FALSE(UnlinkSharedMemory(name.name.c_str()));
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_OS_BASE + ENOENT);
}

// The second process: attaches to the segment its parent named, checks what the parent wrote
// and answers in the data and the header. Runs only when started by the test below.
TEST(SharedMemoryChildProcess, AttachesAndAnswers) {
    const char* name = std::getenv(kChildNameVariable);
    if (name == nullptr)
        GTEST_SKIP() << "runs only as the second process of a test";
    SharedMemory* record = OpenSharedMemory(name, kDataSize);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(static_cast<const char*>(record->data), kParentText);
    uint32_t magic = 0;
    std::memcpy(&magic, record->header, sizeof magic);
    EXPECT_EQ(magic, kHeaderMagic);
    // Offset 50 lies beyond the parent's text, and offset 8 in the header beyond the 4-byte magic,
    // so the answers overwrite nothing the parent wrote.
    std::memcpy(static_cast<char*>(record->data) + 50, kChildText, sizeof kChildText);
    const auto pid = static_cast<uint32_t>(getpid());
    std::memcpy(static_cast<char*>(record->header) + 8, &pid, sizeof pid);
    CloseSharedMemory(record);
}

TEST_F(SharedMemoryTest, SecondProcessSeesTheFirstOnesData) {
    ScopedName name(UniqueName("processes"));
    SharedMemory* record = OpenSharedMemory(name.name.c_str(), kDataSize);
    ASSERT_NE(record, nullptr);
    std::memcpy(record->data, kParentText, sizeof kParentText);
    std::memcpy(record->header, &kHeaderMagic, sizeof kHeaderMagic);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    // Must be added before the pointers are collected: growing the vector can move its strings and
    // leave earlier data() pointers dangling.
    environment.push_back(std::string(kChildNameVariable) + "=" + name.name);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe";
    // Limits the child to the answering test; without the filter it would run this test as well
    // and start a further process.
    std::string filter = "--gtest_filter=SharedMemoryChildProcess.AttachesAndAnswers";
    char* argv[] = {program.data(), filter.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // Waiting for the exit orders the child's writes before the reads below. A skipped test also
    // exits with 0, so the text and process id are what prove that the child attached.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    EXPECT_STREQ(static_cast<const char*>(record->data) + 50, kChildText);
    uint32_t childPid = 0;
    std::memcpy(&childPid, static_cast<char*>(record->header) + 8, sizeof childPid);
    EXPECT_EQ(childPid, static_cast<uint32_t>(child));
    CloseSharedMemory(record);
}

TEST_F(SharedMemoryTest, RefusesASegmentOthersCouldReachOrThatIsNotOurs) {
    struct Case {
        const char* name;
        mode_t mode;
        bool otherOwner;
    };
    const Case cases[] = {
        {"left open to everyone", 0666, false},
        {"readable by the group", 0640, false},
        {"planted by another user", 0600, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherOwner && geteuid() != 0) {
            std::printf("skipped: changing an owner needs root\n");
            continue;
        }
        ScopedName name(UniqueName("planted"));
        const int planted = shm_open(("/" + name.name).c_str(), O_RDWR | O_CREAT | O_EXCL, c.mode);
        ASSERT_GE(planted, 0);
        // fchmod is not subject to the umask, so the segment has exactly the mode of the case.
        ASSERT_EQ(fchmod(planted, c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(fchown(planted, 65534, 65534), 0);
        }
        ASSERT_EQ(ftruncate(planted, 8192), 0);

        // Taken while the planted descriptor is open, so it is part of the baseline and the
        // refused open must add nothing to it.
        const int descriptors = OpenDescriptorCount();
        Error::SetLastError(Error::ERROR_NONE);
        EXPECT_EQ(OpenSharedMemory(name.name.c_str(), kDataSize), nullptr);
        EXPECT_EQ(Error::GetLastError(), Error::ERROR_OS_BASE + EACCES);
        EXPECT_EQ(OpenDescriptorCount(), descriptors);
        EXPECT_EQ(MappedBytesOf(name.name), 0u);
        close(planted);
    }
}

TEST_F(SharedMemoryTest, FailedOpenLeavesNothingOpen) {
    struct Case {
        const char* label;
        std::string name;
        uint64_t size;
        int error;  // expected last error
    };
    // The cases fail at different points. For the largest size, adding the header would wrap a
    // 64-bit sum (4096 + 2^64 - 1 gives 4095), and the expected error is the library's own code
    // instead of an errno value on the OS base.
    const Case cases[] = {
        {"data mapping larger than the address space", UniqueName("huge"), uint64_t{1} << 50,
         Error::ERROR_OS_BASE + ENOMEM},
        {"no data", UniqueName("empty"), 0, Error::ERROR_OS_BASE + EINVAL},
        {"size beyond any file", UniqueName("overflow"), ~uint64_t{0}, Error::ERROR_INVALID},
        {"slash inside the name", "ostv/inside", kDataSize, Error::ERROR_OS_BASE + EINVAL},
        {"empty name", "", kDataSize, Error::ERROR_OS_BASE + EINVAL},
        {"only a slash", "/", kDataSize, Error::ERROR_OS_BASE + EINVAL},
        {"name too long", std::string(300, 'n'), kDataSize, Error::ERROR_OS_BASE + EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Covers a failed open that got as far as creating the name; for names that cannot exist
        // the unlink simply fails.
        ScopedName name(c.name);
        const int descriptors = OpenDescriptorCount();
        Error::SetLastError(Error::ERROR_NONE);
        EXPECT_EQ(OpenSharedMemory(c.name.c_str(), c.size), nullptr);
        EXPECT_EQ(Error::GetLastError(), c.error);
        EXPECT_EQ(OpenDescriptorCount(), descriptors);
        // Empty names and names with a slash are left out, since the maps search builds its path
        // from a plain segment name.
        if (!c.name.empty() && c.name.find('/') == std::string::npos) {
            EXPECT_EQ(MappedBytesOf(c.name), 0u);
        }
    }
}

}  // namespace
}  // namespace Corvalen::Memory
