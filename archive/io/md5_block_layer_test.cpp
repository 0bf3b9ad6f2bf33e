// Reads of files in archives with chunk MD5s: every range shape (whole, inside one chunk, across
// chunks with partial ends, the short last chunk) reads the stored bytes exactly, and damaged
// bytes or digests fail the read instead of reaching the caller.
#include <gtest/gtest.h>

#include <string>

#include "archive/api/archive_errors.h"
#include "archive/api/archive_files.h"
#include "archive/api/scoped_handles.h"
#include "archive/format/table_test_support.h"
#include "archive/io/io_handler.h"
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

// A record of the layer's own over a memory file: writes in pieces (one inside a chunk, one
// across chunks from the middle of one, one to the end) digest every chunk, the close appends
// the table, and a reader over the result checks it and refuses a request past the data.
TEST(Md5BlockRecordTest, WrittenPiecesGetEveryChunksDigestAndReadBack) {
    using namespace System_Kovex;
    constexpr int64_t kBase = 100;
    const std::string data = Pattern(5 * kChunk + 10);
    MemoryBuffer memory{};
    HZFILE file = testing::OpenMemoryArchive(std::string(kBase, 'h'), &memory);
    ASSERT_NE(file, nullptr);
    BlockEntry entry{};
    entry.position = kBase;

    const auto open = [&](uint32_t flags) {
        IOFileRecord* m = OpenMd5BlockRecord(entry, kChunk, flags);
        EXPECT_NE(m, nullptr);
        m->ioHandler = new IOHandler(m, RecordOf(file));
        SetMd5BlockBase(m, kBase);
        AddFileRecordRef(m);
        return m;
    };
    const auto run = [](IOFileRecord* m, uint32_t op, void* bytes, int64_t at, uint32_t count) {
        IORequest request{};
        request.op = op;
        request.file = m;
        request.buffer = bytes;
        request.offset = kBase + at;
        request.count = count;
        return RunFileOperation(&request);
    };

    IOFileRecord* writer = open(kFileOpenWrite);
    std::string copy = data;
    for (const auto& [at, count] : {std::pair<int64_t, uint32_t>{0, 10}, {10, 140}, {150, 180}})
        EXPECT_TRUE(run(writer, IO_OP_WRITE, copy.data() + at, at, count)) << at;
    DropFileRecordRef(writer);  // the close appends the digest table

    const std::string stored(reinterpret_cast<char*>(memory.data), memory.size);
    ASSERT_EQ(stored.size(), kBase + data.size() + 6 * 16);
    EXPECT_EQ(stored.substr(kBase, data.size()), data);
    for (size_t j = 0; j < 6; ++j) {
        SCOPED_TRACE(j);
        EXPECT_EQ(stored.substr(kBase + data.size() + 16 * j, 16),
                  testing::MD5Of(data.substr(j * kChunk, kChunk)));
    }

    entry.storedSize = static_cast<uint32_t>(data.size());
    IOFileRecord* reader = open(0);
    std::string out(100, '\0');
    EXPECT_TRUE(run(reader, IO_OP_READ, out.data(), 30, 100));
    EXPECT_EQ(out, data.substr(30, 100));
    // A request that runs past the digested bytes would index digests the table does not have.
    testing::ClearErrors();
    EXPECT_FALSE(run(reader, IO_OP_READ, out.data(), 5 * kChunk, 100));
    EXPECT_NE(testing::NewestMessage().find("passes the 330 bytes the digests cover"),
              std::string::npos)
        << testing::NewestMessage();
    DropFileRecordRef(reader);
    ReleaseFileHandle(file);
    testing::FreeMemoryArchive(&memory);
}

}  // namespace
}  // namespace Corvalen::Kovex
