/*
 * Checks the folder lookup against a temporary folder and a controlled set of environment
 * variables. Each test builds an Environment that clears what the lookups read and sets HOME, then
 * puts single variables on top with ScopedEnv for as long as a case lasts. The tests cover the
 * default paths, the overrides together with folder creation, and the ownership and mode rules of
 * kTemporaryItems. Variables belong to the whole process, so the tests cannot share it with others
 * running at the same time.
 */
#include "platform/folders/folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace Platform::Folders {
namespace {

class TempDir : public ostv::testing::TempFolder {
public:
    TempDir() : ostv::testing::TempFolder("ostv-folders") {}
};

using ostv::testing::ScopedEnv;

// Kept by hand: a new Folder value has to be added here, or the loops below and the clearing in
// Environment miss it.
constexpr Folder kAll[] = {Folder::kTemporaryItems, Folder::kUserTemporary, Folder::kSharedUserData,
                           Folder::kUserLibrary,    Folder::kPreferences,   Folder::kDocuments,
                           Folder::kDesktop,        Folder::kApplications};

// Gives 0 when nothing is there, which matches no mode expected below. The mask keeps the set-id
// and sticky bits, so a stray one fails the comparison.
mode_t ModeOf(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Every variable the lookups read, cleared or set for one test.
class Environment {
public:
    explicit Environment(const std::string& home) {
        // Overrides beat the defaults, so one left over from the shell that runs the tests would
        // change the results.
        for (Folder folder : kAll) {
            vars_.emplace_back(GetOverrideVariable(folder), nullptr);
        }
        for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "TMPDIR"}) {
            vars_.emplace_back(name, nullptr);
        }
        vars_.emplace_back("HOME", home.c_str());
    }

private:
    // A list builds each entry in place and does not move it when more are added, as a growing
    // vector would.
    std::list<ScopedEnv> vars_;
};

TEST(FoldersTest, DefaultsComeFromXdgAndHome) {
    TempDir dir;
    const std::string home = dir.File("home");
    Environment environment(home);
    const std::string uid = std::to_string(geteuid());
    struct Case {
        const char* name;
        Folder folder;
        // Variables set on top of the cleared environment for this case only.
        std::vector<std::pair<const char*, std::string>> set;
        std::string expected;
    };
    const Case cases[] = {
        {"temporary items in the runtime folder",
         Folder::kTemporaryItems,
         {{"XDG_RUNTIME_DIR", dir.File("run")}},
         dir.File("run") + "/TemporaryItems"},
        {"temporary items in the temporary folder",
         Folder::kTemporaryItems,
         {{"TMPDIR", dir.File("tmp")}},
         dir.File("tmp") + "/TemporaryItems-" + uid},
        {"relative runtime folder is ignored",
         Folder::kTemporaryItems,
         {{"XDG_RUNTIME_DIR", "run"}, {"TMPDIR", dir.File("tmp")}},
         dir.File("tmp") + "/TemporaryItems-" + uid},
        {"user temporary", Folder::kUserTemporary, {{"TMPDIR", dir.File("tmp/")}}, dir.File("tmp")},
        {"user temporary without TMPDIR", Folder::kUserTemporary, {}, "/tmp"},
        {"shared data in XDG_DATA_HOME",
         Folder::kSharedUserData,
         {{"XDG_DATA_HOME", dir.File("data")}},
         dir.File("data")},
        {"shared data in home", Folder::kSharedUserData, {}, home + "/.local/share"},
        {"library in home", Folder::kUserLibrary, {}, home + "/.local/share"},
        {"preferences in XDG_CONFIG_HOME",
         Folder::kPreferences,
         {{"XDG_CONFIG_HOME", dir.File("config")}},
         dir.File("config")},
        {"preferences in home", Folder::kPreferences, {}, home + "/.config"},
        {"documents", Folder::kDocuments, {}, home + "/Documents"},
        {"desktop", Folder::kDesktop, {}, home + "/Desktop"},
        {"applications", Folder::kApplications, {}, home + "/Applications"},
        {"override wins",
         Folder::kPreferences,
         {{"XDG_CONFIG_HOME", dir.File("config")}, {"OSTV_PREFERENCES_DIR", dir.File("prefs")}},
         dir.File("prefs")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one round of the loop, so the variables of a case are put back before the next
        // one starts.
        std::list<ScopedEnv> set;
        for (const auto& [name, value] : c.set) {
            set.emplace_back(name, value.c_str());
        }
        std::string path;
        // Without `create` only the path is worked out. The folders named in the table do not
        // exist, so the ownership check of kTemporaryItems is not reached either.
        ASSERT_TRUE(FindFolder(c.folder, false, &path));
        EXPECT_EQ(path, c.expected);
    }
}

TEST(FoldersTest, OverridesMustBeAbsoluteAndCreationMakesTheFolders) {
    TempDir dir;
    Environment environment(dir.File("home"));
    for (Folder folder : kAll) {
        SCOPED_TRACE(GetOverrideVariable(folder));
        // The parent "made" is missing in the first round, so the creation of parents is covered
        // too.
        const std::string wanted = dir.File(std::string("made/") + GetOverrideVariable(folder));
        {
            // The inner block ends this override before the relative one below is set on the same
            // variable.
            ScopedEnv override(GetOverrideVariable(folder), wanted.c_str());
            std::string path;
            ASSERT_TRUE(FindFolder(folder, true, &path));
            EXPECT_EQ(path, wanted);
            EXPECT_TRUE(std::filesystem::is_directory(wanted));
            // mkdir takes the umask off the mode, so 0755 is met only under a umask such as 022
            // that leaves those bits alone.
            EXPECT_EQ(ModeOf(wanted), folder == Folder::kTemporaryItems ? 0700u : 0755u);
        }
        ScopedEnv relative(GetOverrideVariable(folder), "relative/folder");
        // A known value shows that a failed lookup leaves the caller's string as it was.
        std::string path = "unchanged";
        EXPECT_FALSE(FindFolder(folder, true, &path));
        EXPECT_EQ(path, "unchanged");
    }
    const std::string file = dir.File("file");
    { std::ofstream(file) << "x"; }
    ScopedEnv onFile("OSTV_DOCUMENTS_DIR", file.c_str());
    std::string path;
    // The path exists but is a plain file, so MakeFolders refuses it; without `create` its kind is
    // not looked at.
    EXPECT_FALSE(FindFolder(Folder::kDocuments, true, &path));
    EXPECT_TRUE(FindFolder(Folder::kDocuments, false, &path));  // a path, not checked
}

TEST(FoldersTest, TemporaryItemsAreUsedOnlyWhenPrivateToTheUser) {
    TempDir dir;
    Environment environment(dir.File("home"));
    const std::string items = dir.File("items");
    ScopedEnv override("OSTV_TEMP_ITEMS_DIR", items.c_str());
    struct Case {
        const char* name;
        // Builds what lies at the path before the lookup; the loop has emptied the place by then.
        std::function<void()> make;
        bool usable;
        mode_t mode;  // afterwards, when usable
    };
    const Case cases[] = {
        {"missing: made 0700", [] {}, true, 0700},
        {"open to others: closed",
         [&] {
             mkdir(items.c_str(), 0700);
             // A separate chmod is needed because mkdir would lose bits to the umask, while chmod
             // sets 0777 exactly.
             chmod(items.c_str(), 0777);
         },
         true, 0700},
        {"symbolic link to a folder",
         [&] {
             // The target is the user's own and has mode 0700, so the link is the only reason left
             // for a refusal.
             mkdir(dir.File("real").c_str(), 0700);
             symlink(dir.File("real").c_str(), items.c_str());
         },
         false, 0},
        {"another user's folder",
         [&] {
             mkdir(items.c_str(), 0700);
             // Only root can give a folder away. For other users it stays their own and is usable,
             // which is why the expected result depends on geteuid.
             if (geteuid() == 0) {
                 chown(items.c_str(), 65534, 65534);
             }
         },
         geteuid() != 0, 0700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With an error code remove_all does not throw, and a path that is missing is no problem.
        std::error_code ignored;
        std::filesystem::remove_all(items, ignored);
        // Removing a link leaves its target in place, so the target folder needs a removal of its
        // own.
        std::filesystem::remove_all(dir.File("real"), ignored);
        c.make();
        std::string path;
        // The order matters: the call with `create` makes the missing folder or closes the open
        // one, and the call without it then has to reach the same verdict on what is there.
        EXPECT_EQ(FindFolder(Folder::kTemporaryItems, true, &path), c.usable);
        EXPECT_EQ(FindFolder(Folder::kTemporaryItems, false, &path), c.usable);
        if (c.usable) {
            EXPECT_EQ(path, items);
            // Read after both lookups, so it shows the mode they left: the folder opened to 0777
            // must be back at 0700.
            EXPECT_EQ(ModeOf(items), c.mode);
        }
    }
}

}  // namespace
}  // namespace Platform::Folders
