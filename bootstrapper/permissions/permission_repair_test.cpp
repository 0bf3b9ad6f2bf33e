/*
 * Builds real folder trees in a temporary folder, gives their entries wrong modes, runs the repair
 * and check calls on them and compares the modes then found on disk. Expectations are kept per
 * entry, so an entry that has to stay as it was is tested like one that has to change. The
 * captured log is read where the number of reported repairs matters. The immutable flag needs
 * support from the file system and a privilege, so its test skips itself where the flag cannot be
 * set.
 */
#include "bootstrapper/permissions/permission_repair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bootstrapper/log/log_test_support.h"
#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace Bootstrapper {
namespace {

using ostv::testing::Permissions;

// Gives each test its own temporary folder and log sink; the helpers take paths relative to that
// folder. An ASSERT that fails inside a helper leaves only the helper, so the test itself goes on
// with an incomplete tree and may report further failures that follow from the first.
class PermissionRepairTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.ok());
        ostv::log::testing::ResetLogging();
        sink_ = new ostv::log::testing::CaptureSink;
        ostv::log::AddSink(sink_);
    }
    void TearDown() override { ostv::log::testing::ResetLogging(); }

    std::string Path(const std::string& relative) const { return temp_ / relative; }
    // A folder or file with exactly `mode` (made with its missing parents, which get 0755).
    void Folder(const std::string& relative, mode_t mode) {
        ASSERT_TRUE(ostv::testing::MakeFolders(Path(relative)));
        // Unlike the mode given to mkdir or open, chmod's mode is not reduced by the umask, so the
        // tables below can rely on the exact bits.
        ASSERT_EQ(::chmod(Path(relative).c_str(), mode), 0);
    }
    void File(const std::string& relative, mode_t mode) {
        ASSERT_TRUE(ostv::testing::WriteFileMakingFolders(Path(relative), relative));
        ASSERT_EQ(::chmod(Path(relative).c_str(), mode), 0);
    }
    void Link(const std::string& relative, const std::string& target) {
        // symlink stores the target text without looking at it, which is what lets a test make a
        // dangling link.
        ASSERT_EQ(::symlink(target.c_str(), Path(relative).c_str()), 0);
    }
    bool IsLink(const std::string& relative) const {
        // lstat describes the link itself; stat would describe its target and fail for a dangling
        // link.
        struct stat info;
        return ::lstat(Path(relative).c_str(), &info) == 0 && S_ISLNK(info.st_mode);
    }
    // Comparisons with 04755 and 01777 need the set-user-id and sticky bits in this answer, not
    // only the nine access bits.
    mode_t Mode(const std::string& relative) const { return Permissions(Path(relative)); }
    std::vector<std::string> Messages(int level) const {
        std::vector<std::string> messages;
        for (const auto& entry : sink_->Entries()) {
            if (entry.source == "Main" && entry.level == level)
                messages.push_back(entry.message);
        }
        return messages;
    }

    ostv::testing::TempFolder temp_{"ostv-permissions"};
    ostv::log::testing::CaptureSink* sink_ = nullptr;
};

// The entries outside have private modes that a repair would widen, for example 0600 to 0644, so a
// single followed link shows up as a changed mode.
TEST_F(PermissionRepairTest, LinksPointingOutsideChangeNothingThere) {
    // Outside the tree: private things a link inside it points at.
    Folder("outside/dir", 0700);
    File("outside/dir/secret", 0600);
    File("outside/file", 0600);
    File("outside/tool", 0700);
    // The tree, with entries that need repair and links out of it at every level.
    Folder("tree", 0000);
    Folder("tree/sub", 0000);
    File("tree/sub/data", 0000);
    ASSERT_EQ(::chmod(Path("tree/sub").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(Path("tree").c_str(), 0700), 0);
    Link("tree/to-file", Path("outside/file"));
    Link("tree/to-dir", Path("outside/dir"));
    Link("tree/sub/to-tool", Path("outside/tool"));
    Link("tree/sub/dangling", Path("outside/missing"));
    // The inner folder is closed first: once tree has mode 0000, an ordinary user cannot reach
    // tree/sub by its path any more.
    ASSERT_EQ(::chmod(Path("tree/sub").c_str(), 0000), 0);
    ASSERT_EQ(::chmod(Path("tree").c_str(), 0000), 0);

    // The modes are not reset between the rounds. The first repairs the broken tree; the second
    // starts from the repaired one and, being elevated, handles every entry, links included. The
    // answer has to be true both times, so a skipped link, even the dangling one, does not count
    // as a failure.
    for (const bool elevated : {false, true}) {
        SCOPED_TRACE(elevated ? "elevated" : "not elevated");
        EXPECT_TRUE(RepairPermissions(Path("tree"), -1, elevated));
        EXPECT_EQ(Mode("outside/dir"), 0700u);
        EXPECT_EQ(Mode("outside/dir/secret"), 0600u);
        EXPECT_EQ(Mode("outside/file"), 0600u);
        EXPECT_EQ(Mode("outside/tool"), 0700u);
        EXPECT_TRUE(IsLink("tree/to-file"));
        EXPECT_TRUE(IsLink("tree/to-dir"));
        EXPECT_TRUE(IsLink("tree/sub/to-tool"));
        EXPECT_EQ(Mode("tree"), 0755u);
        EXPECT_EQ(Mode("tree/sub"), 0755u);
        EXPECT_EQ(Mode("tree/sub/data"), 0644u);
    }
}

// A link given as the path itself is nothing to repair, so RepairPermissions answers true, while
// the checks and EnsurePermissions answer false because they cannot vouch for a link. Elevated is
// used because it would change the target even if its owner had access.
TEST_F(PermissionRepairTest, LinkAsTheTreeItselfIsNotFollowed) {
    Folder("real", 0000);
    Link("alias", Path("real"));
    EXPECT_TRUE(RepairPermissions(Path("alias"), -1, true));
    EXPECT_EQ(Mode("real"), 0000u);
    EXPECT_FALSE(CheckOwnerAccess(Path("alias"), kCheckAll));
    EXPECT_FALSE(CheckPermissions(Path("alias"), kCheckRead));
    EXPECT_FALSE(EnsurePermissions(Path("alias"), kCheckAll));
    EXPECT_EQ(Mode("real"), 0000u);
    // An ordinary user cannot list a folder of mode 0000, which a recursive delete of the
    // temporary tree would have to do.
    ASSERT_EQ(::chmod(Path("real").c_str(), 0755), 0);
}

// Compares the two rules side by side: without elevation only missing owner access leads to a
// repair, with it every departure from the mode of the entry's kind does.
TEST_F(PermissionRepairTest, WrongModesGetTheModesOfTheirKind) {
    struct Case {
        const char* entry;
        bool folder;
        mode_t before;
        mode_t notElevated;  // the owner can use the entry already: left as it is
        mode_t elevated;     // every entry that breaks the rule is set
    };
    // 0444 lacks the owner's write bit, so f-read-only becomes 0644 in both columns; 0600 gives
    // the owner all a file needs and changes only when elevated. 0700 on a file has an execute
    // bit, which makes it a program and leads to 0755. 04755 stays even when elevated, because it
    // holds all bits of 0755 and no group or other write bit; 01777 has such write bits and is
    // replaced by plain 0755, losing the sticky bit.
    const Case cases[] = {
        {"f-none", false, 0000, 0644, 0644},         {"f-private", false, 0600, 0600, 0644},
        {"f-everybody", false, 0666, 0666, 0644},    {"f-program", false, 0700, 0700, 0755},
        {"f-open-program", false, 0777, 0777, 0755}, {"f-read-only", false, 0444, 0644, 0644},
        {"f-good", false, 0644, 0644, 0644},         {"f-good-program", false, 0755, 0755, 0755},
        {"f-setuid", false, 04755, 04755, 04755},    {"d-none", true, 0000, 0755, 0755},
        {"d-private", true, 0700, 0700, 0755},       {"d-everybody", true, 0777, 0777, 0755},
        {"d-sticky", true, 01777, 01777, 0755},      {"d-no-enter", true, 0666, 0755, 0755},
        {"d-good", true, 0755, 0755, 0755},
    };
    for (const bool elevated : {false, true}) {
        SCOPED_TRACE(elevated ? "elevated" : "not elevated");
        // Each round gets its own tree, so the elevated one starts from the modes in `before` and
        // not from the results of the first.
        const std::string tree = elevated ? "elevated" : "plain";
        // The root must be healthy: below a repaired root every entry would be set, and the
        // notElevated column would no longer hold.
        Folder(tree, 0755);
        for (const Case& test : cases) {
            if (test.folder)
                Folder(tree + "/" + test.entry, test.before);
            else
                File(tree + "/" + test.entry, test.before);
        }
        EXPECT_TRUE(RepairPermissions(Path(tree), -1, elevated));
        for (const Case& test : cases) {
            SCOPED_TRACE(test.entry);
            EXPECT_EQ(Mode(tree + "/" + test.entry), elevated ? test.elevated : test.notElevated);
        }
    }
}

TEST_F(PermissionRepairTest, NothingIsLeftWritableByOthersBelowARepairedFolder) {
    // Below a folder that had to be repaired every entry is opened up, so what breaks the rule
    // there is set too, not only what the owner cannot use.
    Folder("tree/broken", 0700);
    File("tree/broken/open", 0666);
    Folder("tree/broken/shared", 01777);
    File("tree/broken/shared/tool", 0777);
    // 0300 lets the owner write and enter but not list the folder, so it needs repair. That alone
    // changes the treatment of its contents: in a healthy folder the 0666 file would stay as it is
    // without elevation.
    ASSERT_EQ(::chmod(Path("tree/broken").c_str(), 0300), 0);
    EXPECT_TRUE(RepairPermissions(Path("tree"), -1, false));
    EXPECT_EQ(Mode("tree/broken"), 0755u);
    EXPECT_EQ(Mode("tree/broken/open"), 0644u);
    EXPECT_EQ(Mode("tree/broken/shared"), 0755u);
    EXPECT_EQ(Mode("tree/broken/shared/tool"), 0755u);
    const std::vector<std::string> info = Messages(ostv::log::LEVEL_INFO);
    // One line stands for the whole repaired subtree; the three entries below, though changed, are
    // not reported at information level.
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0],
              "Successfully repaired the folder permissions of '" + Path("tree/broken") + "'");
}

TEST_F(PermissionRepairTest, DepthLimitsTheWalkBelowHealthyFolders) {
    struct Case {
        const char* name;
        mode_t root;
        int32_t depth;
        // The keys also serve as the list of files to create; each starts with mode 0000, so an
        // expected 0000 means the walk did not reach it.
        std::map<std::string, mode_t> expected;  // of the broken files below
    };
    // Reading the root's own entries uses up the first level: with depth 2 the walk lists the tree
    // (l1) and a (a/l2) but not a/b, so a/b/l3 keeps 0000. 0700 & ~0200 is 0500, which lacks the
    // owner's write bit; the root is then repaired and depth 0 no longer limits anything.
    const Case cases[] = {
        {"depth 0 on a healthy folder: nothing below",
         0755,
         0,
         {{"l1", 0000}, {"a/l2", 0000}, {"a/b/l3", 0000}}},
        {"depth 0 on a repaired folder: the whole tree",
         0700 & ~0200,
         0,
         {{"l1", 0644}, {"a/l2", 0644}, {"a/b/l3", 0644}}},
        {"depth 2 with nothing to repair: two levels",
         0755,
         2,
         {{"l1", 0644}, {"a/l2", 0644}, {"a/b/l3", 0000}}},
        {"no limit", 0755, -1, {{"l1", 0644}, {"a/l2", 0644}, {"a/b/l3", 0644}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The index comes from the address of `test`, which works only while the loop variable is
        // a reference into the array.
        const std::string tree = std::string("tree-") + std::to_string(&test - cases);
        Folder(tree + "/a/b", 0755);
        for (const auto& [file, mode] : test.expected)
            File(tree + "/" + file, 0000);
        // The root's mode is set last, since an ordinary user could not create l1 in a folder of
        // mode 0500.
        ASSERT_EQ(::chmod(Path(tree).c_str(), test.root), 0);
        EXPECT_TRUE(RepairPermissions(Path(tree), test.depth, false));
        for (const auto& [file, mode] : test.expected) {
            SCOPED_TRACE(file);
            EXPECT_EQ(Mode(tree + "/" + file), mode);
        }
    }
}

TEST_F(PermissionRepairTest, IgnoredNamesAreSkipped) {
    // (Not elevated, below a healthy folder: an elevated repair opens the whole tree up.)
    Folder("tree", 0755);
    for (const char* name : {".DS_Store", "run.LOG", "agent.lock", "kept.txt"})
        File(std::string("tree/") + name, 0000);
    EXPECT_TRUE(RepairPermissions(Path("tree"), -1, false));
    EXPECT_EQ(Mode("tree/.DS_Store"), 0000u);
    EXPECT_EQ(Mode("tree/run.LOG"), 0000u);
    EXPECT_EQ(Mode("tree/agent.lock"), 0644u) << "streaming storage does not run";
    EXPECT_EQ(Mode("tree/kept.txt"), 0644u);

    File("tree/custom", 0000);
    // The .DS_Store file still has mode 0000 from the first call, so this call can show that the
    // default filter is not consulted as well.
    EXPECT_TRUE(RepairPermissions(Path("tree"), -1, false,
                                  [](const char* name) { return std::string(name) == "custom"; }));
    EXPECT_EQ(Mode("tree/custom"), 0000u);
    EXPECT_EQ(Mode("tree/.DS_Store"), 0644u) << "a filter of one's own replaces the default";

    EXPECT_TRUE(IsIgnoredRepairEntry(".ds_store"));
    EXPECT_TRUE(IsIgnoredRepairEntry("a.b.Log"));
    // A name without a dot has no extension, and the extension has to match as a whole, so neither
    // "log" nor "x.logs" is ignored.
    EXPECT_FALSE(IsIgnoredRepairEntry("log"));
    EXPECT_FALSE(IsIgnoredRepairEntry("x.logs"));
    EXPECT_FALSE(IsIgnoredRepairEntry("x.lock"));
}

// The entries start with full owner access, yet all within reach change: the checks used here ask
// for everybody's read bits, and for folders the execute bits too, so 0700 and 0600 do not pass.
TEST_F(PermissionRepairTest, OpenUpEntersTenFolderLevels) {
    std::string chain = "top";
    Folder(chain, 0700);
    for (int level = 1; level <= 12; ++level) {
        chain += "/l" + std::to_string(level);
        Folder(chain, 0700);
        // The file lies beside the folder of the same number, so both are reached by listing the
        // folder one level up.
        File(chain + ".txt", 0600);
    }
    EXPECT_TRUE(OpenUpPermissions(Path("top")));
    std::string path = "top";
    EXPECT_EQ(Mode(path), 0755u);
    for (int level = 1; level <= 12; ++level) {
        SCOPED_TRACE(level);
        const std::string folder = path + "/l" + std::to_string(level);
        // Ten levels below top means that l1 to l10 are entered. Listing l10 still finds l11 and
        // l11.txt, which are set; l12 and its file lie in l11, which is not entered, and keep
        // their modes.
        EXPECT_EQ(Mode(folder), level <= 11 ? 0755u : 0700u);
        EXPECT_EQ(Mode(folder + ".txt"), level <= 11 ? 0644u : 0600u);
        path = folder;
    }
}

TEST_F(PermissionRepairTest, ImmutableFlagIsRemoved) {
    // The mode is already right, so the flag is the only thing left to repair.
    File("tree/locked", 0644);
    const int fd = ::open(Path("tree/locked").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    // The flags are read first and the bit added to them, since the second call replaces the whole
    // set.
    const bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                     (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    ::close(fd);
    if (!set)
        GTEST_SKIP() << "this file system or process cannot set the immutable flag";

    EXPECT_FALSE(CheckOwnerAccess(Path("tree/locked"), kCheckWrite));
    EXPECT_FALSE(CheckPermissions(Path("tree/locked"), kCheckWrite));
    EXPECT_TRUE(RepairPermissions(Path("tree"), -1, false));
    EXPECT_TRUE(CheckOwnerAccess(Path("tree/locked"), kCheckWrite));
    // A real write shows that the kernel lets the file be changed again, not merely that the check
    // says so.
    EXPECT_TRUE(ostv::testing::WriteFile(Path("tree/locked"), "writable again"));
    // With the flag already gone there is nothing to clear, which counts as success.
    EXPECT_TRUE(ClearImmutableFlags(Path("tree/locked")));
}

TEST_F(PermissionRepairTest, SharedDataFolderOfTheMaker) {
    // The folder named here is never created by the test; only the composed path is compared.
    ostv::testing::ScopedEnv shared("OSTV_SHARED_DATA_DIR", Path("shared").c_str());
    EXPECT_EQ(GetSharedDataFolderPath(), Path("shared/Corvalen"));
}

}  // namespace
}  // namespace Bootstrapper
