// Reads of files in archives with chunk MD5s: every range shape (whole, inside one chunk, across
// chunks with partial ends, the short last chunk) reads the stored bytes exactly, and damaged
// bytes or digests fail the read instead of reaching the caller.
#include <gtest/gtest.h>

#include <string>

#include "archive/api/archive_errors.h"
#include "archive/api/archive_files.h"
#include "archive/api/scoped_handles.h"
#include "archive/format/table_test_support.h"
#include "archive/io/io_layer.h"
#include "archive/io/md5_block_layer.h"

namespace Corvalen::Kovex {
namespace {

using testing::ArchiveBuilder;
using testing::NewestCode;

constexpr uint32_t kChunk = 64;

std::string Pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(i * 7 + (i >> 5));
    return data;
}

class Md5BlockLayerTest : public testing::TablesTest {
protected:
    void SetUp() override {
        TablesTest::SetUp();
        ZFileSetRepairDisabled(true);  // no storage to fetch chunks again from
        ZFileEnableFallbackRead(false);
    }

    testing::BuiltArchive Build(const std::string& data) {
        return ArchiveBuilder()
            .SetVersion(3)
            .SetRawChunkSize(kChunk)
            .AddFile("f.bin", data)
            .Build();
    }

    // [offset, offset + length) of f.bin; "<failed>" when the read fails.
    static std::string ReadRange(HZARCHIVE archive, int64_t offset, uint32_t length) {
        return TablesTest::ReadRange(archive, "f.bin", offset, length);
    }
};

TEST_F(Md5BlockLayerTest, EveryRangeShapeReadsTheStoredBytes) {
    const std::string data = Pattern(5 * kChunk + 17);  // a short last chunk of 17 bytes
    const HZARCHIVE archive = Open(Build(data).bytes);
    ASSERT_NE(archive, 0u);
    struct Case {
        const char* name;
        int64_t offset;
        uint32_t length;
    };
    const Case cases[] = {
        {"whole file", 0, static_cast<uint32_t>(data.size())},
        {"first chunk exactly", 0, kChunk},
        {"inside one chunk", 70, 20},
        {"inside the short last chunk", 5 * kChunk + 3, 10},
        {"partial head and tail", 10, 3 * kChunk},
        {"partial head, whole chunks to the end", 30, static_cast<uint32_t>(data.size() - 30)},
        {"whole chunks, partial tail", kChunk, 2 * kChunk + 5},
        {"partial tail in the short last chunk", kChunk, 4 * kChunk + 5},
        {"chunk-aligned middle", kChunk, 2 * kChunk},
        {"one byte before the end", static_cast<int64_t>(data.size() - 1), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadRange(archive, c.offset, c.length), data.substr(c.offset, c.length));
    }
    ZFileCloseArchive(archive);
}

TEST_F(Md5BlockLayerTest, DamagedBytesOrDigestsFailTheRead) {
    const std::string data = Pattern(3 * kChunk + 9);
    struct Case {
        const char* name;
        uint64_t storedOffset;  // where a byte of f.bin's stored area (data, then digests) flips
        bool zeroDigests;
        int64_t readOffset;
        uint32_t readLength;
    };
    const Case cases[] = {
        {"flip in a whole read", 100, false, 0, static_cast<uint32_t>(data.size())},
        {"flip in the chunk of a small read", kChunk + 1, false, kChunk + 20, 4},
        {"flip in the partial head chunk", 3, false, 10, 2 * kChunk},
        {"flip in the partial tail of the short chunk", 3 * kChunk + 8, false, 2 * kChunk,
         kChunk + 2},
        {"flip in a digest", data.size() + 16 + 5, false, kChunk, kChunk},
        {"all digests zero", 0, true, 0, static_cast<uint32_t>(data.size())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::BuiltArchive built = Build(data);
        if (c.zeroDigests) {
            for (uint64_t i = 0; i < 4 * 16; ++i)
                built.bytes[built.HostOffset(0, data.size() + i)] = '\0';
        } else {
            built.bytes[built.HostOffset(0, c.storedOffset)] ^= 0x20;
        }
        const HZARCHIVE archive = Open(built.bytes);
        ASSERT_NE(archive, 0u);
        testing::ClearErrors();
        EXPECT_EQ(ReadRange(archive, c.readOffset, c.readLength), "<failed>");
        int type = 2;
        if (c.readOffset == 0 && c.readLength == data.size())
            type = 0;
        else if (c.readOffset % kChunk + c.readLength <= kChunk)
            type = 1;
        EXPECT_TRUE(testing::ChainHasMessage("ValidateRead - InitializeMD5Buffer fail " +
                                             std::to_string(type) + " " +
                                             std::to_string(c.readOffset)));
        // A range of undamaged chunks still reads.
        if (!c.zeroDigests && c.storedOffset >= kChunk && c.storedOffset < data.size()) {
            EXPECT_EQ(ReadRange(archive, 0, 8), data.substr(0, 8));
        }
        ZFileCloseArchive(archive);
    }
}

TEST_F(Md5BlockLayerTest, StoredBytesOrDigestsPastTheArchiveFailBeforeReading) {
    const std::string data = Pattern(2 * kChunk);
    testing::BuiltArchive built = Build(data);
    // The entry's stored size grows past the archive's end: its digests would lie outside.
    built = ArchiveBuilder()
                .SetVersion(3)
                .SetRawChunkSize(kChunk)
                .SetTableEditor([](auto&, std::vector<StoredBlockEntry>& blocks, auto&) {
                    blocks[0].storedSize += 4096;
                    blocks[0].fileSize += 4096;
                })
                .AddFile("f.bin", data)
                .Build();
    const HZARCHIVE archive = Open(built.bytes);
    ASSERT_NE(archive, 0u);
    EXPECT_EQ(ReadRange(archive, 0, 16), "<failed>");
    ZFileCloseArchive(archive);
}

}  // namespace
}  // namespace Corvalen::Kovex
