// Reading the main bundle's JSON resources, with the main bundle pointed at a folder of the
// test's own.
#include "bootstrapper/settings/bundle_resources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace Bootstrapper {
namespace {

class BundleResourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so nothing is created under a
        // folder that does not exist.
        ASSERT_TRUE(temp_.ok());
        bundle_ = temp_ / "Setup.app";
        resources_ = bundle_ + "/Contents/Resources";
        std::filesystem::create_directories(resources_);
    }

    ostv::testing::TempFolder temp_;
    std::string bundle_;
    std::string resources_;
};

TEST_F(BundleResourcesTest, ReadsTheSettingsResourceOfTheMainBundle) {
    ostv::testing::ScopedEnv env("OSTV_MAIN_BUNDLE", bundle_.c_str());
    ASSERT_TRUE(ostv::testing::WriteFile(resources_ + "/Settings.json", "{\"IsLauncher\":true}"));
    EXPECT_EQ(GetJsonResourcePath("Settings"), resources_ + "/Settings.json");
    EXPECT_TRUE(HasJsonResource("Settings"));
    // The dot in the name is kept and ".json" is added after it, so the file looked for is
    // "screen.interstitial.json", which this bundle lacks.
    EXPECT_FALSE(HasJsonResource("screen.interstitial"));
    std::string text;
    EXPECT_TRUE(ReadSettingsResource(text));
    EXPECT_EQ(text, "{\"IsLauncher\":true}");
}

TEST_F(BundleResourcesTest, UnreadableResourcesLeaveTheTextAlone) {
    ostv::testing::ScopedEnv env("OSTV_MAIN_BUNDLE", bundle_.c_str());
    const std::string settings = resources_ + "/Settings.json";
    // Each case puts something different at the path of Settings.json. The first puts nothing
    // there, and every one must end in the same refusal.
    const struct {
        const char* name;
        void (*make)(const std::string& path);
    } cases[] = {
        {"missing", [](const std::string&) {}},
        {"a folder", [](const std::string& path) { std::filesystem::create_directory(path); }},
        {"one byte too large",
         [](const std::string& path) {
             // The limit is 4 << 20 = 4194304 bytes, so this file has 4194305.
             ostv::testing::WriteFile(path, std::string(kMaxJsonResourceSize + 1, ' '));
         }},
        // Neither is waited on nor read: a pipe without a writer would hold the program before
        // its window or log exists.
        {"a named pipe", [](const std::string& path) { ::mkfifo(path.c_str(), 0600); }},
        {"a link to /dev/zero",
         [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears whatever the previous case left, be it a file, a folder or a pipe. A symbolic
        // link is removed itself, not its target, and a path that does not exist is no error.
        std::filesystem::remove_all(settings);
        c.make(settings);
        // Starts non-empty so that a failed read which cleared the text would be noticed.
        std::string text = "kept";
        EXPECT_FALSE(ReadSettingsResource(text));
        EXPECT_EQ(text, "kept");
    }

    // The largest size still read.
    std::filesystem::remove_all(settings);
    // Spaces are no JSON document, yet the read succeeds: the resource is handed over as plain
    // text and its syntax is not checked at this level.
    ASSERT_TRUE(ostv::testing::WriteFile(settings, std::string(kMaxJsonResourceSize, ' ')));
    std::string text;
    EXPECT_TRUE(ReadSettingsResource(text));
    EXPECT_EQ(text.size(), kMaxJsonResourceSize);
}

}  // namespace
}  // namespace Bootstrapper
