// The core's copy record and IO-handle calls reaching archive files through the IO stack once
// the archive engine's dispatch is installed.
#include "archive/archive_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "archive/io_request.h"
#include "core/file/file_api.h"
#include "core/file/file_utils.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace System_Kovex {
namespace {

using Corvalen::File::CopyStreamRange;
using Corvalen::File::StreamCopyRecord;
using Corvalen::File::StreamRecord;

// An archive file held in memory behind a one-layer IO stack.
struct MemoryIOFile {
    ArchiveFileRecord record{};
    IOLayer layer{};
    // An IOHandle points to a cell that holds the record's address, so the tests pass &cell as the
    // handle.
    ArchiveFileRecord* cell = &record;
    std::string data;
    // A copy of each request as it arrived, logged before a refusal is looked at, so refused
    // requests are in it too. MemoryRead changes the count only after logging, which keeps the
    // wanted count here.
    std::vector<IORequest> seen;
    bool refuse = false;
};

MemoryIOFile* Owner(IORequest* request) {
    return reinterpret_cast<MemoryIOFile*>(request->file);  // record is the first member
}

// A read that reaches past the end succeeds with a smaller count: 4 bytes from offset 6 of 8 give
// 2. From the end onwards the count is 0. It is the caller's task to notice the short count.
bool MemoryRead(IOLayer*, IORequest* request) {
    MemoryIOFile* file = Owner(request);
    file->seen.push_back(*request);
    if (file->refuse)
        return false;
    const size_t offset = static_cast<size_t>(request->offset);
    const size_t n = offset < file->data.size()
                         ? std::min<size_t>(request->count, file->data.size() - offset)
                         : 0;
    std::memcpy(request->buffer, file->data.data() + offset, n);
    request->count = static_cast<int32_t>(n);
    return true;
}

bool MemoryWrite(IOLayer*, IORequest* request) {
    MemoryIOFile* file = Owner(request);
    file->seen.push_back(*request);
    if (file->refuse)
        return false;
    // A write past the end first grows the data with zero bytes, so a write of 6 bytes at offset 2
    // into an empty file leaves two zeros in front and a length of 8.
    const size_t end = static_cast<size_t>(request->offset) + request->count;
    if (file->data.size() < end)
        file->data.resize(end, '\0');
    std::memcpy(file->data.data() + request->offset, request->buffer, request->count);
    return true;
}

bool MemoryOther(IOLayer*, IORequest* request) {
    MemoryIOFile* file = Owner(request);
    file->seen.push_back(*request);
    if (request->op == IO_OP_SET_SIZE)
        file->data.resize(static_cast<size_t>(request->offset), '\0');
    return !file->refuse;
}

// The layer's entries are indexed by the op divided by 8. Without this call the record has no top
// layer and its requests fail before they reach a function here.
void Wire(MemoryIOFile* file) {
    file->layer.entries[IO_OP_READ / 8] = &MemoryRead;
    file->layer.entries[IO_OP_WRITE / 8] = &MemoryWrite;
    file->layer.entries[IO_OP_FLUSH / 8] = &MemoryOther;
    file->layer.entries[IO_OP_SET_SIZE / 8] = &MemoryOther;
    file->record.ioTop = &file->layer;
    file->cell = &file->record;
}

class ArchiveIOTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        // The core's archive IO is one setting for the whole process, so TearDown clears it again
        // and leaves nothing installed for other tests.
        InstallArchiveIO();
    }
    void TearDown() override { RemoveArchiveIO(); }

    // Writes the contents to disk first and opens that file through the core, which gives the copy
    // tests a plain stream as their other end.
    StreamRecord* OpenFile(const std::string& name, const std::string& contents, uint32_t mode) {
        EXPECT_TRUE(ostv::testing::WriteFile(dir_ / name, contents));
        StreamRecord* stream = nullptr;
        EXPECT_TRUE(Corvalen::File::Open((dir_ / name).c_str(), mode, &stream));
        return stream;
    }

    ostv::testing::TempFolder dir_;
};

TEST_F(ArchiveIOTest, CopiesReachTheTopLayerOfTheRecordsIOStack) {
    StreamRecord* in = OpenFile("src", "0123456789abcdef", Corvalen::File::FILE_MODE_OPEN_READ);
    ASSERT_NE(in, nullptr);
    MemoryIOFile out;
    Wire(&out);
    StreamCopyRecord toIO{nullptr, in, &out.cell, nullptr, {}};
    // Source offset 4, target offset 2, 6 bytes: \"456789\" lands behind two zero bytes.
    EXPECT_TRUE(CopyStreamRange(&toIO, 4, 2, 6));
    // The length 8 is given because the text begins with zero bytes. The literal is split since
    // \\0 followed directly by 45 would be read as one octal escape.
    EXPECT_EQ(out.data, std::string("\0\0"
                                    "456789",
                                    8));
    ASSERT_EQ(out.seen.size(), 1u);
    EXPECT_EQ(out.seen[0].op, IO_OP_WRITE);
    EXPECT_EQ(out.seen[0].file, &out.record);
    EXPECT_EQ(out.seen[0].offset, 2);
    EXPECT_EQ(out.seen[0].count, 6);

    MemoryIOFile source;
    Wire(&source);
    source.data = "abcdefgh";
    MemoryIOFile copy;
    Wire(&copy);
    StreamCopyRecord ioToIO{&source.cell, nullptr, &copy.cell, nullptr, {}};
    EXPECT_TRUE(CopyStreamRange(&ioToIO, 3, 0, 4));
    EXPECT_EQ(copy.data, "defg");
    ASSERT_EQ(source.seen.size(), 1u);
    EXPECT_EQ(source.seen[0].op, IO_OP_READ);
    EXPECT_EQ(source.seen[0].file, &source.record);
    EXPECT_EQ(source.seen[0].offset, 3);
    EXPECT_EQ(source.seen[0].count, 4);
    // Only 2 of the 4 bytes remain from offset 6 of the 8-byte source.
    EXPECT_FALSE(CopyStreamRange(&ioToIO, 6, 0, 4)) << "a short read fails the copy";

    // A record without an IO stack, and a layer that refuses, fail.
    MemoryIOFile layerless;
    StreamCopyRecord fromLayerless{&layerless.cell, nullptr, &copy.cell, nullptr, {}};
    EXPECT_FALSE(CopyStreamRange(&fromLayerless, 0, 0, 1));
    // The source still reads well here, so the failure comes from the writing side alone.
    copy.refuse = true;
    EXPECT_FALSE(CopyStreamRange(&ioToIO, 0, 0, 4));
    Corvalen::File::Close(in);
}

TEST_F(ArchiveIOTest, SetSizeAndFlushAreRequestsToTheTopLayer) {
    MemoryIOFile io;
    Wire(&io);
    io.data = "abcdef";
    EXPECT_TRUE(Corvalen::File::SetIOHandleSize(&io.cell, 3));
    EXPECT_TRUE(Corvalen::File::FlushIOHandle(&io.cell));
    ASSERT_EQ(io.seen.size(), 2u);
    EXPECT_EQ(io.seen[0].op, IO_OP_SET_SIZE);
    EXPECT_EQ(io.seen[0].offset, 3);
    EXPECT_EQ(io.seen[0].file, &io.record);
    EXPECT_EQ(io.seen[0].buffer, nullptr);
    EXPECT_EQ(io.seen[0].count, 0);
    EXPECT_EQ(io.seen[1].op, IO_OP_FLUSH);
    EXPECT_EQ(io.data, "abc");
    io.refuse = true;
    EXPECT_FALSE(Corvalen::File::FlushIOHandle(&io.cell));  // the layer's answer

    ArchiveFileRecord bare{};
    ArchiveFileRecord* bareCell = &bare;
    EXPECT_FALSE(Corvalen::File::SetIOHandleSize(&bareCell, 1));  // no layer
    EXPECT_FALSE(Corvalen::File::FlushIOHandle(&bareCell));

    // The other entries stay null, so the same stack answers a flush but has nothing to call for a
    // size change.
    IOLayer flushOnly{};
    flushOnly.entries[IO_OP_FLUSH / 8] = &MemoryOther;
    io.record.ioTop = &flushOnly;
    io.refuse = false;
    EXPECT_FALSE(Corvalen::File::SetIOHandleSize(&io.cell, 1)) << "no entry for the op";
    EXPECT_TRUE(Corvalen::File::FlushIOHandle(&io.cell));
}

}  // namespace
}  // namespace System_Kovex
