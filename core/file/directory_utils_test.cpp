/*
 * Checks the directory utilities against real temporary folders, comparing both the answers and
 * what is left on disk. Two tools steer the layers under test: a switch in the POSIX layer that
 * makes it ignore the entry types of a listing, and layers pushed on the process-wide stack that
 * record requests or refuse deletions. Both outlive a single call, so tests have to undo them. The
 * tests run from tree deletion through path length limits to walks, emptiness and MakeDirectory.
 */
#include "core/file/directory_utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/file/file_test_support.h"
#include "core/file/posix_directory_slots.h"

namespace Corvalen::File {
namespace {

using Testing::Exists;
using Testing::GetRecorder;
using Testing::NewestMessage;
using Testing::ReadFile;
using Testing::ScopedRecordingLayer;
using Testing::TempDir;
using Testing::WriteFile;

// A layer that refuses to delete any file whose name contains "keep".
bool RefuseKeep(LayerRef* link, FileRequest* request) {
    // The search covers the whole path, so a file below a folder with "keep" in its name would be
    // refused too. The refusal sets no last error.
    if (request->path != nullptr && std::strstr(request->path, "keep") != nullptr)
        return false;
    return DispatchBelow(link, request);
}
constexpr FileSystemOps MakeRefuseKeepTable() {
    FileSystemOps ops{};
    // The table handles deletions alone; the remaining slots stay null.
    ops.slots[SlotOfOp(FILE_OP_DELETE)] = &RefuseKeep;
    return ops;
}
// Pushed and popped by its address, so both calls have to name this one object.
constinit const FileSystemOps FileStack_RefuseKeep = MakeRefuseKeepTable();

// TearDown switches the entry-type override off as well, because a fatal assertion can leave a
// test before its own reset runs. The last error starts at 0 and the error chain is empty, so what
// a test reads there is its own.
class DirectoryUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        Error::SetLastError(0);
        Error::SetErrorChain(nullptr);
    }
    void TearDown() override {
        PosixLayer::SetIgnoreEntryTypesForTesting(false);
        Error::SetErrorChain(nullptr);
    }
    std::string Path(const std::string& name) const { return dir_ / name; }
    // mkdir makes a single level, so a parent must be created before its child. A failed assertion
    // here returns from this helper, not from the test that called it.
    void Folder(const std::string& name) { ASSERT_EQ(mkdir(Path(name).c_str(), 0755), 0); }

    TempDir dir_;
};

// --- tree deletion --------------------------------------------------------------------------

TEST_F(DirectoryUtilsTest, TreeDeletionRemovesLinksAsLinksAndLeavesTheirTargets) {
    // Runs once with the types from the listing and once without them, since a link must be
    // recognised either way. Each pass has its own folder names, so the second does not meet the
    // first one's files.
    for (bool unknownTypes : {false, true}) {
        SCOPED_TRACE(unknownTypes ? "types unknown (lstat)" : "types from the listing");
        const std::string outside = Path(unknownTypes ? "outside_u" : "outside_k");
        const std::string tree = Path(unknownTypes ? "tree_u" : "tree_k");
        ASSERT_TRUE(std::filesystem::create_directories(outside + "/deep"));
        WriteFile(outside + "/precious", "data");
        WriteFile(outside + "/deep/more", "data");
        ASSERT_TRUE(std::filesystem::create_directories(tree + "/a/b"));
        WriteFile(tree + "/f", "1");
        WriteFile(tree + "/a/g", "2");
        WriteFile(tree + "/a/b/h", "3");
        // Four kinds of link: to a folder at the top, to the same folder two levels down, to a
        // file, and to nothing. Following either folder link would delete "precious" and
        // "deep/more" outside the tree.
        ASSERT_EQ(symlink(outside.c_str(), (tree + "/to_outside").c_str()), 0);
        ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/b/deep_link").c_str()), 0);
        ASSERT_EQ(symlink((outside + "/precious").c_str(), (tree + "/a/file_link").c_str()), 0);
        ASSERT_EQ(symlink("nowhere", (tree + "/dangling").c_str()), 0);

        PosixLayer::SetIgnoreEntryTypesForTesting(unknownTypes);
        EXPECT_TRUE(DeleteDirectoryTree(tree.c_str(), false));
        PosixLayer::SetIgnoreEntryTypesForTesting(false);

        EXPECT_FALSE(Exists(tree));
        EXPECT_EQ(ReadFile(outside + "/precious"), "data");
        EXPECT_EQ(ReadFile(outside + "/deep/more"), "data");
        EXPECT_TRUE(std::filesystem::is_directory(outside + "/deep"));
    }
}

TEST_F(DirectoryUtilsTest, DeleteContentsKeepsTheFolderAndAcceptsEitherSeparatorForm) {
    Folder("t");
    Folder("t/sub");
    WriteFile(Path("t/sub/x"), "");
    WriteFile(Path("t/y"), "");
    // The path already ends in a separator, though a backslash, and has to lead to the same folder
    // as "t" would.
    std::string withBackslash = Path("t");
    withBackslash += "\\";
    EXPECT_TRUE(DeleteDirectoryContents(withBackslash.c_str(), false));
    EXPECT_TRUE(std::filesystem::is_directory(Path("t")));
    EXPECT_TRUE(std::filesystem::is_empty(Path("t")));
}

// POSIX lets a 0444 file be deleted as long as its folder is writable, so the removal alone would
// prove nothing. The recorded requests show whether the attributes were reset.
TEST_F(DirectoryUtilsTest, ResetAttributesClearsReadOnlyBeforeEachFileIsDeleted) {
    Folder("ro");
    WriteFile(Path("ro/locked"), "x");
    WriteFile(Path("ro/plain"), "x");
    ASSERT_EQ(chmod(Path("ro/locked").c_str(), 0444), 0);
    {
        ScopedRecordingLayer recording;
        EXPECT_TRUE(DeleteDirectoryTree(Path("ro").c_str(), true));
        EXPECT_EQ(GetRecorder().Count(FILE_OP_SET_FILE_INFO), 2u);  // one per file
        // The folder itself is not among these: it goes through RemoveDirectory, and the two files
        // account for both deletions.
        EXPECT_EQ(GetRecorder().Count(FILE_OP_DELETE), 2u);
    }
    EXPECT_FALSE(Exists(Path("ro")));

    Folder("ro2");
    WriteFile(Path("ro2/f"), "x");
    ScopedRecordingLayer recording;
    EXPECT_TRUE(DeleteDirectoryTree(Path("ro2").c_str(), false));
    EXPECT_EQ(GetRecorder().Count(FILE_OP_SET_FILE_INFO), 0u);
}

// Places a refused file at two levels with deletable ones beside them. "t/d" cannot be removed
// either, as it still holds "keep_too", and the false answer has to come up from the lower level.
TEST_F(DirectoryUtilsTest, AFailedRemovalDoesNotStopTheRest) {
    Folder("t");
    Folder("t/d");
    WriteFile(Path("t/keep_me"), "x");
    WriteFile(Path("t/a"), "x");
    WriteFile(Path("t/d/b"), "x");
    WriteFile(Path("t/d/keep_too"), "x");
    WriteFile(Path("t/z"), "x");
    PushLayer(GetGlobalStack(), &FileStack_RefuseKeep);
    const bool answer = DeleteDirectoryTree(Path("t").c_str(), false);
    // The stack is process-wide, so a layer left on it would also refuse deletions in later tests.
    PopLayer(GetGlobalStack(), &FileStack_RefuseKeep);
    EXPECT_FALSE(answer);
    EXPECT_TRUE(Exists(Path("t/keep_me")));
    EXPECT_TRUE(Exists(Path("t/d/keep_too")));
    EXPECT_FALSE(Exists(Path("t/a")));
    EXPECT_FALSE(Exists(Path("t/z")));
    EXPECT_FALSE(Exists(Path("t/d/b")));
}

TEST_F(DirectoryUtilsTest, DeletionOfSomethingThatIsNoFolder) {
    WriteFile(Path("file"), "x");
    // 555 is a marker: if it is still there after the three calls, none of them set a last error,
    // the null path included.
    Error::SetLastError(555);
    EXPECT_FALSE(DeleteDirectoryTree(Path("file").c_str(), false));
    EXPECT_FALSE(DeleteDirectoryContents(Path("missing").c_str(), false));
    EXPECT_FALSE(DeleteDirectoryContents(nullptr, false));
    EXPECT_EQ(Error::GetLastError(), 555);
    EXPECT_EQ(ReadFile(Path("file")), "x");
}

TEST_F(DirectoryUtilsTest, EntriesWhosePathDoesNotFitAreLeftAndReported) {
    // Folder path near the limit; the entry names below it push their paths past 1023.
    std::string folder = dir_.path();
    // Adds components of at most 200 characters, since one name may not exceed 255 on common file
    // systems. The last one is sized to reach 960 exactly: from 900, it is a slash and 59 letters.
    while (folder.size() < 960)
        folder += "/" + std::string(std::min<size_t>(200, 960 - folder.size() - 1), 'd');
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    // 960 + 1 + 80 = 1041 characters do not fit in the 1024-byte buffer. The 40-letter name gives
    // 1001 and does, so it is deleted like "short".
    const std::string longName(80, 'n');
    WriteFile(folder + "/" + longName, "x");
    WriteFile(folder + "/" + longName.substr(0, 40), "decoy");
    WriteFile(folder + "/short", "x");

    Error::SetLastError(0);
    EXPECT_FALSE(DeleteDirectoryContents(folder.c_str(), false));
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_OS_BASE + ENAMETOOLONG);
    EXPECT_EQ(NewestMessage().rfind("Posix DeleteTreeEntry - Path too long - ", 0), 0u);
    EXPECT_TRUE(Exists(folder + "/" + longName));
    EXPECT_FALSE(Exists(folder + "/short"));
    EXPECT_FALSE(Exists(folder + "/" + longName.substr(0, 40)));  // an entry of its own
}

TEST_F(DirectoryUtilsTest, AFolderPathThatLeavesNoRoomForTheSeparatorIsRefused) {
    std::string folder = dir_.path();
    // 1023 characters and the terminator fill the buffer exactly, which leaves no byte for the
    // slash that DeleteDirectoryContents has to add.
    while (folder.size() < 1023)
        folder += "/" + std::string(std::min<size_t>(200, 1023 - folder.size() - 1), 'd');
    ASSERT_EQ(folder.size(), 1023u);
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    WriteFile(folder + "/f", "x");
    EXPECT_FALSE(DeleteDirectoryContents(folder.c_str(), false));
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_OS_BASE + ENAMETOOLONG);
    // The refusal comes before the listing starts, so not even a file with a short name is
    // touched.
    EXPECT_TRUE(Exists(folder + "/f"));
}

// --- walks and emptiness --------------------------------------------------------------------

struct Walk {
    std::vector<std::pair<std::string, bool>> seen;
    std::string directory;
    std::string stopAt;  // answer false for this name
};

// Notes the entry before deciding whether to stop, so the name that ended a walk is the last one
// in seen. A walk with no stopAt set runs to the end.
bool RecordWalk(DirEntry* entry) {
    auto* walk = static_cast<Walk*>(entry->userData);
    walk->seen.emplace_back(entry->name, entry->isDirectory != 0);
    walk->directory = entry->directory;
    return walk->stopAt != entry->name;
}

TEST_F(DirectoryUtilsTest, EnumerationReportsFilesThenDirectoriesInListingOrder) {
    Folder("e");
    for (const char* name : {"d1", "d2", "d3"})
        Folder(std::string("e/") + name);
    for (const char* name : {"f1", "f2", "f3", "f4"})
        WriteFile(Path(std::string("e/") + name), "");
    ASSERT_EQ(symlink("d1", Path("e/l").c_str()), 0);

    // The system's own order, as a plain listing gives it.
    std::vector<std::string> systemOrder;
    for (const auto& item : std::filesystem::directory_iterator(Path("e")))
        systemOrder.push_back(item.path().filename().string());

    for (bool unknownTypes : {false, true}) {
        for (uint32_t noFollow : {0u, 1u}) {
            SCOPED_TRACE(std::string(unknownTypes ? "unknown" : "known") +
                         (noFollow ? ", no-follow" : ", follow"));
            PosixLayer::SetIgnoreEntryTypesForTesting(unknownTypes);
            Walk walk;
            const std::string given = Path("e");
            EXPECT_TRUE(EnumerateDirectoryRecursive(given.c_str(), &walk, &RecordWalk, noFollow));
            // The callback gets the path as it was given, with no slash added.
            EXPECT_EQ(walk.directory, given);
            std::vector<std::pair<std::string, bool>> expected;
            for (bool directories : {false, true}) {
                for (const std::string& name : systemOrder) {
                    // The link leads to d1, so it counts as a directory when followed and as a
                    // file otherwise. If the system lists f1, d2, l, d1, the walk gives f1, d2, l,
                    // d1 with following and f1, l, d2, d1 without.
                    const bool isDir = name[0] == 'd' || (name == "l" && noFollow == 0);
                    if (isDir == directories)
                        expected.emplace_back(name, isDir);
                }
            }
            EXPECT_EQ(walk.seen, expected);
        }
    }
}

TEST_F(DirectoryUtilsTest, EnumerationStopsAtTheFirstFalse) {
    Folder("e");
    Folder("e/d1");
    Folder("e/d2");
    WriteFile(Path("e/f1"), "");
    WriteFile(Path("e/f2"), "");
    Walk atFile;
    atFile.stopAt = "f1";
    EXPECT_FALSE(EnumerateDirectoryRecursive(Path("e").c_str(), &atFile, &RecordWalk, 1));
    // Whether f2 was seen before f1 depends on the system's order, so the check is limited to what
    // must hold in any order.
    for (const auto& seen : atFile.seen)
        EXPECT_FALSE(seen.second);  // no directory reported after the stop
    Walk atDir;
    atDir.stopAt = "d1";
    EXPECT_FALSE(EnumerateDirectoryRecursive(Path("e").c_str(), &atDir, &RecordWalk, 1));
    EXPECT_EQ(atDir.seen.back().first, "d1");
    Walk missing;
    EXPECT_FALSE(EnumerateDirectoryRecursive(Path("none").c_str(), &missing, &RecordWalk, 1));
    EXPECT_TRUE(missing.seen.empty());
    // ENOENT is 2, so the last error of a missing folder is 102.
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_OS_BASE + ENOENT);
}

TEST_F(DirectoryUtilsTest, EmptinessTable) {
    Folder("empty");
    Folder("with_file");
    WriteFile(Path("with_file/x"), "");
    Folder("with_folder");
    Folder("with_folder/x");
    Folder("with_link");
    ASSERT_EQ(symlink("nowhere", Path("with_link/l").c_str()), 0);
    Folder("with_pipe");
    // A pipe is not reported by the listing, which is why the table calls this folder empty.
    ASSERT_EQ(mkfifo(Path("with_pipe/p").c_str(), 0644), 0);
    WriteFile(Path("file"), "");
    struct Case {
        const char* name;
        bool empty;
    };
    // "file" and "missing" cannot be listed at all and must answer false, so an error is never
    // taken for emptiness. The dangling link counts as content because links are not followed.
    const Case cases[] = {{"empty", true},      {"with_file", false}, {"with_folder", false},
                          {"with_link", false}, {"with_pipe", true},  {"file", false},
                          {"missing", false}};
    for (bool unknownTypes : {false, true}) {
        PosixLayer::SetIgnoreEntryTypesForTesting(unknownTypes);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (unknownTypes ? " (unknown types)" : ""));
            EXPECT_EQ(IsDirectoryEmpty(Path(c.name).c_str()), c.empty);
        }
    }
}

// --- MakeDirectory --------------------------------------------------------------------------

TEST_F(DirectoryUtilsTest, MakeDirectoryTable) {
    WriteFile(Path("file"), "");
    Folder("exists");
    EXPECT_TRUE(MakeDirectory(Path("new").c_str()));
    EXPECT_TRUE(std::filesystem::is_directory(Path("new")));
    EXPECT_TRUE(MakeDirectory(Path("exists").c_str()));
    EXPECT_FALSE(MakeDirectory(Path("file").c_str()));
    // Only one level is created, so a missing parent makes the call fail.
    EXPECT_FALSE(MakeDirectory(Path("no/parent").c_str()));
    EXPECT_FALSE(MakeDirectory(nullptr));
    // Under a usual mask of 022, mkdir alone would leave 0755; the exact 0777 below shows that the
    // mode was applied afterwards.
    EXPECT_TRUE(MakeDirectory(Path("shared").c_str(), 0777));
    EXPECT_EQ(Testing::Permissions(Path("shared")), 0777u);
}

}  // namespace
}  // namespace Corvalen::File
