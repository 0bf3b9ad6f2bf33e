/*
 * Sends single I/O requests to memory files and disk files and checks the answers that come back
 * in the request fields. The helpers below each fill one IORequest and pass it to
 * RunFileOperation, so a test sees what the whole stack of the record does. The tests open a
 * handle, work on its record and release the handle at the end, after which the record may be
 * gone.
 */
#include "archive/io/base_layers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "archive/api/archive_files.h"
#include "archive/io/io_stack.h"
#include "archive/open/archive_open.h"
#include "archive/testing/archive_test_util.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace System_Kovex {
namespace {

// A disk file opened by its path, read only.
constexpr uint32_t kLooseByPath =
    Corvalen::Kovex::kFindLooseByName | Corvalen::Kovex::kFindLooseOnly;

// The count goes both ways: the bytes wanted on entry, the request's count after the call on
// return. It is copied back even when the read fails, so callers set it again before the next
// read.
bool Read(IOFileRecord* record, int64_t offset, void* buffer, uint32_t* count) {
    IORequest request{};
    request.op = IO_OP_READ;
    request.file = record;
    request.offset = offset;
    request.buffer = buffer;
    request.count = *count;
    const bool ok = RunFileOperation(&request);
    *count = request.count;
    return ok;
}

// The request has one non-const buffer pointer for reads and writes, hence the cast; a write only
// takes bytes from it.
bool Write(IOFileRecord* record, int64_t offset, const std::string& bytes) {
    IORequest request{};
    request.op = IO_OP_WRITE;
    request.file = record;
    request.offset = offset;
    request.buffer = const_cast<char*>(bytes.data());
    request.count = static_cast<uint32_t>(bytes.size());
    return RunFileOperation(&request);
}

// The size comes back in the request's offset field. A failure gives -2, which no real size can
// equal.
int64_t Size(IOFileRecord* record) {
    IORequest request{};
    request.op = IO_OP_GET_SIZE;
    request.file = record;
    return RunFileOperation(&request) ? request.offset : -2;
}

// The new size travels in the offset field, which lets the base-offset layer shift it just like a
// read position.
bool SetSize(IOFileRecord* record, int64_t size) {
    IORequest request{};
    request.op = IO_OP_SET_SIZE;
    request.file = record;
    request.offset = size;
    return RunFileOperation(&request);
}

bool Simple(IOFileRecord* record, uint32_t op) {
    IORequest request{};
    request.op = op;
    request.file = record;
    return RunFileOperation(&request);
}

TEST(MemoryLayerTest, NewFileStartsWith32768ZeroBytes) {
    HZFILE file = OpenMemoryFile(nullptr);
    ASSERT_NE(file, nullptr);
    IOFileRecord* record = file->record;
    EXPECT_EQ(Size(record), 32768);
    // Filled with ones, so the zeros checked below must have come from the read.
    char bytes[4] = {1, 1, 1, 1};
    uint32_t count = 4;
    ASSERT_TRUE(Read(record, 100, bytes, &count));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::memcmp(bytes, "\0\0\0\0", 4), 0);
    EXPECT_TRUE(Simple(record, IO_OP_FLUSH));
    ReleaseFileHandle(file);
}

TEST(MemoryLayerTest, ReadsAndWritesAroundTheEnd) {
    HZFILE file = OpenMemoryFile(nullptr);
    ASSERT_NE(file, nullptr);
    IOFileRecord* record = file->record;
    {
        SCOPED_TRACE("writing past the end grows the file to exactly the write's end");
        // The file starts with 32768 bytes and this write ends at 40000 + 10 = 40010. Bytes 32768
        // to 39999 were never written; the read at 39000 checks that they come back as zeros.
        ASSERT_TRUE(Write(record, 40000, "0123456789"));
        EXPECT_EQ(Size(record), 40010);
        char gap[2] = {1, 1};
        uint32_t count = 2;
        ASSERT_TRUE(Read(record, 39000, gap, &count));
        EXPECT_EQ(gap[0], 0);
    }
    {
        SCOPED_TRACE("reads at the end give nothing, past it fail");
        char bytes[20];
        uint32_t count = 20;
        // Asking for 20 bytes at 40005 passes the end at 40010, so the read succeeds with the 5
        // bytes that are left.
        ASSERT_TRUE(Read(record, 40005, bytes, &count));
        EXPECT_EQ(count, 5u);
        EXPECT_EQ(std::string(bytes, 5), "56789");
        count = 20;
        // An offset equal to the size is still a valid read of nothing; one byte further, or a
        // negative offset, is an error.
        EXPECT_TRUE(Read(record, 40010, bytes, &count));
        EXPECT_EQ(count, 0u);
        count = 20;
        EXPECT_FALSE(Read(record, 40011, bytes, &count));
        EXPECT_FALSE(Read(record, -1, bytes, &count));
    }
    {
        SCOPED_TRACE("size 0, then one byte");
        ASSERT_TRUE(SetSize(record, 0));
        EXPECT_EQ(Size(record), 0);
        ASSERT_TRUE(Write(record, 0, "x"));
        EXPECT_EQ(Size(record), 1);
    }
    {
        SCOPED_TRACE("sizes stay within 32 bits");
        // One byte at 0xFFFFFFFF would end at 0x100000000, the first size that needs more than 32
        // bits. The refused calls must leave the file usable, as the size of 3 set afterwards
        // shows.
        EXPECT_FALSE(Write(record, 0xFFFFFFFFll, "x"));
        EXPECT_FALSE(SetSize(record, 0x100000000ll));
        EXPECT_TRUE(SetSize(record, 3));
        EXPECT_EQ(Size(record), 3);
    }
    ReleaseFileHandle(file);
}

TEST(MemoryLayerTest, SharedBufferStaysWithItsCreator) {
    MemoryBuffer shared{};
    shared.size = 3;
    // Allocated with malloc and freed at the end through shared.data, not through a saved pointer,
    // since growing the file may move the block.
    shared.data = static_cast<uint8_t*>(std::malloc(3));
    std::memcpy(shared.data, "abc", 3);
    HZFILE first = OpenMemoryFile(&shared);
    HZFILE second = OpenMemoryFile(&shared);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Growing the buffer from 3 to 5 bytes through one handle must show through the other, so both
    // have to work on the caller's MemoryBuffer itself and not on a copy of its size or pointer.
    ASSERT_TRUE(Write(first->record, 3, "de"));
    char bytes[5];
    uint32_t count = 5;
    ASSERT_TRUE(Read(second->record, 0, bytes, &count));
    EXPECT_EQ(std::string(bytes, count), "abcde");
    ReleaseFileHandle(first);
    ReleaseFileHandle(second);
    EXPECT_EQ(shared.size, 5u);  // untouched by the closes
    std::free(shared.data);
}

TEST(BaseOffsetLayerTest, PositionsCountFromTheBaseOffset) {
    MemoryBuffer buffer{};
    buffer.size = 4096;
    buffer.data = static_cast<uint8_t*>(std::calloc(4096, 1));
    buffer.data[512] = 'A';
    HZFILE file = OpenMemoryFile(&buffer);
    ASSERT_NE(file, nullptr);
    // Set after opening, so the layer has to read the offset from the record on each request. From
    // here position 0 of the file is byte 512 of the buffer.
    file->record->baseOffset = 512;
    char byte = 0;
    uint32_t count = 1;
    ASSERT_TRUE(Read(file->record, 0, &byte, &count));
    EXPECT_EQ(byte, 'A');
    // The 4096 bytes of the buffer less the 512 in front of the base.
    EXPECT_EQ(Size(file->record), 3584);
    ASSERT_TRUE(Write(file->record, 10, "Z"));
    EXPECT_EQ(buffer.data[522], 'Z');
    // A size of 100 counted from the base makes the buffer 512 + 100 = 612 bytes long.
    ASSERT_TRUE(SetSize(file->record, 100));
    EXPECT_EQ(buffer.size, 612u);
    ReleaseFileHandle(file);
    std::free(buffer.data);
}

class DiskLayerTest : public Corvalen::Kovex::testing::ArchiveTest {
protected:
    ostv::testing::TempFolder folder_{"archive-disk"};
};

TEST_F(DiskLayerTest, ReadsAnExistingFile) {
    const std::string path = folder_ / "data.bin";
    ASSERT_TRUE(ostv::testing::WriteFile(path, "0123456789"));
    HZFILE file = Corvalen::Kovex::OpenLooseFile(path.c_str(), kLooseByPath, "data.bin");
    ASSERT_NE(file, nullptr);
    IOFileRecord* record = file->record;
    EXPECT_EQ(record->blockEntry.fileSize, 10);
    EXPECT_EQ(record->blockEntry.storedSize, 10);
    EXPECT_STREQ(ZFileGetFileName(file), path.c_str());  // the disk layer keeps the path
    EXPECT_NE(ZFileGetBaseFile(file), nullptr);
    EXPECT_EQ(Size(record), 10);
    char bytes[16];
    uint32_t count = 16;
    ASSERT_TRUE(Read(record, 4, bytes, &count));
    EXPECT_EQ(std::string(bytes, count), "456789");  // short at the end of the file
    EXPECT_FALSE(Write(record, 0, "x"));             // opened for reading only
    // The record fetched before the reopen is read again after it, so reopening has to keep the
    // same record.
    EXPECT_TRUE(Corvalen::Kovex::ReopenFile(file));
    count = 2;
    ASSERT_TRUE(Read(record, 0, bytes, &count));
    EXPECT_EQ(std::string(bytes, count), "01");
    ReleaseFileHandle(file);
}

TEST_F(DiskLayerTest, WritesCreateSetSizeAndFlush) {
    const std::string path = folder_ / "new.bin";
    HZFILE file =
        Corvalen::Kovex::OpenLooseFile(path.c_str(), Corvalen::Kovex::kFileWrite, "new.bin");
    ASSERT_NE(file, nullptr);
    IOFileRecord* record = file->record;
    ASSERT_TRUE(Write(record, 0, "hello world"));
    EXPECT_TRUE(Simple(record, IO_OP_FLUSH));
    EXPECT_EQ(Size(record), 11);
    // Cuts the 11 bytes written above down to "hello".
    ASSERT_TRUE(SetSize(record, 5));
    IORequest seek{};
    seek.op = IO_OP_SEEK;
    seek.file = record;
    seek.offset = 2;
    EXPECT_TRUE(RunFileOperation(&seek));
    // The handle goes before the content is compared, so the check sees the file as it is left on
    // disk after the close.
    ReleaseFileHandle(file);
    EXPECT_EQ(ostv::testing::ReadFile(path), "hello");
}

TEST_F(DiskLayerTest, MissingFileDoesNotOpen) {
    const std::string path = folder_ / "missing.bin";
    EXPECT_EQ(Corvalen::Kovex::OpenLooseFile(path.c_str(), kLooseByPath, "missing.bin"), nullptr);
    EXPECT_EQ(Corvalen::Kovex::testing::NewestCode(), Corvalen::Error::ERROR_OPEN_FAILED);
}

TEST(FileRecordTest, LastReferenceClosesAndFrees) {
    HZFILE file = OpenMemoryFile(nullptr);
    ASSERT_NE(file, nullptr);
    IOFileRecord* record = file->record;
    EXPECT_EQ(GetFileRecordRefCount(record), 1);
    HZFILE copy = Corvalen::Kovex::DuplicateFileHandle(file);
    EXPECT_EQ(GetFileRecordRefCount(record), 2);
    EXPECT_EQ(copy->record, record);
    // The record outlives the handle it was first reached through, because the copy still holds a
    // reference. After the copy is released the record pointer must not be used.
    ReleaseFileHandle(file);
    EXPECT_EQ(GetFileRecordRefCount(record), 1);
    ReleaseFileHandle(copy);  // closes the memory file; ASan reports a leak or double free
    ReleaseFileHandle(nullptr);
    EXPECT_EQ(Corvalen::Kovex::DuplicateFileHandle(nullptr), nullptr);
    EXPECT_STREQ(ZFileGetFileName(nullptr), "");
    EXPECT_EQ(ZFileGetBaseFile(nullptr), nullptr);
}

}  // namespace
}  // namespace System_Kovex
