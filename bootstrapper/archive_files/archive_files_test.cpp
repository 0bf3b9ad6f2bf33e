#include "bootstrapper/archive_files/archive_files.h"

#include <gtest/gtest.h>

#include <string>

#include "bootstrapper/archive_files/archive_files_test_support.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace Bootstrapper {
namespace {

TEST(ArchiveFilesTest, EngineRefusesWhatIsNoArchive) {
    ostv::testing::TempFolder temp("ostv-archive-files");
    ASSERT_TRUE(temp.ok());
    ASSERT_TRUE(ostv::testing::WriteFile(temp / "plain.txt", "not an archive at all"));

    ArchiveFiles& files = GetArchiveFiles();
    for (const std::string& path : {temp / "missing.zqv", temp / "plain.txt"}) {
        SCOPED_TRACE(path);
        HZARCHIVE archive = 7;
        EXPECT_FALSE(files.OpenArchive(path.c_str(), 1, 0x800, &archive));
        EXPECT_EQ(archive, 0u);
    }
}

TEST(ArchiveFilesTest, EngineFileCallsFindNothingYet) {
    ArchiveFiles& files = GetArchiveFiles();
    HZFILE file = reinterpret_cast<HZFILE>(&files);
    EXPECT_EQ(files.OpenFile(0, "Launcher.db", 0, &file), 0);
    EXPECT_EQ(file, nullptr);

    void* buffer = &files;
    uint32_t size = 5;
    EXPECT_FALSE(files.LoadFile(0, "Launcher.db", &buffer, &size, 1, 0));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 5u);

    ArchiveEnumerator enumerator = reinterpret_cast<ArchiveEnumerator>(&files);
    EXPECT_FALSE(files.OpenEnumerator(0, "Ostravel", 6, &enumerator));
    EXPECT_EQ(enumerator, nullptr);
}

TEST(ArchiveFilesTest, ScopedOwnersCloseThroughTheFilesInUse) {
    testing::FakeArchiveFiles fake;
    fake.AddArchive("/media/SetupOSX.zqv", {{"Ostravel/App.txt", "x"}});
    {
        ScopedArchive archive;
        ASSERT_TRUE(GetArchiveFiles().OpenArchive("/media/SetupOSX.zqv", 1, 0, archive.out()));
        ScopedArchiveFile file;
        EXPECT_EQ(GetArchiveFiles().OpenFile(archive.get(), "ostravel\\app.TXT", 0, file.out()), 1);
        EXPECT_EQ(fake.OpenArchiveCount(), 1);
        EXPECT_EQ(fake.OpenFileCount(), 1);
    }
    EXPECT_EQ(fake.OpenArchiveCount(), 0);
    EXPECT_EQ(fake.OpenFileCount(), 0);

    ScopedArchive kept;
    ASSERT_TRUE(GetArchiveFiles().OpenArchive("/media/SetupOSX.zqv", 1, 0, kept.out()));
    const HZARCHIVE handle = kept.release();
    EXPECT_EQ(fake.OpenArchiveCount(), 1);
    EXPECT_TRUE(GetArchiveFiles().CloseArchive(handle));
}

}  // namespace
}  // namespace Bootstrapper
