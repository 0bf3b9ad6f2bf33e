/*
 * Tests the folder rules against real directories, links and files made under a TempDir, with
 * ScopedEnv steering which base folder GetPipeFolder picks. Most tests are tables whose rows set
 * up one situation each and run through a shared loop. Failing calls are checked for their errno
 * or for leaving the output string untouched, and some for both.
 */
#include "core/pipe/pipe_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "core/pipe/named_pipe.h"
#include "core/pipe/pipe_test_support.h"
#include "testing/scoped_env.h"

namespace Corvalen::NamedPipe {
namespace {

using ostv::testing::ScopedEnv;
using pipe_test::TempDir;

// The mask keeps the permission bits plus set-user-ID, set-group-ID and sticky, and drops the file
// type. A failed lstat gives 0, which cannot match the 0700 expected below.
mode_t ModeOf(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        return 0;
    }
    return info.st_mode & 07777;
}

TEST(PipeFolderTest, OnlyFoldersNobodyElseCanWriteOrRenameArePrivate) {
    struct Case {
        const char* name;
        // Gets a fresh base folder, builds the situation inside it and returns the path to check,
        // which may be the base itself.
        std::function<std::string(const std::string& base)> make;  // the folder to check
        bool privateFolder;
        // Compared only when the folder should be refused; rows that pass carry 0 as filler.
        int error;
    };
    const Case cases[] = {
        {"mode 0700", [](const std::string& base) { return base; }, true, 0},
        {"mode 0755",
         [](const std::string& base) {
             mkdir((base + "/d").c_str(), 0755);
             return base + "/d";
         },
         true, 0},
        {"group may write",
         [](const std::string& base) {
             mkdir((base + "/d").c_str(), 0700);
             // chmod sets the mode exactly, while mkdir's mode is cut by the umask: with umask
             // 022, asking mkdir for 0770 would give 0750 and the case would wrongly pass.
             chmod((base + "/d").c_str(), 0770);
             return base + "/d";
         },
         false, EACCES},
        {"others may write, even with the sticky bit",
         [](const std::string& base) {
             mkdir((base + "/d").c_str(), 0700);
             // Sticky helps only in the parent. On the pipe folder itself others could still
             // create entries, so the write bits alone refuse it.
             chmod((base + "/d").c_str(), 01777);
             return base + "/d";
         },
         false, EACCES},
        {"a symbolic link to a private folder",
         [](const std::string& base) {
             mkdir((base + "/real").c_str(), 0700);
             // The target would pass by itself, so the ENOTDIR comes from lstat seeing the link.
             symlink((base + "/real").c_str(), (base + "/link").c_str());
             return base + "/link";
         },
         false, ENOTDIR},
        {"a file",
         [](const std::string& base) {
             FILE* file = std::fopen((base + "/f").c_str(), "w");
             if (file) {
                 std::fclose(file);
             }
             return base + "/f";
         },
         false, ENOTDIR},
        {"missing", [](const std::string& base) { return base + "/none"; }, false, ENOENT},
        {"private, inside a folder others may write",
         [](const std::string& base) {
             mkdir((base + "/open").c_str(), 0700);
             chmod((base + "/open").c_str(), 0777);
             // The inner folder is 0700 and passes its own checks; only the parent's 0777 makes
             // this row fail.
             mkdir((base + "/open/d").c_str(), 0700);
             return base + "/open/d";
         },
         false, EACCES},
        {"private, inside a sticky folder others may write",
         [](const std::string& base) {
             mkdir((base + "/tmp").c_str(), 0700);
             // Same layout as the row above with the sticky bit added to the parent, which turns
             // the answer to true.
             chmod((base + "/tmp").c_str(), 01777);
             mkdir((base + "/tmp/d").c_str(), 0700);
             return base + "/tmp/d";
         },
         true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row, because several rows create the same "d" and would otherwise
        // meet the mode left by an earlier one.
        TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        std::string folder = c.make(dir.path());
        // Cleared after the setup calls, so an error left by one of them can't pass for the one
        // IsPrivateFolder should set.
        errno = 0;
        EXPECT_EQ(IsPrivateFolder(folder.c_str()), c.privateFolder);
        if (!c.privateFolder) {
            EXPECT_EQ(errno, c.error);
        }
        // CheckPipeFolder cuts off "/p.sock" and must agree with the direct check. The socket file
        // need not exist, since only its folder is examined.
        EXPECT_EQ(CheckPipeFolder((folder + "/p.sock").c_str()), c.privateFolder);
    }
}

TEST(PipeFolderTest, FolderOwnedBySomeoneElseIsRefused) {
    // Giving a folder to another user normally takes root, so an ordinary run skips this test.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder away";
    }
    TempDir dir;
    std::string folder = dir.File("theirs");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // The mode stays 0700 and the new owner is neither root nor the effective user, so ownership
    // alone causes the EACCES.
    ASSERT_EQ(chown(folder.c_str(), 54321, 54321), 0);
    errno = 0;
    EXPECT_FALSE(IsPrivateFolder(folder.c_str()));
    EXPECT_EQ(errno, EACCES);
}

TEST(PipeFolderTest, PipeFolderComesFromTheRuntimeFolderOrTheTemporaryFolder) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string uid = std::to_string(geteuid());
    struct Case {
        const char* name;
        std::optional<std::string> runtime;  // XDG_RUNTIME_DIR, unset when empty
        std::optional<std::string> temporary;
        std::string expected;
    };
    // Rows share one TempDir, so the second row finds the "ostravel" folder made by the first, and
    // the fourth finds the one made by the third. The trailing slash row also shows that the
    // result holds no double slash.
    const Case cases[] = {
        {"runtime folder", dir.path(), std::nullopt, dir.File("ostravel")},
        {"runtime folder with a trailing slash", dir.path() + "/", std::nullopt,
         dir.File("ostravel")},
        {"no runtime folder: TMPDIR", std::nullopt, dir.path(), dir.File("ostravel-" + uid)},
        {"relative runtime folder is ignored", std::string("relative"), dir.path(),
         dir.File("ostravel-" + uid)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null value stands for an unset variable, which keeps the settings of whoever runs the
        // tests from choosing the folder.
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime ? c.runtime->c_str() : nullptr);
        ScopedEnv temporary("TMPDIR", c.temporary ? c.temporary->c_str() : nullptr);
        std::string folder;
        ASSERT_TRUE(GetPipeFolder(&folder));
        EXPECT_EQ(folder, c.expected);
        EXPECT_EQ(ModeOf(folder), 0700u);
        // A second call finds the folder it made.
        std::string again;
        ASSERT_TRUE(GetPipeFolder(&again));
        EXPECT_EQ(again, folder);
    }
}

TEST(PipeFolderTest, PipeFolderSomeoneOpenedUpOrReplacedIsNotUsed) {
    struct Case {
        const char* name;
        // Puts something at the exact path GetPipeFolder will choose, before it is called, so its
        // mkdir meets EEXIST and the outcome rests on IsPrivateFolder.
        std::function<void(const std::string& folder)> plant;
    };
    const Case cases[] = {
        {"opened to everybody",
         [](const std::string& folder) {
             mkdir(folder.c_str(), 0700);
             chmod(folder.c_str(), 0777);
         }},
        {"a link to elsewhere",
         [](const std::string& folder) {
             // The target is itself private, so the row fails only because the chosen path is a
             // link.
             std::string target = folder + "-target";
             mkdir(target.c_str(), 0700);
             symlink(target.c_str(), folder.c_str());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
        c.plant(dir.File("ostravel"));
        // A marker value shows that the output is written only on success.
        std::string folder = "unchanged";
        EXPECT_FALSE(GetPipeFolder(&folder));
        EXPECT_EQ(folder, "unchanged");
        std::string path = "unchanged";
        // "agent" is a valid name, so this failure has to come from GetPipeFolder and be passed
        // on.
        EXPECT_FALSE(MakePipePath("agent", &path));
        EXPECT_EQ(path, "unchanged");
    }
}

TEST(PipeFolderTest, PipePathsArePlainNamesThatFit) {
    TempDir dir;
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
    std::string path;
    ASSERT_TRUE(MakePipePath("agent.pipe", &path));
    EXPECT_EQ(path, dir.File("ostravel/agent.pipe"));

    struct Case {
        const char* name;
        std::string pipeName;
        int error;
    };
    // The first four names are refused before any folder is looked up. The last is a valid file
    // name of kMaxPathLength characters, so the folder and "/" in front of it push the whole path
    // over the limit.
    const Case cases[] = {
        {"empty", "", EINVAL},
        {"a folder in it", "a/b", EINVAL},
        {"dot", ".", EINVAL},
        {"dot dot", "..", EINVAL},
        {"too long", std::string(kMaxPathLength, 'n'), ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "unchanged";
        errno = 0;
        EXPECT_FALSE(MakePipePath(c.pipeName.c_str(), &out));
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(out, "unchanged");
    }
    // Kept out of the table because pipeName is a std::string, which can't be built from a null
    // pointer.
    EXPECT_FALSE(MakePipePath(nullptr, &path));
}

}  // namespace
}  // namespace Corvalen::NamedPipe
