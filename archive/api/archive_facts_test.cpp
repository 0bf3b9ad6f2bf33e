/*
 * Checks the archive facts against small archives built in memory, written to a temporary folder
 * and opened through the real open path. Each test goes through the fixture's Open, which closes
 * the previous archive first, so one test can step through several archives. The cases cover
 * metadata that loads, metadata that must be refused without touching the caller's buffer, and the
 * version, patch-bit and writability answers, including those for a closed handle.
 */
#include "archive/api/archive_facts.h"

#include <gtest/gtest.h>

#include <string>

#include "archive/api/scoped_handles.h"
#include "archive/builder/archive_builder.h"
#include "archive/open/archive_open.h"
#include "archive/testing/archive_test_util.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace Corvalen::Kovex {
namespace {

class ArchiveFactsTest : public testing::ArchiveTest {
protected:
    void TearDown() override {
        // Closes the archive before the base class tears down and before the folder holding its
        // file goes away.
        archive_.Reset();
        ArchiveTest::TearDown();
    }

    // Writes the archive `builder` makes and opens it with `flags`.
    void Open(const testing::ArchiveBuilder& builder, uint32_t flags = 0) {
        archive_.Reset();
        // The counter gives each archive its own file, facts1.zqv, then facts2.zqv, so no open
        // writes over an earlier one.
        const std::string path = folder_ / ("facts" + std::to_string(++count_) + ".zqv");
        ASSERT_TRUE(ostv::testing::WriteFile(path, builder.Build().bytes));
        ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, flags, archive_.out()));
    }

    // Declared before archive_ and therefore destroyed after it, since members are destroyed in
    // reverse order.
    ostv::testing::TempFolder folder_{"archive-facts"};
    ScopedArchive archive_;
    int count_ = 0;
};

TEST_F(ArchiveFactsTest, PatchMetadataIsHandedOutWithAZeroByte) {
    Open(testing::ArchiveBuilder().AddFile("(patch_metadata)", "abc").AddFile("a", "x"));
    Util::InlineByteBuffer<4096> metadata;
    ASSERT_TRUE(ZFileGetPatchMetadata(archive_.get(), &metadata));
    ASSERT_EQ(metadata.size(), 4u);
    // The explicit length 4 keeps the zero byte in the expected string; built from the literal
    // alone it would stop after "abc".
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(metadata.data()), 4),
              std::string("abc\0", 4));
    // Loaded once: the second answer comes from the context.
    ArchiveContext* context = GetArchivePtr(archive_.get(), false);
    ASSERT_TRUE(context->patchMetadata.loaded);
    // Comparing addresses shows that the second call did not replace the text; comparing contents
    // could not tell a reload apart.
    const char* loaded = context->patchMetadata.text.get();
    ASSERT_TRUE(ZFileGetPatchMetadata(archive_.get(), &metadata));
    EXPECT_EQ(context->patchMetadata.text.get(), loaded);

    // Larger than the inline room: the buffer goes to the heap.
    const std::string big = testing::SampleContent(10000, 7);
    Open(testing::ArchiveBuilder().AddFile("(patch_metadata)", big));
    ASSERT_TRUE(ZFileGetPatchMetadata(archive_.get(), &metadata));
    ASSERT_EQ(metadata.size(), big.size() + 1);
    EXPECT_FALSE(metadata.IsInline());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(metadata.data()), big.size()), big);
    EXPECT_EQ(metadata.data()[big.size()], 0);
}

TEST_F(ArchiveFactsTest, MissingOrUnreadableMetadataLeavesTheBufferAlone) {
    struct Case {
        const char* name;
        testing::ArchiveBuilder builder;
    };
    testing::ArchiveFile cut;
    cut.name = "(patch_metadata)";
    cut.data = "abc";
    cut.flags = kBlockExists | 0x0200;  // ZComp sectors whose stored bytes are not a table
    cut.fileSize = 3;
    testing::ArchiveFile huge;
    huge.name = "(patch_metadata)";
    // At 1100 times the stored bytes, 16 bytes allow 17600, far below the claimed 2147483647, so
    // the size check refuses the file before allocating.
    huge.data = std::string(16, '\0');
    huge.flags = kBlockExists | 0x0200;
    huge.fileSize = 0x7FFFFFFF;  // unfolds past anything its 16 stored bytes could hold
    const Case cases[] = {
        {"no metadata file", testing::ArchiveBuilder().AddFile("a", "x")},
        {"metadata that cannot be decoded", testing::ArchiveBuilder().AddFile(cut)},
        {"metadata that claims 2 GiB", testing::ArchiveBuilder().AddFile(huge)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open(c.builder);
        Util::InlineByteBuffer<4096> metadata;
        // Two bytes and a 'k' mark the buffer, so that a failing call which resized or overwrote
        // it would show.
        ASSERT_TRUE(metadata.Resize(2));
        metadata.data()[0] = 'k';
        // A failure is not remembered, so the second call goes through the whole load again and
        // must end the same way.
        for (int call = 0; call < 2; ++call) {
            EXPECT_FALSE(ZFileGetPatchMetadata(archive_.get(), &metadata));
            EXPECT_EQ(metadata.size(), 2u);
            EXPECT_EQ(metadata.data()[0], 'k');
        }
        EXPECT_FALSE(GetArchivePtr(archive_.get(), false)->patchMetadata.loaded);
        EXPECT_EQ(GetArchivePtr(archive_.get(), false)->patchMetadata.size, 0u);
    }
}

TEST_F(ArchiveFactsTest, VersionPatchBitsAndWritability) {
    testing::ArchiveFile patched;
    patched.name = "p.bin";
    patched.data = "data";
    patched.patchBit = true;
    // The attributes here are 12 and one file has its patch bit set; the second archive has only 4
    // and no such file, which gives the opposite answer.
    Open(testing::ArchiveBuilder().SetVersion(1).AddFile(patched).SetAttributes(4 | 8));
    EXPECT_EQ(ZFileGetArchiveVersion(archive_.get()), 1);
    EXPECT_TRUE(ZFileHasPatchBits(archive_.get()));
    EXPECT_FALSE(IsArchiveWritable(GetArchivePtr(archive_.get(), false)));

    Open(testing::ArchiveBuilder().SetVersion(3).AddFile("a", "x").SetAttributes(4), kOpenWritable);
    EXPECT_EQ(ZFileGetArchiveVersion(archive_.get()), 3);
    EXPECT_FALSE(ZFileHasPatchBits(archive_.get()));
    ArchiveContext* context = GetArchivePtr(archive_.get(), false);
    EXPECT_TRUE(IsArchiveWritable(context));
    // The archive stays open with kOpenWritable, so the hook alone turns the answer to false. It
    // is taken out again before the archive is closed.
    context->closeHook = [](ArchiveContext*) { return true; };
    EXPECT_FALSE(IsArchiveWritable(context));
    context->closeHook = nullptr;
    EXPECT_FALSE(IsArchiveWritable(nullptr));

    // A handle that no longer resolves.
    const HZARCHIVE closed = archive_.get();
    archive_.Reset();
    // Cleared so that the code checked at the end can only come from the three calls below; any of
    // them may have set it.
    testing::ClearErrors();
    EXPECT_EQ(ZFileGetArchiveVersion(closed), 0);
    EXPECT_FALSE(ZFileHasPatchBits(closed));
    Util::InlineByteBuffer<4096> metadata;
    EXPECT_FALSE(ZFileGetPatchMetadata(closed, &metadata));
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace Corvalen::Kovex
