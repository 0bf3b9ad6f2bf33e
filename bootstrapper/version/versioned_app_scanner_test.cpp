/*
 * Checks the scan for versioned folders at two levels. The first tests feed names straight to the
 * classifier and the build number parser, without touching the disk. The rest use a fixture that
 * builds a real folder tree per test, run FindVersionedAppFolder or IsVersionedAppFolder on it and
 * check the chosen build, its path and the mask left in the scanner.
 */
#include "bootstrapper/version/versioned_app_scanner.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bootstrapper/version/version_test_support.h"

namespace Bootstrapper {
namespace {

using testing::MakeFolders;
using testing::TempFolder;
using testing::WriteFileMakingFolders;

TEST(VersionedAppScannerTest, Classify) {
    struct Case {
        const char* folder;
        int32_t mask;
        VersionedKind kind;
        bool counts;
    };
    // The masks are sums of kind bits: 3 is retail plus beta, so it refuses a ptr folder, and -1
    // admits every kind. "Agent12" and "Agents.12" have no dot right after the name and therefore
    // no kind at all.
    const Case cases[] = {
        {"Agent.12", 1, VERSIONED_KIND_RETAIL, true},
        {"Agent.beta.40", 1, VERSIONED_KIND_BETA, false},
        {"Agent.beta.40", 2, VERSIONED_KIND_BETA, true},
        {"Agent.ptr.7", 4, VERSIONED_KIND_PTR, true},
        {"Agent.ptr.7", 3, VERSIONED_KIND_PTR, false},
        {"AGENT.PTR.7", 4, VERSIONED_KIND_PTR, true},
        {"agent.Beta.1", -1, VERSIONED_KIND_BETA, true},
        {"Agent.word.12", 1, VERSIONED_KIND_RETAIL, true},
        {"Agent.12", 0, VERSIONED_KIND_RETAIL, true},
        {"Agent.beta.40", 0, VERSIONED_KIND_BETA, false},
        {"Agent.12", -1, VERSIONED_KIND_RETAIL, true},
        {"Agent", -1, VERSIONED_KIND_NONE, false},
        {"Agent12", -1, VERSIONED_KIND_NONE, false},
        {"Agents.12", -1, VERSIONED_KIND_NONE, false},
        {"Other.12", -1, VERSIONED_KIND_NONE, false},
        {"", -1, VERSIONED_KIND_NONE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " mask " + std::to_string(c.mask));
        // Starts as the opposite of the expected answer, so a call that does not write it fails
        // the test.
        bool counts = !c.counts;
        EXPECT_EQ(ClassifyVersionedFolder("Agent", c.folder, c.mask, &counts), c.kind);
        EXPECT_EQ(counts, c.counts);
    }
    // Null is accepted for the folder name and for the output at once.
    EXPECT_EQ(ClassifyVersionedFolder("Agent", nullptr, -1, nullptr), VERSIONED_KIND_NONE);
}

TEST(VersionedAppScannerTest, BuildNumber) {
    struct Case {
        const char* name;
        const char* folder;
        int32_t build;
    };
    // One word at most may stand between name and digits, so "Agent.x.y.30" fails, and it needs at
    // least one character, so "Agent..5" fails too. "Agent.beta." matches with no digits, which
    // gives 0. Unescaped, "A+B" would match "AAB.9" and "(x" would not compile as a pattern.
    const Case cases[] = {
        {"Agent", "Agent.12", 12},
        {"Agent", "Agent.beta.40", 40},
        {"Agent", "Agent.ptr.7", 7},
        {"Agent", "Agent.word.12", 12},
        {"Agent", "AGENT.BETA.3", 3},
        {"Agent", "Agent.under_score.5", 5},
        {"Agent", "Agent.", 0},
        {"Agent", "Agent.beta.", 0},
        {"Agent", "Agent.007", 7},
        {"Agent", "Agent.2147483647", 2147483647},
        {"Agent", "Agent.2147483648", -1},
        {"Agent", "Agent.99999999999999999999", -1},
        {"Agent", "Agent.1.2", 2},  // "1" is a word, so "1." is the optional part
        {"Agent", "Agent.x.y.30", -1},
        {"Agent", "Agent.12a", -1},
        {"Agent", "Agent.-3", -1},
        {"Agent", "Agent..5", -1},
        {"Agent", "Agent", -1},
        {"Agent", "Other.12", -1},
        {"Agent", "xAgent.12", -1},
        // The name is literal: its dot matches only a dot, other pattern characters only
        // themselves.
        {"My.Agent", "My.Agent.4", 4},
        {"My.Agent", "MyxAgent.4", -1},
        {"A+B", "A+B.9", 9},
        {"A+B", "AAB.9", -1},
        {"(x", "(x.1", 1},
        {"Agent", nullptr, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + (c.folder ? c.folder : "null"));
        EXPECT_EQ(GetVersionedBuildNumber(c.name, c.folder), c.build);
    }
}

// A folder of the agent with versioned copies beside it, built per test in a private folder.
class VersionedTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test works on a missing
        // folder.
        ASSERT_TRUE(temp_.ok());
        folder_ = temp_ / "Agent";
        // The plain application is listed in every scan too. Its name starts with "Agent." and so
        // classifies as retail, but it holds no "Agent.app" of its own and is passed over.
        MakeFolders(folder_ + "/Agent.app");
    }

    // A versioned folder holding the application.
    void AddVersioned(const std::string& folderName) {
        MakeFolders(folder_ + "/" + folderName + "/Agent.app");
    }
    std::string AppIn(const std::string& folderName) const {
        // Spelled as the folder was created, because the scan reports the name found on disk:
        // "agent.PTR.7" keeps its case.
        return folder_ + "/" + folderName + "/Agent.app";
    }
    std::string AppPath() const { return folder_ + "/Agent.app"; }

    TempFolder temp_;
    std::string folder_;
};

TEST_F(VersionedTreeTest, FindsRetailBetaAndPtrFolders) {
    // The folders that must be refused carry numbers from 60 to 99, above the best real build of
    // 40, so one accepted by mistake would win over the expected folder.
    AddVersioned("Agent.12");
    AddVersioned("Agent.word.15");
    AddVersioned("Agent.beta.40");
    AddVersioned("agent.PTR.7");
    AddVersioned("Agent.beta.x.99");     // two words: not a versioned name
    AddVersioned("Other.80");            // another application's name
    MakeFolders(folder_ + "/Agent.60");  // without the application inside
    WriteFileMakingFolders(folder_ + "/Agent.70", "a file, not a folder");
    WriteFileMakingFolders(folder_ + "/Agent.75/Agent.app", "the application is a file here");

    struct Case {
        const char* name;
        int32_t mask;
        int32_t build;
        const char* folder;
        int32_t maskAfter;
    };
    // Each mask finds something in its first pass, so it must come back unchanged: 0 stays 0, and
    // retail with ptr stays 1 + 4 = 5. "Agent.word.15" beats "Agent.12" because both are retail
    // and 15 is higher.
    const Case cases[] = {
        {"retail", VERSIONED_KIND_RETAIL, 15, "Agent.word.15", VERSIONED_KIND_RETAIL},
        {"mask 0 is retail", 0, 15, "Agent.word.15", 0},
        {"beta", VERSIONED_KIND_BETA, 40, "Agent.beta.40", VERSIONED_KIND_BETA},
        {"ptr", VERSIONED_KIND_PTR, 7, "agent.PTR.7", VERSIONED_KIND_PTR},
        {"retail or ptr", VERSIONED_KIND_RETAIL | VERSIONED_KIND_PTR, 15, "Agent.word.15", 5},
        {"every kind", VERSIONED_KIND_ALL, 40, "Agent.beta.40", VERSIONED_KIND_ALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new scanner per case, since the result starts at -1 only in a fresh one and a higher
        // build from an earlier case would stay.
        VersionedAppScanner scanner(c.mask);
        FindVersionedAppFolder(&scanner, AppPath().c_str());
        EXPECT_EQ(scanner.name, "Agent");
        ASSERT_TRUE(scanner.Found());
        EXPECT_EQ(scanner.result.build, c.build);
        EXPECT_EQ(scanner.result.path, AppIn(c.folder));
        EXPECT_EQ(scanner.kindMask, c.maskAfter);
    }
}

TEST_F(VersionedTreeTest, FallsBackToEveryKind) {
    AddVersioned("Agent.beta.40");
    AddVersioned("Agent.ptr.9");
    // No retail folder exists, so the first pass ends at -1. The second admits beta and ptr
    // together, and 40 beats 9.
    VersionedAppScanner scanner(VERSIONED_KIND_RETAIL);
    FindVersionedAppFolder(&scanner, AppPath().c_str());
    ASSERT_TRUE(scanner.Found());
    EXPECT_EQ(scanner.result.build, 40);
    EXPECT_EQ(scanner.result.path, AppIn("Agent.beta.40"));
    EXPECT_EQ(scanner.kindMask, VERSIONED_KIND_ALL);
}

TEST_F(VersionedTreeTest, EmptyBuildCountsAsZero) {
    AddVersioned("Agent.");
    VersionedAppScanner scanner(VERSIONED_KIND_RETAIL);
    FindVersionedAppFolder(&scanner, AppPath().c_str());
    // Build 0 is a find, not a failure: it is above the initial -1, and Found asks only for 0 or
    // more.
    ASSERT_TRUE(scanner.Found());
    EXPECT_EQ(scanner.result.build, 0);
    EXPECT_EQ(scanner.result.path, AppIn("Agent."));
}

TEST_F(VersionedTreeTest, NothingFound) {
    MakeFolders(folder_ + "/Agent.60");
    // This folder does hold the application and has the retail prefix, but its two words give no
    // build number. "Agent.60" fails the other way round, with a good number and no application
    // inside.
    AddVersioned("Agent.x.y.30");
    VersionedAppScanner scanner(VERSIONED_KIND_RETAIL);
    FindVersionedAppFolder(&scanner, AppPath().c_str());
    EXPECT_FALSE(scanner.Found());
    EXPECT_EQ(scanner.result.build, -1);
    EXPECT_EQ(scanner.result.path, "");
    EXPECT_EQ(scanner.kindMask, VERSIONED_KIND_ALL);  // the second pass ran

    // The folder itself does not exist here, so neither pass has entries to look at.
    VersionedAppScanner missing(VERSIONED_KIND_RETAIL);
    FindVersionedAppFolder(&missing, (temp_ / "NoSuchFolder/Agent.app").c_str());
    EXPECT_FALSE(missing.Found());
}

TEST_F(VersionedTreeTest, EqualBuildsKeepTheFirstListed) {
    AddVersioned("Agent.5");
    AddVersioned("Agent.a.5");
    AddVersioned("Agent.b.5");
    std::string first;
    // Directory order belongs to the file system, so the test lists the folder itself to learn
    // which entry comes first. It relies on the scan seeing the same order.
    DIR* dir = opendir(folder_.c_str());
    ASSERT_NE(dir, nullptr);
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // With these three names left out, only the build 5 folders remain, and the first one met
        // is the expected winner.
        if (name != "Agent.app" && name != "." && name != ".." && first.empty())
            first = name;
    }
    closedir(dir);
    VersionedAppScanner scanner(VERSIONED_KIND_RETAIL);
    FindVersionedAppFolder(&scanner, AppPath().c_str());
    EXPECT_EQ(scanner.result.build, 5);
    EXPECT_EQ(scanner.result.path, AppIn(first));
}

TEST_F(VersionedTreeTest, BackslashPathsAndOddArguments) {
    AddVersioned("Agent.3");
    // A backslash separates as well as a slash.
    const std::string backslashed = folder_ + "\\Agent.app";
    VersionedAppScanner scanner(VERSIONED_KIND_RETAIL);
    FindVersionedAppFolder(&scanner, backslashed.c_str());
    EXPECT_EQ(scanner.result.build, 3);

    // One scanner goes through three refused calls. The name still being empty and the mask still
    // being beta show that each call returned before splitting the path or widening the mask.
    VersionedAppScanner untouched(VERSIONED_KIND_BETA);
    FindVersionedAppFolder(&untouched, nullptr);
    FindVersionedAppFolder(&untouched, "");
    FindVersionedAppFolder(&untouched, (folder_ + "/" + std::string(1100, 'x') + ".app").c_str());
    EXPECT_EQ(untouched.name, "");
    EXPECT_EQ(untouched.kindMask, VERSIONED_KIND_BETA);
    EXPECT_FALSE(untouched.Found());
    FindVersionedAppFolder(nullptr, AppPath().c_str());
}

TEST_F(VersionedTreeTest, IsVersionedAppFolder) {
    AddVersioned("Agent.3");
    MakeFolders(folder_ + "/Agent.4");
    // Ends in a slash, so the path is joined without a second one and equals what AppIn builds.
    const std::string directory = folder_ + "/";
    std::string path;
    Corvalen::File::DirEntry withApp{directory.c_str(), "Agent.3", nullptr, 1};
    EXPECT_TRUE(IsVersionedAppFolder("Agent", withApp, &path));
    EXPECT_EQ(path, AppIn("Agent.3"));
    Corvalen::File::DirEntry withoutApp{directory.c_str(), "Agent.4", nullptr, 1};
    EXPECT_FALSE(IsVersionedAppFolder("Agent", withoutApp, &path));
    // With 1100 characters the name alone exceeds the limit, so the answer is false before any
    // disk access; the null output is accepted as well.
    const std::string longName(1100, 'n');
    Corvalen::File::DirEntry tooLong{directory.c_str(), longName.c_str(), nullptr, 1};
    EXPECT_FALSE(IsVersionedAppFolder("Agent", tooLong, nullptr));
}

}  // namespace
}  // namespace Bootstrapper
