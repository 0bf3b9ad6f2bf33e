/*
 * Checks the bundle lookups in three steps: path text alone, the running test program, and a
 * bundle built in a temporary folder. The first needs no files, while the last rewrites one
 * Info.plist per case and reads it back through the functions under test. Outputs that must
 * survive a failure start as "unchanged", so a stray write shows up as well as a wrong result.
 */
#include "platform/bundle/bundle.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace Platform::Bundle {
namespace {

class TempDir : public ostv::testing::TempFolder {
public:
    TempDir() : ostv::testing::TempFolder("ostv-bundle") {}
};

using ostv::testing::ScopedEnv;

// The refused paths each break one part of the layout: no MacOS folder, no file name after the
// last slash, no ".app" ending, or nothing before ".app". The second case shows that letter case
// is ignored when matching but kept in the result.
TEST(BundleTest, BundleOfAnExecutableNeedsTheFullLayout) {
    struct Case {
        const char* executable;
        const char* bundle;  // null: none
    };
    const Case cases[] = {
        {"/Applications/Setup.app/Contents/MacOS/Setup", "/Applications/Setup.app"},
        {"/a/My Game.APP/contents/macos/run", "/a/My Game.APP"},
        {"Setup.app/Contents/MacOS/Setup", "Setup.app"},
        {"/Applications/Setup.app/Contents/Setup", nullptr},
        {"/Applications/Setup.app/Contents/MacOS/", nullptr},
        {"/Applications/Setup/Contents/MacOS/Setup", nullptr},
        {"/Applications/.app/Contents/MacOS/Setup", nullptr},
        {"/usr/bin/setup", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.executable);
        std::string bundle = "unchanged";
        EXPECT_EQ(FindBundleForExecutable(c.executable, &bundle), c.bundle != nullptr);
        EXPECT_EQ(bundle, c.bundle != nullptr ? c.bundle : "unchanged");
    }
}

TEST(BundleTest, MainBundleIsTheExecutablesFolderOutsideABundleOrTheSeam) {
    // A value inherited from the calling environment would otherwise decide the first
    // GetMainBundlePath result.
    ScopedEnv cleared(kMainBundleVariable, nullptr);
    std::string self;
    ASSERT_TRUE(GetExecutablePathOfSelf(&self));
    // realpath follows the link by another route than readlink, which gives an independent value
    // to compare with. It allocates the string, so the test frees it.
    char* real = realpath("/proc/self/exe", nullptr);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(self, real);
    free(real);
    std::string main;
    ASSERT_TRUE(GetMainBundlePath(&main));
    // Holds as long as the test program itself does not sit inside an .app layout.
    EXPECT_EQ(main, self.substr(0, self.find_last_of('/')));

    struct Case {
        const char* seam;
        std::string expected;
    };
    // `expected` is a std::string, so the cases keep their own copy of the folder found above
    // although the loop writes to `main` again.
    const Case cases[] = {
        {"/Volumes/Setup.app", "/Volumes/Setup.app"},
        {"/Volumes/Setup.app//", "/Volumes/Setup.app"},
        {"relative/Setup.app", main},  // not absolute: ignored
        {"", main},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seam);
        ScopedEnv seam(kMainBundleVariable, c.seam);
        ASSERT_TRUE(GetMainBundlePath(&main));
        EXPECT_EQ(main, c.expected);
    }
}

TEST(BundleTest, ExecutableComesFromInfoPlistAndStaysInsideTheBundle) {
    TempDir dir;
    const std::string bundle = dir.path() + "/Test.app";
    // create_directories makes the parents too, so Test.app and Contents come with it. Each stream
    // below is a temporary that closes at the end of its statement, so the files are complete
    // before anything looks at them.
    std::filesystem::create_directories(bundle + "/Contents/MacOS/folder");
    { std::ofstream(bundle + "/Contents/MacOS/Test") << "x"; }
    { std::ofstream(dir.path() + "/outside") << "x"; }
    EXPECT_EQ(GetInfoPlistPath(bundle), bundle + "/Contents/Info.plist");
    EXPECT_EQ(GetResourcesPath(bundle), bundle + "/Contents/Resources");
    EXPECT_EQ(GetExecutableFolder(bundle), bundle + "/Contents/MacOS");

    struct Case {
        const char* name;
        std::optional<std::string> executable;  // CFBundleExecutable; none when empty
        bool found;
    };
    // "../../../outside" climbs from MacOS over Contents and Test.app to the file made beside the
    // bundle, and "folder/../Test" leads back to the real executable. Both targets exist, so only
    // the check on the name can refuse them; "Missing" and "folder" pass that check and are
    // refused by the look at the file.
    const Case cases[] = {
        {"plain name", "Test", true},
        {"no key", std::nullopt, false},
        {"empty name", "", false},
        {"names a missing file", "Missing", false},
        {"names a folder", "folder", false},
        {"leads out of the bundle", "../../../outside", false},
        {"holds a slash", "folder/../Test", false},
        {"dot dot", "..", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plist::Document info = Plist::Document::NewDictionary();
        info.SetString("CFBundleIdentifier", "com.ostravel.test");
        // Without a value the key is left out altogether, which differs from the case that stores
        // an empty text.
        if (c.executable) {
            info.SetString("CFBundleExecutable", *c.executable);
        }
        ASSERT_TRUE(Plist::WriteFile(GetInfoPlistPath(bundle).c_str(), info));
        std::string executable = "unchanged";
        EXPECT_EQ(GetBundleExecutable(bundle, &executable), c.found);
        EXPECT_EQ(executable, c.found ? bundle + "/Contents/MacOS/Test" : "unchanged");
        std::string identifier;
        // Reading another key from the same file shows that a refusal above came from the
        // executable's name or file, not from an unreadable plist.
        EXPECT_TRUE(GetInfoString(bundle, "CFBundleIdentifier", &identifier));
        EXPECT_EQ(identifier, "com.ostravel.test");
    }

    // An Info.plist that is no dictionary, or none at all.
    Plist::Document info;
    // A well-formed plist with an array as its root, so the refusal rests on the root's type and
    // not on a parse error.
    const char kArray[] = "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>";
    { std::ofstream(GetInfoPlistPath(bundle)) << kArray; }
    EXPECT_FALSE(ReadInfoDictionary(bundle, &info));
    unlink(GetInfoPlistPath(bundle).c_str());
    EXPECT_FALSE(ReadInfoDictionary(bundle, &info));
    std::string executable;
    // With the plist gone there is no name to look up, although MacOS/Test is still in place: the
    // executable is not guessed from the folder.
    EXPECT_FALSE(GetBundleExecutable(bundle, &executable));
}

}  // namespace
}  // namespace Platform::Bundle
