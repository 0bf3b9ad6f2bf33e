#include "archive/write/archive_create.h"

#include <gtest/gtest.h>

#include "archive/write/writer_test_support.h"

namespace Corvalen::Kovex {
namespace {

using testing::NewFile;
using testing::SampleContent;

class ArchiveCreateTest : public testing::WriterTest {};

TEST_F(ArchiveCreateTest, SmokeFilesReadBack) {
    const HZARCHIVE handle = Create();
    ASSERT_NE(handle, 0u);
    const std::vector<NewFile> files = {
        {"plain.txt", "hello, archive", 0},
        {"dir\\zlib.bin", SampleContent(20000, 3), 0x200},
        {"empty", "", 0},
        {"one.bin", SampleContent(100, 4), 0x200},
    };
    for (const NewFile& f : files)
        ASSERT_TRUE(Add(handle, f)) << f.name << " " << testing::NewestMessage();
    EXPECT_TRUE(ZFileCloseArchive(handle));
    ExpectFiles("new.zqv", files);
}

}  // namespace
}  // namespace Corvalen::Kovex
