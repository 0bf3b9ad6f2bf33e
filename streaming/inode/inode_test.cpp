// File numbers: one number for every spelling of a path, new numbers after Clear.
#include "streaming/inode/inode.h"

#include <string>

#include <gtest/gtest.h>

#include "core/file/file_api.h"
#include "testing/temp_folder.h"

namespace Corvalen::Inode {
namespace {

TEST(InodeTest, EverySpellingOfAPathHasOneNumber) {
    ostv::testing::TempFolder folder;
    ASSERT_TRUE(folder.ok());
    char saved[1024];
    // The working directory belongs to the whole process, so it is saved here and put back at the
    // end for other tests.
    ASSERT_TRUE(File::GetWorkingDirectory(saved, sizeof saved));
    ASSERT_TRUE(File::SetWorkingDirectory(folder.path().c_str()));

    const int32_t relative = GetInodeForPath("data/File.bin");
    ASSERT_NE(relative, 0);
    EXPECT_EQ(GetInodeForPath((folder.path() + "/data/File.bin").c_str()), relative);
    std::string upper = folder.path() + "\\DATA\\FILE.BIN";
    EXPECT_EQ(GetInodeForPath(upper.c_str()), relative);
    EXPECT_EQ(GetInodeForPath("data/file.bin/"), relative);
    const int32_t other = GetInodeForPath("data/other.bin");
    // Exactly one higher, which shows that none of the other spellings used up a number.
    EXPECT_EQ(other, relative + 1);
    EXPECT_EQ(GetInodeForPath(nullptr), 0);

    Clear();
    const int32_t again = GetInodeForPath("data/File.bin");
    // Clear forgets names but not the counter: if the two files had 1 and 2, this lookup gives 3.
    EXPECT_GT(again, other);
    EXPECT_TRUE(File::SetWorkingDirectory(saved));
}

}  // namespace
}  // namespace Corvalen::Inode
