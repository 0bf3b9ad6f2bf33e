// The window's bundle resources, with the main bundle pointed at a folder of the test's own.
#include "gui/resources/bundle_resources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

// fontconfig keeps, for the life of the process, a little memory of its configuration that the
// leak checker cannot see referenced (it is freed only by FcFini, which a program using the
// toolkit's fonts must not call). The code here frees everything it gets from fontconfig.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace Bootstrapper {
namespace {

class GuiBundleResourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp_.ok());
        bundle_ = temp_ / "Setup.app";
        resources_ = bundle_ + "/Contents/Resources";
        std::filesystem::create_directories(resources_);
    }

    ostv::testing::TempFolder temp_;
    std::string bundle_;
    std::string resources_;
};

TEST_F(GuiBundleResourcesTest, JsonResourcesAreFoundByNameAndTypeOnly) {
    ostv::testing::ScopedEnv env("OSTV_MAIN_BUNDLE", bundle_.c_str());
    ASSERT_TRUE(ostv::testing::WriteFile(resources_ + "/screen.splash.json", "{\"screen\":[]}"));
    ASSERT_TRUE(ostv::testing::WriteFile(resources_ + "/Strings.bin", "bytes"));
    EXPECT_EQ(GetResourcePath("Strings", "bin"), resources_ + "/Strings.bin");
    EXPECT_TRUE(HasJsonResource("screen.splash"));
    EXPECT_FALSE(HasJsonResource("Strings"));  // there, but of another type

    std::string text = "old";
    ReadJsonResource("screen.splash", text);
    EXPECT_EQ(text, "{\"screen\":[]}");
}

TEST_F(GuiBundleResourcesTest, AJsonResourceThatCannotBeUsedReadsAsEmpty) {
    ostv::testing::ScopedEnv env("OSTV_MAIN_BUNDLE", bundle_.c_str());
    const std::string path = resources_ + "/screen.install.json";
    const struct {
        const char* name;
        void (*make)(const std::string& path);
    } cases[] = {
        {"missing", [](const std::string&) {}},
        {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); }},
        {"not UTF-8",
         [](const std::string& p) { ostv::testing::WriteFile(p, "{\"a\":\"\xC3\"}"); }},
        {"a NUL inside",
         [](const std::string& p) {
             ostv::testing::WriteFile(p, {"{}\0", 3});
         }},
        {"one byte too large",
         [](const std::string& p) {
             ostv::testing::WriteFile(p, std::string(kMaxJsonResourceSize + 1, ' '));
         }},
        // Neither is waited on nor read: a pipe without a writer would hold the window.
        {"a named pipe", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }},
        {"a link to /dev/zero",
         [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path);
        c.make(path);
        std::string text = "old";
        ReadJsonResource("screen.install", text);
        EXPECT_EQ(text, "");
    }
}

TEST_F(GuiBundleResourcesTest, TheStringTableIsReadOnceAndKept) {
    ostv::testing::ScopedEnv env("OSTV_MAIN_BUNDLE", bundle_.c_str());
    EXPECT_EQ(ReadStringsResource(), nullptr);  // missing

    ASSERT_TRUE(ostv::testing::WriteFile(resources_ + "/Strings.bin", std::string("a\0b", 3)));
    const std::vector<uint8_t>* bytes = ReadStringsResource();
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(*bytes, (std::vector<uint8_t>{'a', 0, 'b'}));

    // Changing the file later changes nothing that was handed out.
    ASSERT_TRUE(ostv::testing::WriteFile(resources_ + "/Strings.bin", "other"));
    EXPECT_EQ(ReadStringsResource(), bytes);
    EXPECT_EQ(*bytes, (std::vector<uint8_t>{'a', 0, 'b'}));
}

TEST_F(GuiBundleResourcesTest, AStringTableLargerThanTheLimitCountsAsMissing) {
    ostv::testing::ScopedEnv env("OSTV_MAIN_BUNDLE", bundle_.c_str());
    ASSERT_TRUE(ostv::testing::WriteFile(resources_ + "/Strings.bin",
                                         std::string(kMaxStringsResourceSize + 1, 'x')));
    EXPECT_EQ(ReadStringsResource(), nullptr);
}

TEST_F(GuiBundleResourcesTest, AStringTableThatIsNoFileCountsAsMissing) {
    // Each in a bundle of its own: what was read for a path is kept.
    const struct {
        const char* name;
        void (*make)(const std::string& path);
    } cases[] = {
        {"a named pipe", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }},
        {"a link to /dev/zero",
         [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bundle = temp_ / (std::string(c.name) + ".app");
        std::filesystem::create_directories(bundle + "/Contents/Resources");
        c.make(bundle + "/Contents/Resources/Strings.bin");
        ostv::testing::ScopedEnv env("OSTV_MAIN_BUNDLE", bundle.c_str());
        EXPECT_EQ(ReadStringsResource(), nullptr);
    }
}

TEST(GuiBundleResourcesNamesTest, ScreenResourceNames) {
    const struct {
        const char* screen;
        const char* resource;
    } cases[] = {
        {"bootstrap", "screen.bootstrap"},
        {"install", "screen.install"},
        {"splash", "screen.splash"},
        {"interstitial", "screen.interstitial"},
        {"options", "screen.options"},
        {"language", "screen.error"},
        {"error", "screen.error"},
        {"Install", "screen.error"},
        {"", "screen.error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screen);
        EXPECT_EQ(ScreenResourceName(c.screen), c.resource);
    }
}

// The window's fonts are installed with the build's dependencies (scripts/install-deps.sh).
TEST(GuiBundleResourcesFontTest, FontFamiliesAreMatchedExactly) {
    EXPECT_TRUE(IsFontFamilyAvailable("DejaVu Sans"));
    EXPECT_TRUE(IsFontFamilyAvailable("Noto Sans CJK KR"));
    EXPECT_FALSE(IsFontFamilyAvailable("dejavu sans"));
    EXPECT_FALSE(IsFontFamilyAvailable("DejaVu"));
    EXPECT_FALSE(IsFontFamilyAvailable("Corvalen"));
    EXPECT_FALSE(IsFontFamilyAvailable(""));
}

}  // namespace
}  // namespace Bootstrapper
