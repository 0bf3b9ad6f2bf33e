// The scoped owners: what they close, when, and what they hand on or give up.
#include "archive/api/scoped_handles.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "archive/builder/archive_builder.h"
#include "archive/open/archive_open.h"
#include "archive/testing/archive_test_util.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace Corvalen::Kovex {
namespace {

// Each test gets a temporary folder of its own to open as a directory archive, and counts the
// engine's open archives to see what the owners did.
class ScopedHandlesTest : public testing::ArchiveTest {
protected:
    // Hands back a raw handle that has no owner yet, so a caller gives it to a ScopedArchive at
    // once; left bare, it would stay in the CountOpenArchives figures.
    HZARCHIVE OpenFolder() {
        HZARCHIVE handle = 0;
        EXPECT_TRUE(ZFileOpenDirectoryArchive(folder_.path().c_str(), 0, 0, &handle));
        return handle;
    }

    ostv::testing::TempFolder folder_{"scoped-handles"};
};

TEST_F(ScopedHandlesTest, ArchivesCloseWhenTheirOwnerGoes) {
    {
        // One owner takes a handle that is already open, the other has the engine store one
        // through out(); both must close at the brace.
        ScopedArchive first(OpenFolder());
        ScopedArchive second;
        ASSERT_TRUE(ZFileOpenDirectoryArchive(folder_.path().c_str(), 0, 0, second.out()));
        EXPECT_TRUE(first);
        EXPECT_EQ(testing::CountOpenArchives(), 2u);
    }
    EXPECT_EQ(testing::CountOpenArchives(), 0u);

    // out() and Reset close what was held before; Close answers the engine's close.
    ScopedArchive archive(OpenFolder());
    ASSERT_TRUE(ZFileOpenDirectoryArchive(folder_.path().c_str(), 0, 0, archive.out()));
    EXPECT_EQ(testing::CountOpenArchives(), 1u);
    // The argument is opened before Reset runs, so two archives are open for a moment and the old
    // one is closed inside the call.
    archive.Reset(OpenFolder());
    EXPECT_EQ(testing::CountOpenArchives(), 1u);
    EXPECT_TRUE(archive.Close());
    EXPECT_FALSE(archive);
    // The first Close emptied the owner through release(), so this one finds nothing held and
    // answers false without asking the engine.
    EXPECT_FALSE(archive.Close());
    EXPECT_EQ(testing::CountOpenArchives(), 0u);
}

TEST_F(ScopedHandlesTest, MovingHandsOnAndReleaseGivesUp) {
    ScopedArchive archive(OpenFolder());
    const HZARCHIVE handle = archive.get();
    ScopedArchive moved(std::move(archive));
    EXPECT_FALSE(archive);
    EXPECT_EQ(moved.get(), handle);
    ScopedArchive assigned(OpenFolder());
    assigned = std::move(moved);  // closes the one `assigned` held
    EXPECT_EQ(assigned.get(), handle);
    EXPECT_EQ(testing::CountOpenArchives(), 1u);

    // From here the test holds the handle itself: the count stays at 1 and the explicit close
    // below is needed.
    const HZARCHIVE released = assigned.release();
    EXPECT_FALSE(assigned);
    EXPECT_EQ(testing::CountOpenArchives(), 1u);
    EXPECT_TRUE(ZFileCloseArchive(released));
}

TEST_F(ScopedHandlesTest, FilesCloseAndLetTheirArchiveGo) {
    const std::string path = folder_ / "a.zqv";
    ASSERT_TRUE(ostv::testing::WriteFile(
        path, testing::ArchiveBuilder().AddFile("f.txt", "text").Build().bytes));
    // Declared outside the inner block so that the file's owner outlives the archive's.
    ScopedFile file;
    {
        ScopedArchive archive;
        ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, kOpenLoadTables, archive.out()));
        ASSERT_EQ(ZFileOpenFile(archive.get(), "f.txt", 0, file.out()), kLookupInArchive);
    }
    // The open file keeps its archive alive until its owner lets it go.
    EXPECT_EQ(testing::CountOpenArchives(), 1u);
    EXPECT_EQ(ZFileGetFileSize(file.get()), 4);
    file.Reset();
    EXPECT_FALSE(file);
    EXPECT_EQ(testing::CountOpenArchives(), 0u);
}

}  // namespace
}  // namespace Corvalen::Kovex
