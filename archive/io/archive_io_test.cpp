// The core's copy record and IO-handle calls reaching archive files through their IO stacks
// once the archive engine's dispatch is installed.
#include "archive/io/archive_io.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/io/base_layers.h"
#include "archive/io/io_layer.h"
#include "archive/io/io_stack.h"
#include "core/file/file_api.h"
#include "core/file/file_utils.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace System_Kovex {
namespace {

using Corvalen::File::CopyStreamRange;
using Corvalen::File::StreamCopyRecord;
using Corvalen::File::StreamRecord;

// A memory file over a buffer the test owns, so its bytes can be read back directly.
struct MemoryFile {
    explicit MemoryFile(const std::string& contents) {
        buffer.size = contents.size();
        // The extra byte keeps the request above zero for empty contents, where malloc may return
        // null.
        buffer.data = static_cast<uint8_t*>(std::malloc(contents.size() + 1));
        std::memcpy(buffer.data, contents.data(), contents.size());
        handle = OpenMemoryFile(&buffer);
    }
    ~MemoryFile() {
        // The handle works on the buffer, so it goes first.
        ReleaseFileHandle(handle);
        // Writing can grow the file past its first allocation, so the pointer is taken from the
        // struct as it stands now.
        std::free(buffer.data);
    }
    // A copy would release the same handle and free the same buffer twice.
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // An IO handle is the address of a record pointer, so this one is valid only while the file
    // handle lives.
    IOHandle Cell() const { return &handle->record; }
    std::string Bytes() const {
        return std::string(reinterpret_cast<const char*>(buffer.data), buffer.size);
    }

    MemoryBuffer buffer{};
    HZFILERecord* handle = nullptr;
};

class ArchiveIOTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        InstallArchiveIO();
    }

    // Returns null when the open fails, so callers assert on it; they also close the stream
    // themselves.
    StreamRecord* OpenFile(const std::string& name, const std::string& contents, uint32_t mode) {
        EXPECT_TRUE(ostv::testing::WriteFile(dir_ / name, contents));
        StreamRecord* stream = nullptr;
        EXPECT_TRUE(Corvalen::File::Open((dir_ / name).c_str(), mode, &stream));
        return stream;
    }

    ostv::testing::TempFolder dir_;
};

TEST_F(ArchiveIOTest, CopiesRunOnTheRecordsIOStack) {
    StreamRecord* in = OpenFile("src", "0123456789abcdef", Corvalen::File::FILE_MODE_OPEN_READ);
    ASSERT_NE(in, nullptr);
    MemoryFile out("");
    ASSERT_NE(out.handle, nullptr);
    // The source is a plain stream and the target an IO cell; the unused half of each pair is
    // null.
    StreamCopyRecord toIO{nullptr, in, out.Cell(), nullptr, {}};
    // Takes 6 bytes from source offset 4 and puts them at target offset 2, so the two bytes before
    // them are filled with zeros.
    EXPECT_TRUE(CopyStreamRange(&toIO, 4, 2, 6));
    // The literal is split because a digit right after the second zero escape would be read as
    // part of it, and the length is given because the zeros would otherwise end the string.
    EXPECT_EQ(out.Bytes(), std::string("\0\0"
                                       "456789",
                                       8));

    MemoryFile source("abcdefgh");
    MemoryFile copy("");
    StreamCopyRecord ioToIO{source.Cell(), nullptr, copy.Cell(), nullptr, {}};
    EXPECT_TRUE(CopyStreamRange(&ioToIO, 3, 0, 4));
    EXPECT_EQ(copy.Bytes(), "defg");
    // From offset 6 just "gh" is left, 2 of the 4 bytes asked for.
    EXPECT_FALSE(CopyStreamRange(&ioToIO, 6, 0, 4)) << "a short read fails the copy";

    // A cell holding no record fails, and so does a stack without a base layer.
    IOFileRecord* none = nullptr;
    StreamCopyRecord fromNothing{&none, nullptr, copy.Cell(), nullptr, {}};
    EXPECT_FALSE(CopyStreamRange(&fromNothing, 0, 0, 1));
    // This record never gets a file handle, so the test frees its memory directly.
    IOFileRecord* bare = AllocateFileRecord(sizeof(IOFileRecord));
    ASSERT_NE(bare, nullptr);
    bare->stack = GetIOStack(kLayerBaseOffset);  // the terminal layer alone
    StreamCopyRecord fromBare{&bare, nullptr, copy.Cell(), nullptr, {}};
    EXPECT_FALSE(CopyStreamRange(&fromBare, 0, 0, 1));
    FreeFileRecord(bare);
    Corvalen::File::Close(in);
}

TEST_F(ArchiveIOTest, SetSizeAndFlushRunOnTheRecordsIOStack) {
    MemoryFile io("abcdef");
    EXPECT_TRUE(Corvalen::File::SetIOHandleSize(io.Cell(), 3));
    EXPECT_TRUE(Corvalen::File::FlushIOHandle(io.Cell()));
    EXPECT_EQ(io.Bytes(), "abc");
    // This is 8 GiB, more than a 32-bit size can hold; the refusal comes back through Run
    // unchanged.
    EXPECT_FALSE(Corvalen::File::SetIOHandleSize(io.Cell(), int64_t{1} << 33))
        << "the memory layer's answer";

    IOFileRecord* bare = AllocateFileRecord(sizeof(IOFileRecord));
    ASSERT_NE(bare, nullptr);
    bare->stack = GetIOStack(kLayerBaseOffset);
    EXPECT_FALSE(Corvalen::File::SetIOHandleSize(&bare, 1));
    EXPECT_FALSE(Corvalen::File::FlushIOHandle(&bare));
    FreeFileRecord(bare);
    // A null handle differs from a cell holding null: Run dereferences the handle, so the core has
    // to answer this call itself.
    EXPECT_TRUE(Corvalen::File::FlushIOHandle(nullptr)) << "an empty handle does nothing";
}

}  // namespace
}  // namespace System_Kovex
