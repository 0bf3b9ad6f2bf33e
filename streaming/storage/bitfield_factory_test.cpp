// The bitfield factories: bits in process memory, and bits shared between processes in a
// segment that counts its users.
#include "streaming/storage/bitfield_factory.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/memory/shared_memory.h"
#include "core/process/process_info.h"
#include "streaming/storage/partial_file.h"
#include "testing/temp_folder.h"

namespace Corvalen::Storage {
namespace {

// The header every segment starts with.
struct Header {
    // Repeats the layout of the factory's own header, which is not visible here; a change there
    // has to be made here too.
    int32_t lock;
    int32_t useCount;
    int32_t processes[64];
};

// Valid only for bitfields of a SharedLocalityFactory, whose context is the segment's open record.
Header* HeaderOf(const Bitfield* bitfield) {
    return static_cast<Header*>(static_cast<Memory::SharedMemory*>(bitfield->context)->header);
}

bool SegmentExists(const std::string& name) {
    // Linux shows POSIX shared memory objects as files in this folder, so a plain access check
    // tells whether the name is still there.
    const std::string path = "/dev/shm/" + name;
    return access(path.c_str(), F_OK) == 0;
}

// A process id that names no process: a child that has been reaped.
int32_t GonePid() {
    const pid_t child = fork();
    // _exit leaves at once, without running exit handlers or flushing output buffers copied from
    // the test process.
    if (child == 0)
        _exit(0);
    // Until it is reaped, an ended child still occupies its id and could pass for a living
    // process.
    waitpid(child, nullptr, 0);
    return child;
}

class BitfieldFactoryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder_.ok()); }
    // The installed factory is process-wide, so each test hands the default back; this also frees
    // a shared one that is still installed.
    void TearDown() override { InstallLocalBitfieldFactory(); }

    // Every byte gets the same pattern, so a later look at one byte tells whose bits are in the
    // segment.
    Bitfield* Given(SharedLocalityFactory& factory, uint8_t fill, int32_t bits = 20) {
        Bitfield* bitfield = factory.CreateBitfield(bits);
        std::memset(bitfield->bytes, fill, static_cast<size_t>(bitfield->byte_count));
        return bitfield;
    }
    // The defaults, version 1 and 20 bits, match the OpenBitfield calls below; with other values
    // the name would be that of another segment.
    std::string Name(const std::string& file, int32_t version = 1, int32_t bits = 20) {
        return SharedLocalityFactory::SegmentName((folder_ / file).c_str(), version, bits);
    }

    ostv::testing::TempFolder folder_;
};

TEST_F(BitfieldFactoryTest, LocalFactoryAnswersTheGivenBits) {
    LocalBitfieldFactory factory;
    Bitfield* given = factory.CreateBitfield(20);
    ASSERT_NE(given, nullptr);
    EXPECT_EQ(given->byte_count, 3);
    // The three bytes or-ed together are 0 only if each of them is.
    EXPECT_EQ(given->bytes[0] | given->bytes[1] | given->bytes[2], 0);
    EXPECT_EQ(factory.OpenBitfield("any", 20, 1, given), given);
    factory.FreeBitfield(given);
    factory.FreeBitfield(nullptr);
}

TEST_F(BitfieldFactoryTest, FirstUserBringsTheBitsLaterUsersAdoptThem) {
    SharedLocalityFactory factory;
    const std::string file = (folder_ / "f.bin");
    Bitfield* first = factory.OpenBitfield(file.c_str(), 20, 1, Given(factory, 0x0F));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->bytes[0], 0x0F);  // copied in
    // The second open comes from the same process, which already has its slot and one attachment,
    // so it counts as shared and the 0xF0 bits are dropped.
    Bitfield* second = factory.OpenBitfield(file.c_str(), 20, 1, Given(factory, 0xF0));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->bytes[0], 0x0F);  // the segment's bits stay
    EXPECT_EQ(HeaderOf(first)->useCount, 2);
    second->bytes[1] = 0x42;
    EXPECT_EQ(first->bytes[1], 0x42);  // one set of bits

    // Another version or size of the file: bits of its own, nothing adopted.
    Bitfield* otherVersion = factory.OpenBitfield(file.c_str(), 20, 2, Given(factory, 0xAA));
    ASSERT_NE(otherVersion, nullptr);
    EXPECT_EQ(otherVersion->bytes[0], 0xAA);
    EXPECT_NE(Name("f.bin", 1), Name("f.bin", 2));
    // 20 and 21 bits both take 3 bytes, so the byte length alone would not separate them; the bit
    // count in the name does.
    EXPECT_NE(Name("f.bin", 1, 20), Name("f.bin", 1, 21));
    EXPECT_EQ(Name("f.bin"),
              SharedLocalityFactory::SegmentName((folder_.path() + "/F.BIN").c_str(), 1, 20));

    const std::string name = Name("f.bin");
    EXPECT_TRUE(SegmentExists(name));
    // The use count goes from 2 to 1 here and the name stays; the second release brings it to 0,
    // clears this process's slot and removes the name.
    factory.FreeBitfield(first);
    EXPECT_TRUE(SegmentExists(name));  // one user left
    factory.FreeBitfield(second);
    EXPECT_FALSE(SegmentExists(name));
    factory.FreeBitfield(otherVersion);
    EXPECT_FALSE(SegmentExists(Name("f.bin", 2)));
}

TEST_F(BitfieldFactoryTest, UsersThatDiedDoNotCount) {
    SharedLocalityFactory factory;
    const std::string name = Name("g.bin");
    // A segment left by processes that are gone, one of them holding the lock word.
    Memory::SharedMemory* left = Memory::OpenSharedMemory(name.c_str(), 3);
    ASSERT_NE(left, nullptr);
    auto* header = static_cast<Header*>(left->header);
    const int32_t gone = GonePid();
    // If the lock were not taken over from the dead holder, the open below would wait for ever.
    header->lock = gone;
    header->useCount = 2;
    header->processes[3] = gone;
    header->processes[9] = gone;
    static_cast<uint8_t*>(left->data)[0] = 0xFF;
    // Closing drops only this mapping. The name and the contents stay, as they would after a
    // crash.
    Memory::CloseSharedMemory(left);

    const std::string file = folder_ / "g.bin";
    Bitfield* bits = factory.OpenBitfield(file.c_str(), 20, 1, Given(factory, 0x01));
    ASSERT_NE(bits, nullptr);
    // Slots 3 and 9 were cleared, which left no live user, so the old count of 2 was reset before
    // this attachment was added and the stale 0xFF was overwritten.
    EXPECT_EQ(bits->bytes[0], 0x01);  // nobody alive used it: our bits go in
    EXPECT_EQ(HeaderOf(bits)->useCount, 1);
    EXPECT_EQ(HeaderOf(bits)->lock, 0);
    int live = 0;
    for (const int32_t pid : HeaderOf(bits)->processes)
        live += pid != 0 ? 1 : 0;
    EXPECT_EQ(live, 1);
    factory.FreeBitfield(bits);
    EXPECT_FALSE(SegmentExists(name));
}

TEST_F(BitfieldFactoryTest, AnotherProcessSharesTheBits) {
    InstallSharedLocalityFactory(0);
    ASSERT_NE(dynamic_cast<SharedLocalityFactory*>(GetBitfieldFactory()), nullptr);
    const std::string file = folder_ / "h.bin";
    IBitfieldFactory* factory = GetBitfieldFactory();
    // Attached before the fork, so the segment already has a living user when the child opens it,
    // and the child adopts these bits.
    Bitfield* mine = factory->OpenBitfield(file.c_str(), 20, 1, factory->CreateBitfield(20));
    ASSERT_NE(mine, nullptr);
    // One pipe for each direction puts the steps in order: the parent sets its bit, the child
    // checks it and sets its own, the parent looks again.
    int toChild[2];
    int toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    const pid_t child = fork();
    if (child == 0) {
        Bitfield* theirs = factory->OpenBitfield(file.c_str(), 20, 1, factory->CreateBitfield(20));
        char go = 0;
        // Blocks until the parent has set 0x10; without this wait the check below could run too
        // early.
        if (theirs == nullptr || read(toChild[0], &go, 1) != 1)
            _exit(1);
        const bool sawOurs = theirs->bytes[0] == 0x10;
        // An atomic or changes only its own bit. A plain read and write of the byte could lose a
        // bit set by the other process in between.
        __atomic_fetch_or(&theirs->bytes[0], 0x01, __ATOMIC_ACQ_REL);
        const char done = sawOurs ? 'y' : 'n';
        (void)!write(toParent[1], &done, 1);
        factory->FreeBitfield(theirs);
        // The child has to end here, or it would carry on with the parent's part of the test.
        _exit(0);
    }
    __atomic_fetch_or(&mine->bytes[0], 0x10, __ATOMIC_ACQ_REL);
    ASSERT_EQ(write(toChild[1], "g", 1), 1);
    char done = 0;
    ASSERT_EQ(read(toParent[0], &done, 1), 1);
    EXPECT_EQ(done, 'y');
    int status = 0;
    waitpid(child, &status, 0);
    // 0x10 from the parent and 0x01 from the child give 0x11.
    EXPECT_EQ(mine->bytes[0], 0x11);  // both bits, neither undone
    factory->FreeBitfield(mine);
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
        close(fd);

    InstallSharedLocalityFactory(1);  // changes nothing
    EXPECT_NE(dynamic_cast<SharedLocalityFactory*>(GetBitfieldFactory()), nullptr);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The limit was set by the install with mode 0 at the start of the test; mode 1 leaves it as
    // it is.
    EXPECT_EQ(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 10240));

    // This deletes the object that `factory` points to, so the bitfield had to be released through
    // it before.
    RemoveBitfieldFactory();
    EXPECT_EQ(GetBitfieldFactory(), nullptr);
    // With no factory installed there is nowhere to keep the presence bits, so the open answers
    // null.
    EXPECT_EQ(PartialFile::Open((folder_ / "none.bin").c_str(), 10, 1, nullptr), nullptr);
}

}  // namespace
}  // namespace Corvalen::Storage
