// Partial files: the range questions and the marking of written bytes, the trailer layout on
// disk, what an open accepts and what it rebuilds, and the lock between processes.
#include "streaming/storage/partial_file.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/file/file_test_support.h"
#include "streaming/storage/bitfield_factory.h"
#include "streaming/storage/split_partial_file.h"
#include "streaming/storage/storage_test_support.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace Corvalen::Storage {
namespace {

using Testing::OnDisk;
using Testing::Pattern;
using Testing::ReadPartialFile;
using Testing::SetBlocks;

// Bits gets this size passed in, while PartialFile::Open is given none, so the trailer check in
// NewFileGetsItsBitfieldAndTrailer is what ties the offsets computed here to the size that opened
// files use.
constexpr int32_t kBlock = 16384;

// The range logic alone: a bitfield in memory and nothing on disk.
class Bits : public PartialFileBase {
public:
    // The bitfield is made in the body because BlockCount() needs the base class to be constructed
    // first. The lock path matters even without a data file: objects with the same path, data size
    // and version share their unfinished blocks, as the carry-over test shows.
    Bits(const std::string& lockPath, int64_t dataSize, int32_t fileVersion = 1)
        : PartialFileBase(dataSize, fileVersion, kBlock) {
        lock_ = LockFile(lockPath);
        ReplaceBitfield(GetBitfieldFactory()->CreateBitfield(BlockCount()));
    }
    bool Fetch(void*, int64_t, int64_t) override { return false; }
    bool WriteBlocks(const void*, int64_t, int64_t) override { return false; }
    bool FlushBitfield() override { return true; }
    bool Close() override { return true; }
    bool WriteRange(const void*, int64_t, int64_t) override { return false; }
    bool Matches(const char*, int64_t, int32_t) override { return false; }
    bool MatchesVersion(int32_t) override { return false; }
    // Records each call instead of merging it into one range, so a test can check exactly which
    // blocks were reported. Both ends are inclusive.
    void WidenDirtyRange(int32_t first, int32_t last) override { dirty.emplace_back(first, last); }

    std::vector<int32_t> Present() {
        std::vector<int32_t> present;
        for (int32_t block = 0; block < BlockCount(); ++block) {
            if (TestBit(block))
                present.push_back(block);
        }
        return present;
    }
    void Set(std::initializer_list<int32_t> blocks) {
        for (const int32_t block : blocks)
            SetBlockBit(block);
    }
    // Gives 0 both when no tracker exists and when the tracker has nothing for the block, so a
    // test cannot tell the two apart through this.
    int64_t Written(int32_t block) {
        return partialBlocks_ ? partialBlocks_->WrittenBytes(block) : 0;
    }

    std::vector<std::pair<int32_t, int32_t>> dirty;
};

class PartialFileTest : public ::testing::Test {
protected:
    // The error chain is cleared so that a chain found later in a test comes from that test's own
    // failure, which LockFilesAreExclusive depends on.
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        Error::SetErrorChain(nullptr);
    }
    std::string Path(const std::string& name) { return folder_ / name; }

    ostv::testing::TempFolder folder_;
};

// Bytes are counted once however often they are written. Writing 0 to 8191 twice adds up to 16384
// but covers only 8192 bytes, so block 0 stays missing; pieces of 10000 and 11384 bytes overlap,
// yet together reach from 0 to 16384 and complete it.
TEST_F(PartialFileTest, BlocksWrittenInPiecesArePresentOnlyWhenEveryByteIsThere) {
    using Write = std::pair<int64_t, int64_t>;
    // A write is split at block boundaries before it is counted. In the neighbour case, 768 bytes
    // at 16000 give 384 to block 0 and 384 to block 1; the next 16000 bytes complete block 0 only.
    // In the case that starts at 100, block 0 gets 16384 - 100 = 16284 bytes and stays partial,
    // while blocks 1 and 2 are filled whole.
    struct Case {
        const char* name;
        std::vector<Write> writes;
        std::vector<int32_t> present;
        std::vector<std::pair<int32_t, int64_t>> partial;  // block, bytes written
    };
    // 40000 bytes: three blocks, the last of 7232 bytes.
    const std::vector<Case> cases = {
        {"the short last block at once", {{32768, 7232}}, {2}, {}},
        {"a block in two pieces", {{100, 16284}, {0, 100}}, {0}, {}},
        {"the first piece alone", {{100, 16284}}, {}, {{0, 16284}}},
        {"the same bytes twice", {{0, 8192}, {0, 8192}}, {}, {{0, 8192}}},
        {"overlapping pieces", {{0, 10000}, {5000, 11384}}, {0}, {}},
        {"across a boundary", {{8192, kBlock}}, {}, {{0, 8192}, {1, 8192}}},
        {"across, then both halves",
         {{8192, kBlock}, {0, 8192}, {kBlock + 8192, 8192}},
         {0, 1},
         {}},
        {"every block at once", {{0, 40000}}, {0, 1, 2}, {}},
        {"from inside the first block to the end", {{100, 39900}}, {1, 2}, {{0, 16284}}},
        {"a neighbour's bytes never count", {{16000, 768}, {0, 16000}}, {0}, {{1, 384}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own lock path. With a shared one, pieces left over from an earlier
        // case of the same size and version could complete a block here.
        Bits bits(Path(std::string(c.name) + ".lock"), 40000);
        for (const Write& write : c.writes)
            EXPECT_TRUE(bits.MarkRangeWritten(write.first, write.second));
        EXPECT_EQ(bits.Present(), c.present);
        // Only the listed blocks are checked, so a case with an empty list says nothing about
        // leftover partial bytes.
        for (const auto& [block, bytes] : c.partial)
            EXPECT_EQ(bits.Written(block), bytes) << "block " << block;
        // Every block that became present widened the dirty range to cover it.
        for (const int32_t block : c.present) {
            bool covered = false;
            for (const auto& [first, last] : bits.dirty)
                covered = covered || (first <= block && block <= last);
            EXPECT_TRUE(covered) << "block " << block;
        }
    }
}

// Ranges are given as offset and length in bytes, and the answers depend on which blocks they
// touch. With 1, 2, 5, 6 and 7 present, the gaps are block 0, blocks 3 and 4, and everything from
// block 8 on.
TEST_F(PartialFileTest, RangeQuestions) {
    // 23 blocks (the last short); present: 1, 2, 5, 6, 7.
    const int64_t size = 22 * int64_t{kBlock} + 100;
    Bits bits(Path("q.lock"), size);
    bits.Set({1, 2, 5, 6, 7});

    EXPECT_FALSE(bits.IsRangePresent(0, 1));
    EXPECT_TRUE(bits.IsRangePresent(kBlock, 2 * kBlock));
    // One byte more than the line above reaches into block 3, which is missing, and a single
    // missing byte makes the whole range not present.
    EXPECT_FALSE(bits.IsRangePresent(kBlock, 2 * kBlock + 1));
    EXPECT_EQ(bits.PresentBytesInRange(kBlock, 2 * kBlock), 2 * kBlock);
    EXPECT_EQ(bits.PresentBytesInRange(kBlock + 10, 20), 20);
    // The range runs from byte 100 to 100 bytes into block 3. Its parts of blocks 0 and 3 are
    // missing, so only the whole blocks 1 and 2 count.
    EXPECT_EQ(bits.PresentBytesInRange(100, 3 * kBlock), 2 * kBlock);
    EXPECT_EQ(bits.PresentBytes(), 5 * kBlock);

    // The range ends at 5 * kBlock + 5. Skipping the rest of block 1 and all of block 2 moves the
    // offset to block 3 and keeps the end, which leaves 2 * kBlock + 5 bytes. Measuring then drops
    // the last 5 bytes, because they lie in block 5, which is present.
    StorageRange range{kBlock + 5, 4 * kBlock};
    EXPECT_TRUE(bits.SkipPresentPrefix(&range));  // stops at block 3
    EXPECT_EQ(range.offset, 3 * kBlock);
    EXPECT_EQ(range.length, 2 * kBlock + 5);
    EXPECT_TRUE(bits.MeasureMissingPrefix(&range));  // blocks 3 and 4
    EXPECT_EQ(range.offset, 3 * kBlock);
    EXPECT_EQ(range.length, 2 * kBlock);
    // Blocks 5 to 7 are all present, so skipping uses up the range and false reports that nothing
    // is left to get.
    StorageRange present{5 * kBlock, 3 * kBlock};
    EXPECT_FALSE(bits.SkipPresentPrefix(&present));
    // Block 0 is missing, so there is no present prefix and the offset stays at 10; skipping does
    // not round it down to the block start.
    StorageRange missingFirst{10, kBlock};
    EXPECT_TRUE(bits.SkipPresentPrefix(&missingFirst));
    EXPECT_EQ(missingFirst.offset, 10);

    // Aligning grows a range outwards to whole blocks: 10 bytes inside block 1 become all of block
    // 1.
    StorageRange unaligned{kBlock + 5, 10};
    bits.AlignToBlocks(&unaligned);
    EXPECT_EQ(unaligned.offset, kBlock);
    EXPECT_EQ(unaligned.length, kBlock);
    EXPECT_EQ(unaligned.blockCount, 1);
    // The last block starts at 22 * kBlock and holds 100 bytes, so aligning has to cut the length
    // at the data size instead of giving a full block.
    StorageRange tail{size - 50, 20};
    bits.AlignToBlocks(&tail);
    EXPECT_EQ(tail.offset, 22 * int64_t{kBlock});
    EXPECT_EQ(tail.length, 100);                          // not past the data size
    StorageRange beyond{size - 50, 2 * int64_t{kBlock}};  // as a missing last block measures
    bits.AlignToBlocks(&beyond);
    EXPECT_EQ(beyond.offset, 22 * int64_t{kBlock});
    EXPECT_EQ(beyond.length, 100);
    EXPECT_EQ(beyond.blockCount, 1);

    // The return value tells whether the run settles the whole range: false when a present block
    // ends the run and more of the range follows, true when the run reaches the end or nothing is
    // missing. A caller that gets false has to ask again from behind the run.
    MissingRun run;
    EXPECT_FALSE(bits.FirstMissingRun(kBlock, 8 * kBlock, &run));  // 3 and 4, then 5 is present
    EXPECT_EQ(run.offset, 3 * kBlock);
    EXPECT_EQ(run.length, 2 * kBlock);
    EXPECT_EQ(run.blockCount, 2);
    // An empty run is told by its block count of 0, since the return value is true here as well.
    EXPECT_TRUE(bits.FirstMissingRun(5 * kBlock, 3 * kBlock, &run));  // nothing missing
    EXPECT_EQ(run.blockCount, 0);
    // Blocks 20, 21 and 22 are asked for as three full blocks, but the last has 100 bytes, so the
    // run is 2 * kBlock + 100 long.
    EXPECT_TRUE(bits.FirstMissingRun(20 * kBlock, 3 * kBlock, &run));  // to the end, cut at it
    EXPECT_EQ(run.length, 2 * kBlock + 100);

    // Drops any ranges recorded so far, so that the comparison below sees only what ClearRange
    // reports.
    bits.dirty.clear();
    // 21 blocks from 0 are blocks 0 to 20, reported as one inclusive range even though only five
    // of them were present before.
    EXPECT_TRUE(bits.ClearRange(0, 21 * kBlock));
    EXPECT_TRUE(bits.Present().empty());
    EXPECT_EQ(bits.dirty, (std::vector<std::pair<int32_t, int32_t>>{{0, 20}}));
    EXPECT_FALSE(bits.IsFullyPresent());
}

// Each step runs in its own scope so that the previous object is gone, and its lock released,
// before the next one takes the same lock path.
TEST_F(PartialFileTest, PiecesOfBlocksSurviveACloseOfTheSameData) {
    const std::string lock = Path("carry.lock");
    {
        Bits bits(lock, 40000, 5);
        bits.MarkRangeWritten(0, 10000);
    }
    {
        // The same data: the first piece counts, so the rest completes the block.
        Bits sameData(lock, 40000, 5);
        // 10000 + 6384 = 16384, so block 0 is complete only if the 10000 bytes written through the
        // earlier object are still counted.
        sameData.MarkRangeWritten(10000, 6384);
        EXPECT_EQ(sameData.Present(), (std::vector<int32_t>{0}));
        // Leaves 100 bytes of block 1 behind as bait for the next step, which writes exactly the
        // rest of that block under another version.
        sameData.MarkRangeWritten(kBlock, 100);
    }
    {
        // Another version of the file: what was written of the old one does not count.
        Bits otherVersion(lock, 40000, 6);
        otherVersion.MarkRangeWritten(kBlock + 100, kBlock - 100);
        EXPECT_TRUE(otherVersion.Present().empty());
        // Had the 100 older bytes been carried over, the count would have reached 16384 and the
        // block would be present; 16284 shows that counting started from zero.
        EXPECT_EQ(otherVersion.Written(1), kBlock - 100);
    }
    // The version 6 object left 16284 bytes of block 1. Without this call the 100 bytes written
    // below would complete the block.
    ClearPartialBlockRegistry();
    Bits cleared(lock, 40000, 6);
    cleared.MarkRangeWritten(kBlock, 100);
    EXPECT_TRUE(cleared.Present().empty());
}

TEST_F(PartialFileTest, NewFileGetsItsBitfieldAndTrailer) {
    // Neither folder exists yet, so the open also has to create the missing parents.
    const std::string path = Path("sub/dir/new.bin");
    const int64_t size = 40000;
    PartialFile* file = PartialFile::Open(path.c_str(), size, 7, nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(file->LacksLock());
    EXPECT_TRUE(File::NativeExists((path + ".lock").c_str()));
    OnDisk disk = ReadPartialFile(path, size, kBlock);
    // Three blocks need one byte of bitfield, rounded up from 3 bits, and the trailer takes the
    // last 24 bytes.
    ASSERT_TRUE(disk.valid);  // 40000 + 1 + 24 bytes
    EXPECT_EQ(disk.bits, std::string(1, '\0'));
    EXPECT_EQ(disk.trailer.magic, 0x33767470u);
    EXPECT_EQ(disk.trailer.version, 3u);
    EXPECT_EQ(disk.trailer.fileVersion, 7u);
    EXPECT_EQ(disk.trailer.dataSize, 40000u);
    EXPECT_EQ(disk.trailer.blockSize, static_cast<uint32_t>(kBlock));

    const std::string data = Pattern(size);
    // 40000 - 32768 = 7232 bytes is less than a block, and is accepted because the range ends
    // exactly at the data size.
    EXPECT_TRUE(file->WriteBlocks(data.data() + 2 * kBlock, 2 * kBlock, size - 2 * kBlock));
    EXPECT_FALSE(file->WriteBlocks(data.data(), 0, 100));            // short, not the last
    EXPECT_FALSE(file->WriteBlocks(data.data(), 10, kBlock));        // not on a boundary
    EXPECT_FALSE(file->WriteBlocks(data.data(), 0, size + kBlock));  // beyond the data
    EXPECT_TRUE(file->WriteBlocks(data.data(), 0, kBlock));
    std::string read(kBlock, '\0');
    EXPECT_TRUE(file->Fetch(read.data(), 0, kBlock));
    EXPECT_EQ(read, data.substr(0, kBlock));
    // A fetch succeeds only when every block it touches is present, so even 10 bytes of a missing
    // block are refused.
    EXPECT_FALSE(file->Fetch(read.data(), kBlock, 10));  // block 1 is missing
    EXPECT_FALSE(file->TrimMissingRanges());             // no sparse files here: nothing given back
    // Deleting closes the file, so what is read below is the final state on disk, without an open
    // object still to write to it.
    delete file;

    // The bitfield on disk shows exactly the blocks written; the lock file is gone.
    disk = ReadPartialFile(path, size, kBlock);
    ASSERT_TRUE(disk.valid);
    EXPECT_EQ(SetBlocks(disk.bits, 3), (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(disk.data.substr(0, kBlock), data.substr(0, kBlock));
    EXPECT_FALSE(File::NativeExists((path + ".lock").c_str()));
}

// The size is three full blocks and one of 5 bytes, four in all. Old bits count only when both
// data size and version fit; a file with no trailer counts as complete when its length is exactly
// the data size, which gives blocks 0 to 3.
TEST_F(PartialFileTest, OpenAcceptsWhatMatchesAndRebuildsTheRest) {
    const int64_t size = 3 * kBlock + 5;
    const std::string data = Pattern(static_cast<size_t>(size));
    // A partial file with block 1 present, version 7.
    const std::string made = Path("made.bin");
    {
        PartialFile* file = PartialFile::Open(made.c_str(), size, 7, nullptr);
        ASSERT_NE(file, nullptr);
        ASSERT_TRUE(file->WriteBlocks(data.data() + kBlock, kBlock, kBlock));
        delete file;
    }
    // Read only after the delete above, so that the bytes include the bit of block 1. Most cases
    // below reuse them unchanged and vary what the open asks for.
    const std::string valid = ostv::testing::ReadFile(made);

    struct Case {
        const char* name;
        std::string contents;
        int64_t size;
        int32_t version;
        std::vector<int32_t> present;
    };
    const std::vector<Case> cases = {
        {"the same data", valid, size, 7, {1}},
        {"the version with its sign turned", valid, size, -7, {1}},
        {"another version", valid, size, 8, {}},
        {"another data size", valid, size + 1, 7, {}},
        {"complete data without a trailer", data, size, 7, {0, 1, 2, 3}},
        {"an empty file", "", size, 7, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path(std::string(c.name) + ".bin");
        ASSERT_TRUE(ostv::testing::WriteFile(path, c.contents));
        PartialFile* file = PartialFile::Open(path.c_str(), c.size, c.version, nullptr);
        ASSERT_NE(file, nullptr);
        std::vector<int32_t> present;
        for (int32_t block = 0; block < file->BlockCount(); ++block) {
            if (file->TestBit(block))
                present.push_back(block);
        }
        EXPECT_EQ(present, c.present);
        delete file;
        // Whatever the file held before, closing it leaves a trailer that fits the size asked for,
        // so the next open can rely on it.
        EXPECT_TRUE(ReadPartialFile(path, c.size, kBlock).valid);
    }
}

// A trailer from outside is read only when its sizes account for the file: cut at any length,
// or given sizes that would make a huge bitfield, the file is started afresh, never read past.
TEST_F(PartialFileTest, DamagedTrailersAreNotTrusted) {
    // Five blocks are 81920 bytes; with one byte of bitfield and 24 of trailer the whole file has
    // 81945.
    const int64_t size = 5 * kBlock;
    const std::string path = Path("whole.bin");
    {
        PartialFile* file = PartialFile::Open(path.c_str(), size, 3, nullptr);
        ASSERT_NE(file, nullptr);
        const std::string data = Pattern(static_cast<size_t>(size));
        ASSERT_TRUE(file->WriteBlocks(data.data(), 0, size));
        delete file;
    }
    const std::string valid = ostv::testing::ReadFile(path);
    // Cuts inside the data are sampled in steps of 4093. From size - 64 on, each length is tried,
    // so the cuts fall on every byte of the bitfield and the trailer. The full length is left out,
    // as that file is valid.
    for (size_t cut = 0; cut < valid.size(); cut += (cut < size - 64 ? 4093 : 1)) {
        SCOPED_TRACE(cut);
        const std::string truncated = Path("cut.bin");
        ASSERT_TRUE(ostv::testing::WriteFile(truncated, valid.substr(0, cut)));
        File::StreamRecord* stream = nullptr;
        ASSERT_TRUE(File::Open(truncated.c_str(), File::FILE_MODE_OPEN_READ, &stream));
        Bitfield* bits = nullptr;
        // The outputs that are not wanted may be null. The bitfield pointer has to stay null on
        // failure, or the caller would own a bitfield it was never told about.
        EXPECT_FALSE(ReadTrailer(stream, &bits, nullptr, nullptr, nullptr));
        EXPECT_EQ(bits, nullptr);
        File::Close(stream);
    }

    struct Case {
        const char* name;
        uint64_t dataSize;
        uint32_t blockSize;
    };
    // Only the two sizes are changed, so the other trailer fields still fit and the sizes alone
    // must cause the refusal. Doubling the data size gives 163840 bytes and 10 blocks, which would
    // need 163840 + 2 + 24 bytes, far more than the 81945 there are.
    const std::vector<Case> hostile = {
        {"a block size of 0", static_cast<uint64_t>(size), 0},
        {"a huge data size", uint64_t{1} << 62, 1},
        {"more blocks than a bitfield holds", uint64_t{1} << 40, 1},
        {"a size beyond the file", static_cast<uint64_t>(size) * 2, kBlock},
    };
    for (const Case& c : hostile) {
        SCOPED_TRACE(c.name);
        std::string bytes = valid;
        Trailer trailer = Trailer::Parse(reinterpret_cast<const uint8_t*>(bytes.data()) +
                                         bytes.size() - kTrailerBytes);
        trailer.dataSize = c.dataSize;
        trailer.blockSize = c.blockSize;
        trailer.Write(reinterpret_cast<uint8_t*>(bytes.data()) + bytes.size() - kTrailerBytes);
        const std::string damaged = Path("damaged.bin");
        ASSERT_TRUE(ostv::testing::WriteFile(damaged, bytes));
        PartialFile* file = PartialFile::Open(damaged.c_str(), size, 3, nullptr);
        ASSERT_NE(file, nullptr);
        // Block 0 was present in the undamaged file, so finding it missing proves that the old
        // bits were dropped and not read.
        EXPECT_FALSE(file->IsRangePresent(0, 1));
        delete file;
    }
}

TEST_F(PartialFileTest, TrailerChecksOnStreams) {
    const int64_t size = 2 * kBlock;
    const std::string path = Path("t.bin");
    PartialFile* file = PartialFile::Open(path.c_str(), size, 4, nullptr);
    ASSERT_NE(file, nullptr);
    const std::string data = Pattern(static_cast<size_t>(size));
    ASSERT_TRUE(file->WriteBlocks(data.data(), 0, size));
    delete file;

    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), File::FILE_MODE_OPEN_READ, &stream));
    EXPECT_TRUE(HasTrailer(stream));
    EXPECT_TRUE(StreamTrailerMatches(stream, size, 4));
    EXPECT_FALSE(StreamTrailerMatches(stream, size, 5));
    // 32768 bytes of data, one byte of bitfield and 24 of trailer make 32793.
    const int64_t total = size + 1 + kTrailerBytes;
    EXPECT_TRUE(TailShowsAllBlocks(stream, size, total));  // the bits at the start of the bytes
    // A tail of 10 bytes is shorter than the trailer itself, so no bitfield can be found in it and
    // the answer must be false.
    EXPECT_FALSE(TailShowsAllBlocks(stream, total - 10, total));
    int64_t dataSize = 0;
    int32_t version = 0;
    int32_t blockSize = 0;
    // With a null bitfield pointer only the numbers are read. The outputs come in the order block
    // size, data size, version, two of them of the same type, so a swap would compile.
    EXPECT_TRUE(ReadTrailer(stream, nullptr, &blockSize, &dataSize, &version));
    EXPECT_EQ(dataSize, size);
    EXPECT_EQ(version, 4);
    EXPECT_EQ(blockSize, kBlock);
    File::Close(stream);
}

TEST_F(PartialFileTest, AProcessWithoutTheLockWritesNoBits) {
    const int64_t size = 4 * int64_t{kBlock};
    const std::string path = Path("shared.bin");
    PartialFile* holder = PartialFile::Open(path.c_str(), size, 1, nullptr);
    ASSERT_NE(holder, nullptr);
    const std::string data = Pattern(static_cast<size_t>(size));

    // A second process opens the same file: no lock, its bit writes are quietly skipped.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PartialFile* second = PartialFile::Open(path.c_str(), size, 1, nullptr);
        // The order matters: the write comes before the test of the bit. All calls report success
        // without the lock, and the bit is set in the child's memory; only its way to disk is
        // skipped.
        bool ok = second != nullptr && second->LacksLock() &&
                  second->WriteBlocks(data.data(), 0, kBlock) && second->FlushBitfield() &&
                  second->TestBit(0);
        delete second;
        // _exit ends the child without running destructors or test teardown, which would otherwise
        // act on the parent's temporary folder. The exit code is the only way its result gets
        // back.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // Its data went to disk, its bits did not; the lock file is still the holder's.
    OnDisk disk = ReadPartialFile(path, size, kBlock);
    ASSERT_TRUE(disk.valid);
    EXPECT_TRUE(SetBlocks(disk.bits, 4).empty());
    EXPECT_EQ(disk.data.substr(0, kBlock), data.substr(0, kBlock));
    EXPECT_TRUE(Testing::LockedElsewhere(path + ".lock"));
    delete holder;
}

TEST_F(PartialFileTest, LockFilesAreExclusive) {
    const std::string path = Path("x.lock");
    {
        LockFile first(path);
        ASSERT_FALSE(first.NotHeld());
        // A lock that is held is not stale to its own holder, even with an age limit of 0.
        EXPECT_FALSE(first.IsStale(0));
        // The same process is refused too, so two objects on one path cannot both believe they
        // hold the lock.
        LockFile second(path);
        EXPECT_TRUE(second.NotHeld());
        EXPECT_EQ(Error::GetLastError(), Error::ERROR_NOT_CREATED);
        ASSERT_NE(Error::GetErrorChain(), nullptr);
        EXPECT_EQ(Error::GetErrorChain()->category, Error::CATEGORY_STORAGE_LOCK);
        EXPECT_FALSE(second.Reacquire());
        // A fresh lock file is not stale; after the holder is gone it is taken over at once.
        EXPECT_FALSE(second.IsStale(kLockStaleSeconds));
        first.Release();
        EXPECT_FALSE(File::NativeExists(path.c_str()));
        // The age limit no longer matters once the file is gone: a missing lock file counts as
        // stale at once, which is what lets a waiting object take over.
        EXPECT_TRUE(second.IsStale(kLockStaleSeconds));
        EXPECT_TRUE(second.Reacquire());
    }
    EXPECT_FALSE(File::NativeExists(path.c_str()));

    // Many lock files made at once, on many threads: each one is really locked.
    std::vector<std::thread> threads;
    std::atomic<int> unlocked{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Each of the 200 names is unique, so no lock has a rival and a lock that is not
                // held can only mean that making it failed.
                const std::string name =
                    Path("many-" + std::to_string(t) + "-" + std::to_string(i) + ".lock");
                LockFile lock(name);
                // The object's own answer is not enough here; the lock is also looked at from
                // outside, which would catch one that believes it is held but is not.
                if (lock.NotHeld() || !Testing::LockedElsewhere(name))
                    ++unlocked;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(unlocked.load(), 0);
    EXPECT_EQ(ElapsedTicks(10, 15), 5u);
    EXPECT_EQ(ElapsedTicks(0xFFFFFFF0u, 5), 20u);
}

// A volume with no room for the file is not waited out: each layout's open gives up after its
// first try (not after the tries that wait for another process's file) and leaves no lock file.
TEST_F(PartialFileTest, AnOpenThatFindsNoRoomGivesUpAtOnce) {
    struct Case {
        const char* name;
        std::function<bool(const std::string& path)> open;  // true when a file was opened
        int failCode;
        int failErrno;
    };
    const auto openOneFile = [](const std::string& path) {
        PartialFile* file = PartialFile::Open(path.c_str(), 5 * kBlock, 1, nullptr);
        delete file;
        return file != nullptr;
    };
    // Both error numbers have to count as a lack of room: ENOSPC for a full volume and EDQUOT for
    // a quota that is used up.
    const Case cases[] = {
        {"one file, the open could not create", openOneFile, Error::ERROR_OPEN_FAILED, ENOSPC},
        {"one file, quota used up", openOneFile, Error::ERROR_OPEN_FAILED, EDQUOT},
        {"data and meta files",
         [](const std::string& path) {
             SplitPartialFile* file =
                 SplitPartialFile::Open(nullptr, path.c_str(), 5 * kBlock, 1, nullptr);
             delete file;
             return file != nullptr;
         },
         Error::ERROR_OPEN_FAILED, ENOSPC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path("full.bin");
        size_t tries = 0;
        bool opened = true;
        {
            // The recording layer lasts until the end of this scope, so the checks for leftover
            // files below run without the injected failure.
            File::Testing::ScopedRecordingLayer layer;
            File::Testing::Recorder& recorder = File::Testing::GetRecorder();
            {
                // The mutex is held only while the failure is set up; this inner scope releases it
                // before the open sends its requests through the layer.
                std::lock_guard<std::mutex> hold(recorder.mutex);
                recorder.failOp = File::FILE_OP_OPEN;
                recorder.failCode = c.failCode;
                recorder.failErrno = c.failErrno;
                recorder.failMessage = "no room";
                // Only an open of exactly this path fails and is counted, so the lock and meta
                // files are left alone. The null check has to come first, because comparing a
                // std::string with a null pointer is undefined.
                recorder.failWhen = [&](const File::FileRequest* request) {
                    if (request->path == nullptr || path != request->path)
                        return false;
                    ++tries;
                    return true;
                };
            }
            opened = c.open(path);
        }
        EXPECT_FALSE(opened);
        // A second try would raise the count to 2, so 1 proves that the open stopped before its
        // retry waits.
        EXPECT_EQ(tries, 1u);
        EXPECT_FALSE(ostv::testing::Exists(path));
        EXPECT_FALSE(ostv::testing::Exists(path + ".lock"));
    }
}

}  // namespace
}  // namespace Corvalen::Storage
