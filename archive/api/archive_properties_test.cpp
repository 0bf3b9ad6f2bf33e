/*
 * Checks the archive properties against a real archive with one small file, written to a temporary
 * folder and opened anew for each test. The first test sets values and reads them back, through
 * the getters or straight from the context. The second compares a view and a directory archive
 * with the plain archive, and the last passes a handle that does not resolve and expects the
 * failure values. Several output variables start with a wrong value, so that a call that wrote
 * nothing would be noticed.
 */
#include "archive/api/archive_properties.h"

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

class ArchivePropertiesTest : public testing::ArchiveTest {
protected:
    void SetUp() override {
        ArchiveTest::SetUp();
        path_ = folder_ / "props.zqv";
        ASSERT_TRUE(ostv::testing::WriteFile(
            path_, testing::ArchiveBuilder().AddFile("a.txt", "text").Build().bytes));
        ASSERT_TRUE(ZFileOpenArchive(path_.c_str(), 5, 0, archive_.out()));
    }
    void TearDown() override {
        archive_.Reset();
        ArchiveTest::TearDown();
    }

    // Members are destroyed in reverse order, so the archive handle goes before the folder that
    // holds its file.
    ostv::testing::TempFolder folder_{"archive-props"};
    std::string path_;
    ScopedArchive archive_;
};

// EXPECT is used because ASSERT returns void on failure and cannot stand in a function that
// returns a string.
std::string DisplayName(HZARCHIVE archive) {
    char buffer[1024];
    EXPECT_TRUE(ZFileGetArchiveDisplayName(archive, buffer, sizeof buffer));
    return buffer;
}

TEST_F(ArchivePropertiesTest, SimpleValues) {
    int32_t priority = -1;
    EXPECT_TRUE(ZFileGetArchivePriority(archive_.get(), &priority));
    EXPECT_EQ(priority, 5);
    ZFileSetArchiveLocale(archive_.get(), 0x409);
    EXPECT_EQ(ZFileGetArchiveLocale(archive_.get()), 0x409);
    ZFileSetArchivePlatform(archive_.get(), 2);
    // The properties have no getter for the platform, so the context is read directly; unlike a
    // lookup with true, this one is not paired with a release.
    EXPECT_EQ(GetArchivePtr(archive_.get(), false)->platform, 2);
    int marker = 0;
    ZFileSetArchiveUserPointer(archive_.get(), &marker);
    EXPECT_EQ(ZFileGetArchiveUserPointer(archive_.get()), &marker);

    int32_t flags = 0;
    EXPECT_TRUE(ZFileGetChecksumFlags(archive_.get(), &flags));
    EXPECT_EQ(flags, 5);  // what every open starts with
    EXPECT_TRUE(ZFileSetChecksumFlags(archive_.get(), 7));
    EXPECT_TRUE(ZFileGetChecksumFlags(archive_.get(), &flags));
    EXPECT_EQ(flags, 7);

    ArchiveContext* context = GetArchivePtr(archive_.get(), false);
    EXPECT_EQ(context->compressionMethods, std::vector<uint16_t>{2});
    const uint16_t methods[] = {0x10, 0x22};
    ZFileSetCompressionMethods(archive_.get(), 2, methods);
    // The new list replaces the {2} seen above instead of being added to it.
    EXPECT_EQ(context->compressionMethods, (std::vector<uint16_t>{0x10, 0x22}));

    EXPECT_TRUE(ZFileSetArchiveSearchable(archive_.get(), false));
    EXPECT_EQ(context->searchExclusionCount, 1);
    EXPECT_TRUE(ZFileSetArchiveSearchable(archive_.get(), true));
    EXPECT_EQ(context->searchExclusionCount, 0);

    bool isFile = false;
    bool isView = true;
    EXPECT_TRUE(ZFileIsArchiveFile(archive_.get(), &isFile));
    EXPECT_TRUE(isFile);
    EXPECT_TRUE(ZFileIsArchiveView(archive_.get(), &isView));
    EXPECT_FALSE(isView);
    EXPECT_TRUE(ZFileArchiveHasTables(archive_.get()));
    EXPECT_TRUE(ZFileFlushArchive(archive_.get()));

    char name[1024];
    EXPECT_TRUE(ZFileGetArchiveName(archive_.get(), name, sizeof name));
    EXPECT_EQ(std::string(name), path_);
    // Room for 5 bytes holds 4 characters and the terminator, so the call succeeds with a cut
    // name.
    char cut[5];
    EXPECT_TRUE(ZFileGetArchiveName(archive_.get(), cut, sizeof cut));
    EXPECT_EQ(std::string(cut), path_.substr(0, 4));
}

TEST_F(ArchivePropertiesTest, DisplayNamesOfViewsAndDirectories) {
    EXPECT_EQ(DisplayName(archive_.get()), path_);
    HZARCHIVE view = 0;
    ASSERT_TRUE(ZFileOpenArchiveView(archive_.get(), "data/sub", 2, &view));
    // The sub-path was given as data/sub; the display name shows it with backslashes and a closing
    // one.
    EXPECT_EQ(DisplayName(view), path_ + "#data\\sub\\");
    bool isView = false;
    EXPECT_TRUE(ZFileIsArchiveView(view, &isView));
    EXPECT_TRUE(isView);
    EXPECT_TRUE(ZFileArchiveHasTables(view));
    EXPECT_TRUE(ZFileCloseArchive(view));

    HZARCHIVE directory = 0;
    ASSERT_TRUE(ZFileOpenDirectoryArchive(folder_.path().c_str(), 0, 0, &directory));
    EXPECT_EQ(DisplayName(directory), folder_.path() + "/");
    bool isFile = true;
    EXPECT_TRUE(ZFileIsArchiveFile(directory, &isFile));
    EXPECT_FALSE(isFile);
    // This archive is not a view, so the header counts decide, and at least one of them is 0.
    EXPECT_FALSE(ZFileArchiveHasTables(directory));
    EXPECT_TRUE(ZFileFlushArchive(directory));
    EXPECT_TRUE(ZFileCloseArchive(directory));
}

TEST_F(ArchivePropertiesTest, StaleHandleGivesTheFailureValues) {
    // Flipping one bit gives a value close to the live handle that must not resolve; archive_
    // itself stays open.
    const HZARCHIVE stale = archive_.get() ^ (1ull << 30);
    int32_t priority = 9;
    EXPECT_FALSE(ZFileGetArchivePriority(stale, &priority));
    EXPECT_EQ(priority, 0);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_HANDLE);
    EXPECT_EQ(ZFileGetArchiveLocale(stale), 0);
    EXPECT_EQ(ZFileGetArchiveUserPointer(stale), nullptr);
    char name[8] = "x";
    EXPECT_FALSE(ZFileGetArchiveName(stale, name, sizeof name));
    EXPECT_STREQ(name, "");
    bool isFile = true;
    // This call returns true even for a stale handle; only *isFile, which started as true, shows
    // the failure.
    EXPECT_TRUE(ZFileIsArchiveFile(stale, &isFile));
    EXPECT_FALSE(isFile);
    bool isView = false;
    EXPECT_FALSE(ZFileIsArchiveView(stale, &isView));
    EXPECT_FALSE(ZFileArchiveHasTables(stale));
    EXPECT_FALSE(ZFileFlushArchive(stale));
    int32_t flags = 0;
    EXPECT_FALSE(ZFileGetChecksumFlags(stale, &flags));
    EXPECT_FALSE(ZFileSetArchiveSearchable(stale, false));
    EXPECT_EQ(ZFileGetArchiveSectorSize(stale), 4096u);
    EXPECT_EQ(ZFileGetArchiveHeaderSize(stale), 0u);
}

}  // namespace
}  // namespace Corvalen::Kovex
