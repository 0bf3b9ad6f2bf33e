#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "archive/api/archive_files.h"
#include "archive/io/io_layer.h"
#include "archive/io/io_stack.h"
#include "archive/open/archive_open.h"
#include "archive/testing/archive_test_util.h"
#include "archive/write/fault_layer_test_support.h"
#include "core/error/error.h"
#include "core/file/file_request.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace System_Kovex {
namespace {

using Corvalen::Kovex::testing::SampleContent;
using Corvalen::Kovex::testing::ScopedFaultLayer;

constexpr uint32_t kMiB = 1u << 20;

class WriteVerifyLayersTest : public ::testing::Test {
protected:
    void SetUp() override { Corvalen::Kovex::testing::ClearErrors(); }

    std::string Path() const { return folder_ / "big.bin"; }

    // The file through the write-verify stack (the aligned-unit cache above it).
    HZFILE Open() {
        return Corvalen::Kovex::OpenLooseFile(
            Path().c_str(), Corvalen::Kovex::kFileWrite | Corvalen::Kovex::kFileWriteVerify,
            Path().c_str());
    }

    static bool Write(HZFILE file, int64_t offset, const std::string& bytes) {
        IORequest request{};
        request.op = IO_OP_WRITE;
        request.file = RecordOf(file);
        request.buffer = const_cast<char*>(bytes.data());
        request.offset = offset;
        request.count = static_cast<uint32_t>(bytes.size());
        return RunFileOperation(&request);
    }

    static bool Read(HZFILE file, int64_t offset, uint32_t count, std::string* out) {
        out->assign(count, '\0');
        IORequest request{};
        request.op = IO_OP_READ;
        request.file = RecordOf(file);
        request.buffer = out->data();
        request.offset = offset;
        request.count = count;
        const bool ok = RunFileOperation(&request);
        out->resize(request.count);
        return ok;
    }

    static int64_t Size(HZFILE file) { return ZFileGetFileSize(file); }

    ostv::testing::TempFolder folder_{"write-verify"};
};

TEST_F(WriteVerifyLayersTest, ASmallWriteWaitsInAUnitAndGoesDownExactlyAtFlush) {
    ASSERT_TRUE(ostv::testing::WriteFile(Path(), ""));
    HZFILE file = Open();
    ASSERT_NE(file, nullptr);
    ScopedFaultLayer seen(Path(), ScopedFaultLayer::Action::kCount, 0);
    ASSERT_TRUE(Write(file, 5, "0123456789"));
    EXPECT_EQ(Size(file), 15);
    EXPECT_EQ(seen.count(), 0);  // cached
    EXPECT_TRUE(ZFileFlushFile(file));
    EXPECT_EQ(ostv::testing::ReadFile(Path()), std::string(5, '\0') + "0123456789");
    std::string bytes;
    EXPECT_TRUE(Read(file, 15, 10, &bytes));  // at the size: nothing, no error
    EXPECT_EQ(bytes, "");
    Corvalen::Error::SetErrorChain(nullptr);
    EXPECT_FALSE(Read(file, 16, 10, &bytes));
    EXPECT_EQ(Corvalen::Kovex::testing::NewestMessage(), "IOAlignUnit::Read - Range Error");
    EXPECT_EQ(Corvalen::Error::GetLastError(), Corvalen::Error::ERROR_RANGE);
    EXPECT_TRUE(ZFileCloseFile(file));
}

TEST_F(WriteVerifyLayersTest, WholeUnitsGoDownInOneRequestAndReadBack) {
    ASSERT_TRUE(ostv::testing::WriteFile(Path(), ""));
    HZFILE file = Open();
    ASSERT_NE(file, nullptr);
    const std::string head = SampleContent(10, 80);
    const std::string first = head + std::string(kMiB - 10, '\0');
    const std::string run = SampleContent(3 * kMiB, 81);
    ASSERT_TRUE(Write(file, 0, head));    // part of a unit: cached
    ASSERT_TRUE(Write(file, kMiB, run));  // whole units: straight down
    {
        ScopedFaultLayer seen(Path(), ScopedFaultLayer::Action::kCount, 0);
        ASSERT_TRUE(ZFileFlushFile(file));
        // The cached unit 0 goes down whole, then the flush.
        ASSERT_EQ(seen.changes().size(), 2u);
        EXPECT_EQ(seen.changes()[0].offset, 0);
        EXPECT_EQ(seen.changes()[0].count, static_cast<int32_t>(kMiB));
    }
    std::string bytes;
    ASSERT_TRUE(Read(file, kMiB - 10, 2 * kMiB, &bytes));
    EXPECT_TRUE(bytes == (first + run).substr(kMiB - 10, 2 * kMiB));
    EXPECT_TRUE(ZFileCloseFile(file));
    EXPECT_TRUE(ostv::testing::ReadFile(Path()) == first + run);

    // A write of three units into a file goes down as one request, the cached units it covers
    // dropped unwritten.
    file = Open();
    ASSERT_TRUE(Read(file, kMiB + 5, 10, &bytes));  // caches unit 1
    {
        ScopedFaultLayer seen(Path(), ScopedFaultLayer::Action::kCount, 0);
        const std::string again = SampleContent(3 * kMiB, 82);
        ASSERT_TRUE(Write(file, kMiB, again));
        ASSERT_EQ(seen.changes().size(), 1u);
        EXPECT_EQ(seen.changes()[0].offset, kMiB);
        EXPECT_EQ(seen.changes()[0].count, static_cast<int32_t>(3 * kMiB));
        EXPECT_TRUE(ZFileCloseFile(file));
        EXPECT_EQ(seen.changes().size(), 1u);  // nothing left to write back
    }
}

TEST_F(WriteVerifyLayersTest, TheVerifyLayerTakesWholeChunksOnly) {
    // Straight to the write-verify layer (the aligned-unit layer above it would make any write
    // whole): the mask asks for both, so the layer below the top is used.
    ASSERT_TRUE(ostv::testing::WriteFile(Path(), ""));
    HZFILE file = Open();
    ASSERT_NE(file, nullptr);
    IOLayer* verify = RecordOf(file)->stack->lower;
    ASSERT_EQ(verify->mask & kLayerWriteVerify, kLayerWriteVerify);
    auto write = [&](int64_t offset, uint32_t count) {
        std::string bytes = SampleContent(count, 83);
        IORequest request{};
        request.op = IO_OP_WRITE;
        request.file = RecordOf(file);
        request.buffer = bytes.data();
        request.offset = offset;
        request.count = count;
        return verify->ops[IO_OP_WRITE](verify, &request);
    };
    EXPECT_FALSE(write(512, 10));     // not on a chunk
    EXPECT_TRUE(write(0, kMiB + 1));  // two chunks, the second of one byte, both checked
    EXPECT_FALSE(IsChunkPending(RecordOf(file), 0));
    EXPECT_FALSE(IsChunkPending(RecordOf(file), 1));
    EXPECT_TRUE(write(0, 4 * kMiB));  // grows the file to 4 MiB
    EXPECT_FALSE(write(0, 100));      // inside the file: whole chunks only
    EXPECT_TRUE(ZFileCloseFile(file));
}

TEST_F(WriteVerifyLayersTest, ACloseWhoseWriteBackFailsStillClosesAndSaysSo) {
    ASSERT_TRUE(ostv::testing::WriteFile(Path(), ""));
    HZFILE file = Open();
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(Write(file, 0, "waiting in the cache"));
    Corvalen::Error::SetErrorChain(nullptr);
    {
        ScopedFaultLayer full(Path(), ScopedFaultLayer::Action::kFail, 1);
        EXPECT_FALSE(ZFileCloseFile(file));
    }
    EXPECT_EQ(Corvalen::Kovex::testing::NewestMessage(), "IOAlignUnit::Close - write-back failed");
    // The file was closed all the same: it can be removed and opened again at once.
    HZFILE again = Open();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Size(again), 0);
    EXPECT_TRUE(ZFileCloseFile(again));
}

}  // namespace
}  // namespace System_Kovex
