/*
 * Reads versions out of real bundles written to a temporary folder and checks both the answer and
 * what is left in the caller's value. MakeBundle lays out the Info.plist, then the raw four-part
 * read, the VersionQuad member or the std::string form reads it back. Values that start as
 * something no successful case expects show whether a failed read wrote to them.
 */
#include "bootstrapper/version/bundle_version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "bootstrapper/version/version_test_support.h"
#include "platform/plist/plist.h"

namespace Bootstrapper {
namespace {

using testing::MakeBundle;
using testing::TempFolder;

TEST(BundleVersionTest, ReadsTheKeysInOrder) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> info;
        bool ok;
        const char* version;  // the caller's value afterwards (it starts as 9.9.9.9)
    };
    // "dev" converts nothing, so "3.4" lands on parts that are still 0 and gives 3.4.0.0. "1.2"
    // alone does convert two numbers, yet the read fails, and those two must not reach the
    // caller's value.
    const Case cases[] = {
        {"file version first",
         {{"CorvalenFileVersion", "1.2.3.4"}, {"CFBundleVersion", "5.6.7.8"}},
         true,
         "1.2.3.4"},
        {"bundle version alone", {{"CFBundleVersion", "5.6.7.8"}}, true, "5.6.7.8"},
        {"single number", {{"CFBundleVersion", "5"}}, true, "5.0.0.0"},
        {"short file version under a short bundle version",
         {{"CorvalenFileVersion", "1.2"}, {"CFBundleVersion", "7"}},
         true,
         "7.2.0.0"},
        {"unreadable file version",
         {{"CorvalenFileVersion", "dev"}, {"CFBundleVersion", "3.4"}},
         true,
         "3.4.0.0"},
        {"short file version alone", {{"CorvalenFileVersion", "1.2"}}, false, "9.9.9.9"},
        {"unreadable bundle version", {{"CFBundleVersion", "beta"}}, false, "9.9.9.9"},
        {"neither key", {{"CFBundleName", "Agent"}}, false, "9.9.9.9"},
        {"trailing text", {{"CFBundleVersion", "2.0.1.77 (release)"}}, true, "2.0.1.77"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses the same bundle name, so each gets its own folder and cannot pick up an
        // earlier case's Info.plist.
        TempFolder temp;
        ASSERT_TRUE(temp.ok());
        const std::string bundle = temp / "Agent.app";
        ASSERT_TRUE(MakeBundle(bundle, c.info));

        VersionQuad quad(9, 9, 9, 9);
        EXPECT_EQ(VersionQuad::ReadFromBundle(bundle.c_str(), &quad), c.ok);
        EXPECT_EQ(quad.ToString(), c.version);

        // The std::string form must agree with the member in success and in failure, so it starts
        // from the same 9.9.9.9.
        VersionQuad again(9, 9, 9, 9);
        EXPECT_EQ(ReadVersionFromBundlePath(bundle, &again), c.ok);
        EXPECT_EQ(again, quad);
    }
}

TEST(BundleVersionTest, RawReadResetsThePartsFirst) {
    TempFolder temp;
    ASSERT_TRUE(temp.ok());
    const std::string bundle = temp / "Agent.app";
    ASSERT_TRUE(MakeBundle(bundle, {{"CFBundleVersion", "12.34"}}));
    // The text "12.34" reaches only two parts; since all start at 9, the zeros expected in build
    // and revision can only come from the reset.
    int32_t major = 9, minor = 9, build = 9, revision = 9;
    ASSERT_TRUE(ReadBundleFileVersion(bundle.c_str(), &major, &minor, &build, &revision));
    EXPECT_EQ(major, 12);
    EXPECT_EQ(minor, 34);
    EXPECT_EQ(build, 0);
    EXPECT_EQ(revision, 0);
}

TEST(BundleVersionTest, FileVersionOfAnotherTypeIsSkipped) {
    TempFolder temp;
    ASSERT_TRUE(temp.ok());
    const std::string bundle = temp / "Agent.app";
    // Used for its folders: MakeBundle stores text entries only, so the Info.plist it writes is
    // replaced below by one with an integer entry.
    ASSERT_TRUE(MakeBundle(bundle, {}));
    Platform::Plist::Document info = Platform::Plist::Document::NewDictionary();
    info.SetInteger("CorvalenFileVersion", 4);
    // This text holds four numbers, so it sets every part and nothing in the result depends on the
    // first key.
    info.SetString("CFBundleVersion", "3.2.1.0");
    ASSERT_TRUE(Platform::Plist::WriteFile((bundle + "/Contents/Info.plist").c_str(), info));
    VersionQuad quad;
    ASSERT_TRUE(VersionQuad::ReadFromBundle(bundle.c_str(), &quad));
    EXPECT_EQ(quad.ToString(), "3.2.1.0");
}

TEST(BundleVersionTest, BackslashesAreSeparators) {
    TempFolder temp;
    ASSERT_TRUE(temp.ok());
    const std::string bundle = temp / "Agent.app";
    ASSERT_TRUE(MakeBundle(bundle, {{"CFBundleVersion", "1.0.0.2"}}));
    std::string windowsForm = bundle;
    // Turns every separator of the absolute path, those of the temporary folder included, into a
    // backslash.
    std::replace(windowsForm.begin(), windowsForm.end(), '/', '\\');
    windowsForm[0] = '/';  // still an absolute path
    VersionQuad quad;
    ASSERT_TRUE(VersionQuad::ReadFromBundle(windowsForm.c_str(), &quad));
    EXPECT_EQ(quad.ToString(), "1.0.0.2");
}

TEST(BundleVersionTest, FailuresLeaveTheValueUnchanged) {
    TempFolder temp;
    ASSERT_TRUE(temp.ok());
    const std::string bundle = temp / "Agent.app";
    ASSERT_TRUE(MakeBundle(bundle, {{"CFBundleVersion", "1.2.3.4"}}));
    testing::MakeFolders(temp / "NotABundle");
    // The text breaks off inside a key, so the file exists but is not a complete property list.
    testing::WriteFileMakingFolders(temp / "Broken.app/Contents/Info.plist", "<plist><dict><key>");

    struct Case {
        const char* name;
        std::string path;
    };
    // The last path starts with a good bundle; its 2000 trailing slashes alone push it over the
    // 1023 character limit.
    const Case cases[] = {
        {"no such folder", temp / "Missing.app"},
        {"folder without Info.plist", temp / "NotABundle"},
        {"Info.plist that does not parse", temp / "Broken.app"},
        {"empty path", ""},
        {"path too long", bundle + std::string(2000, '/')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VersionQuad quad(8, 8, 8, 8);
        EXPECT_FALSE(VersionQuad::ReadFromBundle(c.path.c_str(), &quad));
        EXPECT_EQ(quad.ToString(), "8.8.8.8");
        EXPECT_FALSE(ReadVersionFromBundlePath(c.path, &quad));
        EXPECT_EQ(quad.ToString(), "8.8.8.8");
    }
    // The bundle is readable here, so the null output is the only reason left to fail.
    EXPECT_FALSE(VersionQuad::ReadFromBundle(bundle.c_str(), nullptr));
    EXPECT_FALSE(VersionQuad::ReadFromBundle(nullptr, nullptr));
    VersionQuad quad;
    EXPECT_FALSE(VersionQuad::ReadFromBundle(nullptr, &quad));
    EXPECT_FALSE(ReadBundleFileVersion(bundle.c_str(), nullptr, nullptr, nullptr, nullptr));
}

}  // namespace
}  // namespace Bootstrapper
