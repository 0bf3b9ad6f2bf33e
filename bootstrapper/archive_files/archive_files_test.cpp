/*
 * Checks the built-in ArchiveFiles against real archives written to a temporary folder, then
 * checks the scoped owners against the fake, whose counts of open handles show when a close
 * happens. The fake installs itself for the length of its test, so the code there reaches it
 * through GetArchiveFiles like any other caller.
 */
#include "bootstrapper/archive_files/archive_files.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "archive/builder/archive_builder.h"
#include "bootstrapper/archive_files/archive_files_test_support.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace Bootstrapper {
namespace {

// Valid flags on their own, so the failing enumeration below can only be blamed on the archive
// handle 0.
constexpr int32_t kFilesAndFolders =
    Corvalen::Kovex::kEnumFiles | Corvalen::Kovex::kEnumDirectories;
constexpr int32_t kEverything = kFilesAndFolders | Corvalen::Kovex::kEnumRecursive;

TEST(ArchiveFilesTest, EngineRefusesWhatIsNoArchive) {
    ostv::testing::TempFolder temp("ostv-archive-files");
    ASSERT_TRUE(temp.ok());
    ASSERT_TRUE(ostv::testing::WriteFile(temp / "plain.txt", "not an archive at all"));

    ArchiveFiles& files = GetArchiveFiles();
    for (const std::string& path : {temp / "missing.zqv", temp / "plain.txt"}) {
        SCOPED_TRACE(path);
        // Starting from a nonzero value proves that the failing call itself writes the 0.
        HZARCHIVE archive = 7;
        EXPECT_FALSE(
            files.OpenArchive(path.c_str(), 1, Corvalen::Kovex::kOpenLoadTables, &archive));
        EXPECT_EQ(archive, 0u);
    }
}

TEST(ArchiveFilesTest, EngineReadsFilesAndNamesOfAnArchive) {
    ostv::testing::TempFolder temp("ostv-archive-files");
    ASSERT_TRUE(temp.ok());
    const std::string path = temp / "SetupOSX.zqv";
    ASSERT_TRUE(ostv::testing::WriteFile(
        path, Corvalen::Kovex::testing::ArchiveBuilder()
                  .AddFile("Launcher.db", "deDE")
                  .AddFile("Ostravel\\readme.txt", "hello")
                  .AddFile("(listfile)", "Launcher.db\r\nOstravel\\readme.txt\r\n")
                  .Build()
                  .bytes));

    ArchiveFiles& files = GetArchiveFiles();
    ScopedArchive archive;
    ASSERT_TRUE(
        files.OpenArchive(path.c_str(), 1, Corvalen::Kovex::kOpenLoadTables, archive.out()));

    void* buffer = nullptr;
    uint32_t size = 0;
    // The one extra byte is a zero after the data and is not counted in size, which stays 4 for
    // "deDE".
    ASSERT_TRUE(files.LoadFile(archive.get(), "Launcher.db", &buffer, &size, 1, 0));
    EXPECT_EQ(std::string(static_cast<char*>(buffer), size), "deDE");
    files.UnloadFile(buffer);

    ScopedArchiveFile file;
    ASSERT_EQ(files.OpenFile(archive.get(), "Ostravel\\readme.txt", 0, file.out()), 1);
    EXPECT_EQ(files.GetFileSize(file.get()), 5);
    // The buffer is longer than the file: the read still succeeds and count reports the 5 bytes
    // there were.
    char text[8] = {};
    uint32_t count = 0;
    EXPECT_TRUE(files.ReadFile(file.get(), text, sizeof text, &count));
    EXPECT_EQ(std::string(text, count), "hello");
    EXPECT_TRUE(file.Close());

    ArchiveEnumerator enumerator = nullptr;
    // Names come back relative to the prefix, so the entry "Ostravel\readme.txt" is listed as
    // "readme.txt".
    ASSERT_TRUE(files.OpenEnumerator(archive.get(), "Ostravel", kEverything, &enumerator));
    char name[256] = {};
    EXPECT_EQ(files.EnumeratorNext(enumerator, name, sizeof name), Corvalen::Kovex::kEnumFile);
    EXPECT_STREQ(name, "readme.txt");
    EXPECT_EQ(files.EnumeratorNext(enumerator, name, sizeof name), Corvalen::Kovex::kEnumEnd);
    EXPECT_TRUE(files.CloseEnumerator(enumerator));

    // A name the archive does not hold, and no archive at all.
    EXPECT_EQ(files.OpenFile(archive.get(), "missing.txt", 0, file.out()), 0);
    // The failed open leaves the owner empty, so it has nothing to close at the end of the test.
    EXPECT_FALSE(file);
    enumerator = nullptr;
    EXPECT_FALSE(files.OpenEnumerator(0, "Ostravel", kFilesAndFolders, &enumerator));
    EXPECT_EQ(enumerator, nullptr);
}

TEST(ArchiveFilesTest, ScopedOwnersCloseThroughTheFilesInUse) {
    testing::FakeArchiveFiles fake;
    fake.AddArchive("/media/SetupOSX.zqv", {{"Ostravel/App.txt", "x"}});
    {
        ScopedArchive archive;
        ASSERT_TRUE(GetArchiveFiles().OpenArchive("/media/SetupOSX.zqv", 1, 0, archive.out()));
        ScopedArchiveFile file;
        // Differs from the registered name in case and slash; the fake turns both into
        // "ostravel\app.txt".
        EXPECT_EQ(GetArchiveFiles().OpenFile(archive.get(), "ostravel\\app.TXT", 0, file.out()), 1);
        EXPECT_EQ(fake.OpenArchiveCount(), 1);
        EXPECT_EQ(fake.OpenFileCount(), 1);
    }
    // The inner scope has ended, closing the file first and then the archive, in reverse order of
    // declaration.
    EXPECT_EQ(fake.OpenArchiveCount(), 0);
    EXPECT_EQ(fake.OpenFileCount(), 0);

    // Moved, an owner hands its handle on and closes nothing; released, it gives it up.
    ScopedArchive kept;
    ASSERT_TRUE(GetArchiveFiles().OpenArchive("/media/SetupOSX.zqv", 1, 0, kept.out()));
    {
        ScopedArchive moved(std::move(kept));
        EXPECT_FALSE(kept);
        EXPECT_EQ(fake.OpenArchiveCount(), 1);
        // Moving back empties `moved`, so the end of this scope closes nothing and the count stays
        // 1.
        kept = std::move(moved);
    }
    EXPECT_EQ(fake.OpenArchiveCount(), 1);
    // After release the owner no longer closes the handle, so the test must do it by hand.
    const HZARCHIVE handle = kept.release();
    EXPECT_EQ(fake.OpenArchiveCount(), 1);
    EXPECT_TRUE(GetArchiveFiles().CloseArchive(handle));
    EXPECT_EQ(fake.OpenArchiveCount(), 0);
}

}  // namespace
}  // namespace Bootstrapper
