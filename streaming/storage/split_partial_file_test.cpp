// SplitPartialFile: the data and meta files on disk, what an open keeps and what it starts
// afresh, and meta files that describe other data.
#include "streaming/storage/split_partial_file.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "streaming/storage/storage_test_support.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace Corvalen::Storage {
namespace {

using Testing::Pattern;
using Testing::SetBlocks;

constexpr int32_t kBlock = 16384;

// Builds the expected bytes by hand: eight of magic, eight of data size, then four each of version
// and block size, low byte first, so the bitfield starts at byte 24. A data size of 32868 (0x8064)
// begins with 0x64, 0x80.
std::string Meta(uint64_t dataSize, uint32_t version, uint32_t blockSize, const std::string& bits) {
    std::string meta = "PARTIAL1";
    for (int i = 0; i < 8; ++i)
        meta += static_cast<char>(dataSize >> (8 * i));
    for (const uint32_t value : {version, blockSize}) {
        for (int i = 0; i < 4; ++i)
            meta += static_cast<char>(value >> (8 * i));
    }
    return meta + bits;
}

class SplitPartialFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder_.ok()); }
    std::string Path(const std::string& name) { return folder_ / name; }
    // The tests own the returned object, and deleting it is what closes the file.
    SplitPartialFile* Open(const std::string& path, int64_t size, int32_t version) {
        return SplitPartialFile::Open(nullptr, path.c_str(), size, version, nullptr);
    }

    ostv::testing::TempFolder folder_;
};

TEST_F(SplitPartialFileTest, EveryBlockWriteRewritesTheMetaFile) {
    const int64_t size = 2 * kBlock + 100;  // three blocks
    const std::string path = Path("d/split.bin");
    SplitPartialFile* file = Open(path, size, 9);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ostv::testing::ReadFile(path).size(), static_cast<size_t>(size));
    // Three blocks need one bitfield byte. It is zero here because the open has already written a
    // meta file, before any block is present.
    EXPECT_EQ(ostv::testing::ReadFile(path + ".meta"), Meta(size, 9, kBlock, std::string(1, 0)));

    const std::string data = Pattern(static_cast<size_t>(size));
    // Block 2 sets bit 1 << 2, so the byte becomes 4; block 0, written below, adds 1 and makes it
    // 5.
    ASSERT_TRUE(file->WriteBlocks(data.data() + 2 * kBlock, 2 * kBlock, 100));  // the short last
    EXPECT_EQ(ostv::testing::ReadFile(path + ".meta"), Meta(size, 9, kBlock, std::string(1, 4)));
    EXPECT_FALSE(file->WriteBlocks(data.data(), 0, 100));  // short, not the last
    ASSERT_TRUE(file->WriteBlocks(data.data(), 0, kBlock));
    EXPECT_EQ(ostv::testing::ReadFile(path + ".meta"), Meta(size, 9, kBlock, std::string(1, 5)));
    std::string read(100, '\0');
    EXPECT_TRUE(file->Fetch(read.data(), 2 * kBlock, 100));
    EXPECT_EQ(read, data.substr(2 * kBlock, 100));
    // Block 1 was never written, so its range must be refused although the data file already has
    // its full length.
    EXPECT_FALSE(file->Fetch(read.data(), kBlock, 100));
    // The lock file lasts as long as the object: present while it is open, gone after the delete.
    EXPECT_TRUE(File::NativeExists((path + ".lock").c_str()));
    delete file;
    EXPECT_FALSE(File::NativeExists((path + ".lock").c_str()));
    EXPECT_EQ(ostv::testing::ReadFile(path).substr(0, kBlock), data.substr(0, kBlock));
}

TEST_F(SplitPartialFileTest, OpenKeepsOnlyAMetaFileOfThisData) {
    const int64_t size = 2 * kBlock + 100;
    const std::string bits(1, 5);  // blocks 0 and 2
    struct Case {
        const char* name;
        int64_t dataBytes;  // the data file's length before the open
        std::string meta;   // "-": none
        std::vector<int32_t> present;
    };
    // Each case after the first departs from it in one respect, which must be enough to drop all
    // the bits.
    const std::vector<Case> cases = {
        {"data and meta of this file", size, Meta(size, 9, kBlock, bits), {0, 2}},
        {"no meta file", size, "-", {}},
        {"data of another length", size - 1, Meta(size, 9, kBlock, bits), {}},
        {"meta of another version", size, Meta(size, 8, kBlock, bits), {}},
        {"meta of another block size", size, Meta(size, 9, 1024, bits), {}},
        {"meta of another data size", size, Meta(size + 1, 9, kBlock, bits), {}},
        {"meta with a huge data size", size, Meta(uint64_t{1} << 62, 9, 1, bits), {}},
        {"meta without its magic", size, "PARTIAL2" + Meta(size, 9, kBlock, bits).substr(8), {}},
        {"meta cut in its header", size, Meta(size, 9, kBlock, bits).substr(0, 20), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A path for each case keeps one case's data and meta files out of the next.
        const std::string path = Path(std::string(c.name) + ".bin");
        ASSERT_TRUE(
            ostv::testing::WriteFile(path, std::string(static_cast<size_t>(c.dataBytes), 'x')));
        if (c.meta != "-") {
            ASSERT_TRUE(ostv::testing::WriteFile(path + ".meta", c.meta));
        }
        SplitPartialFile* file = Open(path, size, 9);
        // A meta file that does not match must not fail the open; the file starts with no blocks
        // instead.
        ASSERT_NE(file, nullptr);
        std::vector<int32_t> present;
        for (int32_t block = 0; block < file->BlockCount(); ++block) {
            if (file->TestBit(block))
                present.push_back(block);
        }
        EXPECT_EQ(present, c.present);
        EXPECT_EQ(file->fileVersion(), 9);
        EXPECT_EQ(file->GetBlockSize(), kBlock);
        delete file;
        // Closing leaves a meta file that describes this data.
        const std::string meta = ostv::testing::ReadFile(path + ".meta");
        // 24 header bytes and one bitfield byte. Asserted first, because the substr and SetBlocks
        // calls below need that last byte to exist.
        ASSERT_EQ(meta.size(), 25u);
        EXPECT_EQ(meta.substr(0, 24), Meta(size, 9, kBlock, "").substr(0, 24));
        EXPECT_EQ(SetBlocks(meta.substr(24), 3), c.present);
        // In the case of another length the open has to bring the data file from 32867 bytes back
        // to 32868.
        EXPECT_EQ(ostv::testing::ReadFile(path).size(), static_cast<size_t>(size));
    }
}

}  // namespace
}  // namespace Corvalen::Storage
