/*
 * Tests the directory and path operations through the public file functions, against real files,
 * folders and links below a TempDir. Listing tests pass Record as the callback and a Listing as
 * its user data, then compare what was gathered with what was put on disk. Many tests set the last
 * error to 555 before a call, so finding 555 afterwards shows the call left it alone, and another
 * value shows the call set it. The working directory, the umask, the error state and the
 * entry-type seam outlive a single call, so the fixture saves or resets them around each test.
 */
#include "core/file/posix_directory_slots.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/error/error.h"
#include "core/file/directory_utils.h"
#include "core/file/file_api.h"
#include "core/file/file_test_support.h"

namespace Corvalen::File {
namespace {

using Testing::Exists;
using Testing::NewestMessage;
using Testing::Permissions;
using Testing::TempDir;
using Testing::WriteFile;

// A 1024-byte buffer holds 1023 characters and the terminator, so a path of 1024 characters is the
// shortest that gives this code.
constexpr int kTooLong = Error::ERROR_OS_BASE + ENAMETOOLONG;

// A path of exactly `length` characters below `base`, in components of at most 200.
std::string DeepPath(const std::string& base, size_t length) {
    // `length` must be greater than base.size(): the subtractions are unsigned and would wrap.
    // With a base of 20 and a length of 1023, 1003 characters are left; four rounds of 201 ("/"
    // and 200 letters) leave 199, which become "/" and 198 letters.
    std::string path = base;
    while (length - path.size() > 201)
        path += "/" + std::string(200, 'd');
    path += "/" + std::string(length - path.size() - 1, 'e');
    return path;
}

// What one listing reported: name -> isDirectory, plus the directory text it was given.
struct Listing {
    // Sorted by name, so a comparison does not depend on the order in which the system lists the
    // entries. `order` keeps one element per call and would show a name reported twice, which the
    // map would merge.
    std::map<std::string, bool> entries;
    std::vector<std::string> order;
    std::string directory;
    int stopAfter = -1;  // answer false on this call (1-based); -1: never
    int calls = 0;
};

// The listing callback. It copies the name and the directory into the Listing so that they can be
// checked after the listing has ended. The answer says whether to go on: with stopAfter 2 the
// first call answers true and the second false, while -1 never equals a count that starts at 1.
bool Record(DirEntry* entry) {
    auto* listing = static_cast<Listing*>(entry->userData);
    ++listing->calls;
    listing->entries[entry->name] = entry->isDirectory != 0;
    listing->order.push_back(entry->name);
    listing->directory = entry->directory;
    return listing->calls != listing->stopAfter;
}

// Restores the working directory, the umask and the entry-type seam after each test.
class PosixDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        ASSERT_NE(getcwd(savedCwd_, sizeof savedCwd_), nullptr);
        // umask can only be read by setting it, so a throwaway value goes in and the real mask is
        // put straight back.
        savedMask_ = umask(022);
        umask(savedMask_);
        // Starting from zero and an empty chain lets a test check the newest message and the last
        // error without seeing those of an earlier test.
        Error::SetLastError(0);
        Error::SetErrorChain(nullptr);
    }
    // Runs before the members are destroyed, so the process is no longer inside dir_ when dir_
    // goes away. The seam is process-wide and would change the listings of later tests if it
    // stayed on.
    void TearDown() override {
        PosixLayer::SetIgnoreEntryTypesForTesting(false);
        EXPECT_EQ(chdir(savedCwd_), 0);
        umask(savedMask_);
        Error::SetErrorChain(nullptr);
    }
    std::string Path(const std::string& name) const { return dir_ / name; }
    // A folder holding a file, a folder, a link to each, a dangling link and a pipe.
    void MakeMixedFolder(const std::string& folder) {
        // An ASSERT here leaves only this helper, not the test that called it. The link targets
        // are relative, so they are resolved from the folder that holds the links, not from the
        // working directory.
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        WriteFile(folder + "/file", "x");
        ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0755), 0);
        ASSERT_EQ(symlink("sub", (folder + "/link_dir").c_str()), 0);
        ASSERT_EQ(symlink("file", (folder + "/link_file").c_str()), 0);
        ASSERT_EQ(symlink("missing", (folder + "/dangling").c_str()), 0);
        ASSERT_EQ(mkfifo((folder + "/pipe").c_str(), 0644), 0);
    }

    TempDir dir_;
    char savedCwd_[4096];
    mode_t savedMask_ = 022;
};

// --- ProcessDirFast -------------------------------------------------------------------------

TEST_F(PosixDirectoryTest, ProcessDirFastReportsKindsWithAndWithoutFollowing) {
    const std::string folder = Path("mixed");
    MakeMixedFolder(folder);
    struct Case {
        const char* label;
        uint32_t noFollow;
        bool unknownTypes;
        std::map<std::string, bool> expected;
    };
    // When links are followed, link_dir takes the kind of its target and is a directory. The
    // dangling link has no target to ask about and is missing from the set.
    const std::map<std::string, bool> followed = {
        {"file", false}, {"sub", true}, {"link_dir", true}, {"link_file", false}};
    // Unfollowed, each link counts as a file whatever it points to, so link_dir turns false and
    // the dangling link appears.
    const std::map<std::string, bool> notFollowed = {{"file", false},
                                                     {"sub", true},
                                                     {"link_dir", false},
                                                     {"link_file", false},
                                                     {"dangling", false}};
    // The last two rows repeat the first two with the entry types hidden. They expect the same
    // sets, so the lstat route has to agree with the types the system reports.
    const Case cases[] = {
        {"follow", 0, false, followed},
        {"no-follow", 1, false, notFollowed},
        {"follow, types unknown", 0, true, followed},
        {"no-follow, types unknown", 1, true, notFollowed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PosixLayer::SetIgnoreEntryTypesForTesting(c.unknownTypes);
        Listing listing;
        Error::SetLastError(555);
        EXPECT_TRUE(ProcessDirFast(folder.c_str(), &listing, &Record, c.noFollow));
        EXPECT_EQ(listing.entries, c.expected);  // no ".", "..", pipe; dangling only unfollowed
        EXPECT_EQ(listing.directory, folder);
        EXPECT_EQ(Error::GetLastError(), 555);
    }
}

TEST_F(PosixDirectoryTest, ProcessDirFastStopsWhenTheCallbackAnswersFalse) {
    const std::string folder = Path("three");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    for (const char* name : {"a", "b", "c"})
        WriteFile(folder + "/" + name, "");
    Listing listing;
    // Stops at the second of three entries. Which two names arrive depends on the listing order,
    // so only the number of calls is checked.
    listing.stopAfter = 2;
    Error::SetLastError(555);
    // A stop asked for by the callback also answers false. The untouched last error is what tells
    // it from a listing that failed.
    EXPECT_FALSE(ProcessDirFast(folder.c_str(), &listing, &Record, 1));
    EXPECT_EQ(listing.calls, 2);
    EXPECT_EQ(Error::GetLastError(), 555);  // no last error of its own
}

TEST_F(PosixDirectoryTest, ProcessDirFastOfAMissingFolderCarriesErrno) {
    const std::string missing = Path("missing");
    Listing listing;
    EXPECT_FALSE(ProcessDirFast(missing.c_str(), &listing, &Record, 0));
    // The code in the last error is the errno moved up by ERROR_OS_BASE, while the saved OS error
    // keeps the plain errno. The "(2)" in the message is ENOENT as a number.
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_OS_BASE + ENOENT);
    EXPECT_EQ(Error::GetSavedOsError(), ENOENT);
    EXPECT_EQ(NewestMessage(), "Posix ProcessDirFast (2) - " + missing);
    EXPECT_EQ(Testing::NewestCategory(), Error::CATEGORY_FILE);
    EXPECT_EQ(listing.calls, 0);
}

TEST_F(PosixDirectoryTest, ProcessDirFastTurnsBackslashesIntoSlashes) {
    const std::string folder = Path("bs");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    WriteFile(folder + "/f", "");
    std::string given = folder;
    // Every separator is replaced, the leading one too, so the folder is found only if the whole
    // path is converted before it is opened.
    std::replace(given.begin(), given.end(), '/', '\\');
    Listing listing;
    EXPECT_TRUE(ProcessDirFast(given.c_str(), &listing, &Record, 1));
    // The callback is given the converted text, not the text the caller passed.
    EXPECT_EQ(listing.directory, folder);
    EXPECT_EQ(listing.order, std::vector<std::string>{"f"});
}

// --- CreateDirectory / RemoveDirectory ------------------------------------------------------

TEST_F(PosixDirectoryTest, CreateDirectoryTable) {
    // The rows below share these files and run in order in one directory, so a new row must not
    // rely on a name that an earlier row creates.
    WriteFile(Path("file"), "x");
    ASSERT_EQ(mkdir(Path("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("p").c_str(), 0755), 0);
    WriteFile(Path("p/b"), "x");
    struct Case {
        const char* label;
        std::string path;
        bool recursive;
        bool answer;
        int lastError;  // 555: untouched
        // Paths relative to dir_ that must be directories afterwards. For "a/b/c" below the
        // existing "a", those are "a/b" and "a/b/c".
        std::vector<std::string> made;
    };
    // A single create quietly answers false for a missing parent or a file in the way, but true
    // for a directory that is already there. Only the recursive row that meets a file halfway sets
    // ERROR_INVALID. An empty path succeeds when recursive, and fails otherwise.
    const Case cases[] = {
        {"new, single", Path("one"), false, true, 555, {"one"}},
        {"existing directory", Path("a"), false, true, 555, {}},
        {"existing directory, recursive", Path("a"), true, true, 555, {}},
        {"existing file", Path("file"), false, false, 555, {}},
        {"parents missing, single", Path("x/y"), false, false, 555, {}},
        {"recursive below existing", Path("a/b/c"), true, true, 555, {"a/b", "a/b/c"}},
        {"recursive, trailing slash", Path("t/u/"), true, true, 555, {"t", "t/u"}},
        {"recursive through a file", Path("p/b/c"), true, false, Error::ERROR_INVALID, {}},
        {"recursive, backslashes", dir_.path() + "\\w\\v", true, true, 555, {"w", "w/v"}},
        {"empty, recursive", "", true, true, 555, {}},
        {"empty, single", "", false, false, 555, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Error::SetLastError(555);
        EXPECT_EQ(CreateDirectory(c.path.c_str(), c.recursive), c.answer);
        EXPECT_EQ(Error::GetLastError(), c.lastError);
        for (const std::string& made : c.made) {
            SCOPED_TRACE(made);
            EXPECT_TRUE(std::filesystem::is_directory(Path(made)));
        }
    }
    Error::SetLastError(555);
    // Null is an argument error with a last error of its own, unlike the empty path in the table.
    EXPECT_FALSE(CreateDirectory(nullptr, true));
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_INVALID);
}

TEST_F(PosixDirectoryTest, NewFoldersAre0755LessTheMaskUnlessAModeIsAsked) {
    // 0755 less 027 is 0750: the group loses write, which it did not have, and others lose read
    // and search.
    umask(027);
    ASSERT_TRUE(CreateDirectory(Path("masked").c_str(), false));
    EXPECT_EQ(Permissions(Path("masked")), 0750u);  // the process's mask is kept
    umask(0);
    ASSERT_TRUE(CreateDirectory(Path("plain").c_str(), true));
    EXPECT_EQ(Permissions(Path("plain")), 0755u);  // never group- or world-writable by default
    ASSERT_TRUE(CreateDirectoryEx(Path("cleared").c_str(), false, true));
    EXPECT_EQ(Permissions(Path("cleared")), 0755u);

    umask(022);
    // Both levels are new, so both must get the full mode. The mask 022 would otherwise cut 01777
    // down to 01755.
    ASSERT_TRUE(CreateDirectoryWithMode(Path("shared/inner").c_str(), true, 01777));
    EXPECT_EQ(Permissions(Path("shared")), 01777u);  // exact, whatever the mask
    EXPECT_EQ(Permissions(Path("shared/inner")), 01777u);
    // umask answers the mask it replaces, so this reads the current mask and sets the same value
    // again.
    EXPECT_EQ(umask(022), 022u);  // and the mask is still the process's
    ASSERT_TRUE(CreateDirectoryWithMode(Path("group").c_str(), false, 0770));
    EXPECT_EQ(Permissions(Path("group")), 0770u);
    // An existing folder keeps its mode.
    ASSERT_TRUE(CreateDirectoryWithMode(Path("masked").c_str(), false, 0777));
    EXPECT_EQ(Permissions(Path("masked")), 0750u);
}

TEST_F(PosixDirectoryTest, ClearUmaskRestoresTheMaskOnEveryPath) {
    // A mask unlike the usual 022 makes a wrongly restored value show up.
    umask(077);
    WriteFile(Path("file"), "x");
    EXPECT_TRUE(CreateDirectoryEx(Path("ok").c_str(), true, true));
    EXPECT_EQ(umask(077), 077u);
    // "file" is not a directory, so this call takes a failing route, and the mask must be back
    // after that as well.
    EXPECT_FALSE(CreateDirectoryEx(Path("file/x").c_str(), true, true));
    EXPECT_EQ(umask(077), 077u);
}

TEST_F(PosixDirectoryTest, RemoveDirectoryRemovesOnlyEmptyFolders) {
    ASSERT_EQ(mkdir(Path("empty").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("full").c_str(), 0755), 0);
    WriteFile(Path("full/f"), "");
    Error::SetLastError(555);
    EXPECT_TRUE(RemoveDirectory(Path("empty").c_str()));
    EXPECT_FALSE(Exists(Path("empty")));
    // The folder still holds a file, so it must be refused and, as checked below, its contents
    // must stay.
    EXPECT_FALSE(RemoveDirectory(Path("full").c_str()));
    EXPECT_FALSE(RemoveDirectory(Path("missing").c_str()));
    EXPECT_EQ(Error::GetLastError(), 555);  // no last error on failure
    EXPECT_TRUE(Exists(Path("full/f")));
    // Only the null path sets a last error here. The two failures above left 555 in place.
    EXPECT_FALSE(RemoveDirectory(nullptr));
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_INVALID);
}

// --- working directory ----------------------------------------------------------------------

TEST_F(PosixDirectoryTest, WorkingDirectoryRoundTrip) {
    ASSERT_EQ(mkdir(Path("w").c_str(), 0755), 0);
    EXPECT_TRUE(SetWorkingDirectory(Path("w").c_str()));
    // The old text shows that the buffer really is overwritten.
    char buffer[4096] = "junk";
    EXPECT_TRUE(GetWorkingDirectory(buffer, sizeof buffer));
    // The system reports the working directory with links resolved, and the temporary directory
    // may itself be reached through a link, so the expected path is made canonical first.
    EXPECT_EQ(std::string(buffer), std::filesystem::canonical(Path("w")).string());

    Error::SetLastError(555);
    EXPECT_FALSE(SetWorkingDirectory(Path("missing").c_str()));
    EXPECT_EQ(Error::GetLastError(), 555);
    // Four bytes hold three characters and the terminator, too few for this path. The buffer must
    // come back empty, not with its old "abc" or a cut path.
    char tiny[4] = "abc";
    EXPECT_FALSE(GetWorkingDirectory(tiny, sizeof tiny));  // does not fit
    EXPECT_STREQ(tiny, "");
    EXPECT_EQ(Error::GetLastError(), 555);

    // A null buffer and a zero size are argument errors and set ERROR_INVALID, while a buffer that
    // is merely too small leaves the last error alone.
    EXPECT_FALSE(GetWorkingDirectory(nullptr, 10));
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_INVALID);
    Error::SetLastError(555);
    EXPECT_FALSE(GetWorkingDirectory(buffer, 0));
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_INVALID);
    Error::SetLastError(555);
    EXPECT_FALSE(SetWorkingDirectory(nullptr));
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_INVALID);
}

// --- path forms -----------------------------------------------------------------------------

TEST_F(PosixDirectoryTest, GetRootLengthTable) {
    struct Case {
        const char* path;
        int32_t length;
    };
    // Below "/Volumes/" the root covers the volume name and one separator: 9 + 4 + 1 = 14 for
    // "Disk". The separator is counted even when the text ends before it, so "/Volumes/Disk", 13
    // characters long, also gives 14 and the answer can exceed the string's length by one. Case
    // and the kind of slash do not matter.
    const Case cases[] = {
        {"/Volumes/Disk/x", 14},
        {"/Volumes/Disk", 14},
        {"/Volumes/", 10},
        {"/Volumes", 1},
        {"/volumes/d/x", 11},
        {"\\VOLUMES\\D\\x", 11},
        {"/Volumes\\Disk/x", 14},
        {"/VolumesX/a", 1},
        {"/x/y", 1},
        {"\\x", 1},
        {"/", 1},
        {"Disk:x", 0},
        {"relative/x", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(GetRootLength(c.path), c.length);
    }
    EXPECT_EQ(GetRootLength(nullptr), 0);
}

TEST_F(PosixDirectoryTest, IsAbsolutePathTable) {
    Error::SetLastError(555);
    EXPECT_TRUE(IsAbsolutePath("/a"));
    EXPECT_TRUE(IsAbsolutePath("\\a"));
    EXPECT_TRUE(IsAbsolutePath("/"));
    EXPECT_FALSE(IsAbsolutePath("a/b"));
    EXPECT_FALSE(IsAbsolutePath("./a"));
    EXPECT_FALSE(IsAbsolutePath(""));
    // A drive letter does not make a path absolute here, even with a backslash after it.
    EXPECT_FALSE(IsAbsolutePath("C:\\a"));
    EXPECT_FALSE(IsAbsolutePath(nullptr));
    // One check covers all the calls above: none of them, the null path included, may touch the
    // last error.
    EXPECT_EQ(Error::GetLastError(), 555);
}

TEST_F(PosixDirectoryTest, GetAbsolutePathTable) {
    ASSERT_TRUE(SetWorkingDirectory(dir_.path().c_str()));
    char cwd[4096];
    // Read back instead of taken from dir_, because the system's text for this directory can
    // differ from the one it was entered by.
    ASSERT_TRUE(GetWorkingDirectory(cwd, sizeof cwd));
    const std::string w = cwd;
    struct Case {
        const char* path;
        std::string expected;
    };
    // In "/a/b/../../c" the first ".." removes "b". The pass then moves on, so the second ".."
    // stays although "a" stands before it. Relative paths get the working directory put in front
    // first, which is why "x/../y" ends as w + "/y".
    const Case cases[] = {
        {"x/../y", w + "/y"},
        {"/a/b/../../c", "/a/../c"},  // one pass, never stepping back
        {"/a//b", "/a/b"},
        {"//a", "//a"},
        {"/a/b/.", "/a/b/"},
        {"/./a", "/./a"},
        {"/a/./b/./c", "/a/b/c"},
        {"\\a\\b\\..\\c", "/a/c"},
        {"a", w + "/a"},
        {"./a", w + "/a"},
        {"", w + "/"},
        {"/", "/"},
        {"/a/", "/a/"},
        {"/a/b/..", "/a/b/.."},  // a final ".." has no "/" after it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char out[1024] = "junk";
        // With the last argument false the work is on text alone, so none of these paths has to
        // exist.
        EXPECT_TRUE(GetAbsolutePath(c.path, out, sizeof out, false));
        EXPECT_EQ(std::string(out), c.expected);
    }
}

TEST_F(PosixDirectoryTest, GetAbsolutePathCutsToTheBufferAndRefusesBadArguments) {
    // Six bytes leave room for five characters and the terminator, so "/abcdefgh" comes back as
    // "/abcd".
    char out[6] = "zzzzz";
    EXPECT_TRUE(GetAbsolutePath("/abcdefgh", out, sizeof out, false));
    EXPECT_STREQ(out, "/abcd");  // a cut result, not a failure
    Error::SetLastError(555);
    EXPECT_FALSE(GetAbsolutePath("/a", out, 0, false));
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_INVALID);
    EXPECT_FALSE(GetAbsolutePath(nullptr, out, sizeof out, false));
    EXPECT_FALSE(GetAbsolutePath("/a", nullptr, 10, false));

    // A buffer above 1024 bytes works the same (heap work buffers).
    std::string longPath = "/";
    // Each round adds 11 characters, so the input has 3301. Dropping every "./" leaves 9 per
    // round, 2701 in all, so both the input and the result are longer than 1024.
    for (int i = 0; i < 300; ++i)
        longPath += "abcdefgh/./";
    std::string expected = "/";
    for (int i = 0; i < 300; ++i)
        expected += "abcdefgh/";
    std::vector<char> big(8192);
    EXPECT_TRUE(
        GetAbsolutePath(longPath.c_str(), big.data(), static_cast<int32_t>(big.size()), false));
    EXPECT_EQ(std::string(big.data()), expected);
}

TEST_F(PosixDirectoryTest, GetAbsolutePathResolvesLinksWhenAsked) {
    ASSERT_EQ(mkdir(Path("real").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Path("real/in").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real", Path("alias").c_str()), 0);
    // The temporary directory may lie behind a link of its own, which the call resolves too, so
    // the expected paths start from its canonical form.
    const std::string base = std::filesystem::canonical(dir_.path()).string();
    struct Case {
        std::string path;
        std::string expected;
    };
    // A trailing slash survives the resolving. Where part of the path is missing, the part that
    // exists is resolved and the rest is added as written.
    const Case cases[] = {
        {Path("alias/in"), base + "/real/in"},
        {Path("alias/in/"), base + "/real/in/"},
        {Path("alias/missing/x"), base + "/real/missing/x"},  // the rest stays literal
        {"/", "/"},
        {"/no_such_top_folder_here", "/no_such_top_folder_here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char out[1024];
        EXPECT_TRUE(GetAbsolutePath(c.path.c_str(), out, sizeof out, true));
        EXPECT_EQ(std::string(out), c.expected);
    }
}

// --- long paths -----------------------------------------------------------------------------

TEST_F(PosixDirectoryTest, PathsThatDoNotFitAreRefusedNotCut) {
    // The first 1023 characters name a folder that exists, so a cut path would act on it.
    const std::string cut = DeepPath(dir_.path(), 1023);
    // The folder is left empty, so that removing it by the cut name would succeed and be noticed
    // below.
    ASSERT_TRUE(std::filesystem::create_directories(cut));
    // One character more, 1024 in all, is the smallest step past the limit.
    const std::string tooLong = cut + "b";
    struct Case {
        const char* operation;
        std::function<bool()> call;
    };
    Listing listing;
    const Case cases[] = {
        {"CreateDirectory", [&] { return CreateDirectory(tooLong.c_str(), false); }},
        {"CreateDirectory", [&] { return CreateDirectory(tooLong.c_str(), true); }},
        {"RemoveDirectory", [&] { return RemoveDirectory(tooLong.c_str()); }},
        {"SetWorkingDirectory", [&] { return SetWorkingDirectory(tooLong.c_str()); }},
        {"ProcessDirFast", [&] { return ProcessDirFast(tooLong.c_str(), &listing, &Record, 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        Error::SetLastError(0);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(Error::GetLastError(), kTooLong);
        // Messages are kept to 1023 characters.
        EXPECT_EQ(NewestMessage(),
                  (std::string("Posix ") + c.operation + " - Path too long - " + tooLong)
                      .substr(0, 1023));
    }
    EXPECT_TRUE(Exists(cut));  // RemoveDirectory did not take the cut name
    EXPECT_EQ(listing.calls, 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Entering the cut path would have worked, because that folder exists, so an unchanged working
    // directory shows that it was not tried.
    EXPECT_EQ(std::string(cwd), savedCwd_);
}

TEST_F(PosixDirectoryTest, EntryPathsThatDoNotFitFailTheListing) {
    // A folder path of about 1000 characters holding an entry whose full path is longer.
    const std::string folder = DeepPath(dir_.path(), 990);
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    const std::string name(60, 'n');
    ASSERT_EQ(symlink("/", (folder + "/" + name).c_str()), 0);
    WriteFile(folder + "/short", "");

    // Known types need no full path; a link to follow does.
    Listing listing;
    EXPECT_TRUE(ProcessDirFast(folder.c_str(), &listing, &Record, 1));
    EXPECT_EQ(listing.entries.size(), 2u);
    Error::SetLastError(0);
    Listing followed;
    // "short" may come before or after the link, so what was reported until the failure is not
    // checked.
    EXPECT_FALSE(ProcessDirFast(folder.c_str(), &followed, &Record, 0));
    EXPECT_EQ(Error::GetLastError(), kTooLong);
    EXPECT_EQ(NewestMessage(),
              ("Posix ProcessDirFast - Path too long - " + folder + "/" + name).substr(0, 1023));

    // Unknown types need the full path for lstat.
    PosixLayer::SetIgnoreEntryTypesForTesting(true);
    Error::SetLastError(0);
    Listing unknown;
    unknown.stopAfter = 5;
    EXPECT_FALSE(ProcessDirFast(folder.c_str(), &unknown, &Record, 1));
    EXPECT_EQ(Error::GetLastError(), kTooLong);
}

}  // namespace
}  // namespace Corvalen::File
