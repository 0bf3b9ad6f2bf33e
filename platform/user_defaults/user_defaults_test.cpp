/*
 * Runs the preference lookup against property lists written into a temporary folder, with one
 * environment variable naming a made-up bundle and another the folder, so that the machine's own
 * preferences play no part.
 */
#include "platform/user_defaults/user_defaults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace Platform::UserDefaults {
namespace {

std::string Plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
           "</dict></plist>\n";
}

TEST(UserDefaultsTest, OwnDomainFirstThenTheGlobalOne) {
    ostv::testing::TempFolder temp("user_defaults_test");
    const std::string bundle = temp.path() + "/Setup.app";
    std::filesystem::create_directories(bundle + "/Contents");
    ostv::testing::WriteFile(
        bundle + "/Contents/Info.plist",
        Plist("<key>CFBundleIdentifier</key><string>com.example.Setup</string>"));
    ostv::testing::ScopedEnv main("OSTV_MAIN_BUNDLE", bundle.c_str());
    ostv::testing::ScopedEnv prefs("OSTV_PREFERENCES_DIR", temp.path().c_str());
    EXPECT_EQ(GetDomain(), "com.example.Setup");

    // Starts as true, so the false seen later can only have been written from the own domain's
    // file.
    bool value = true;
    EXPECT_FALSE(GetBoolean("Flag", &value)) << "no files";
    ostv::testing::WriteFile(temp.path() + "/.GlobalPreferences.plist",
                             Plist("<key>Flag</key><true/><key>Other</key><true/>"));
    // Flag is false here and true in the global file, so the answer shows which file decided. Text
    // holds a string, which must not pass for a boolean.
    ostv::testing::WriteFile(temp.path() + "/com.example.Setup.plist",
                             Plist("<key>Flag</key><false/><key>Text</key><string>yes</string>"));
    ASSERT_TRUE(GetBoolean("Flag", &value));
    EXPECT_FALSE(value) << "the own domain decides";
    ASSERT_TRUE(GetBoolean("Other", &value));
    EXPECT_TRUE(value) << "found in the global domain";
    EXPECT_FALSE(GetBoolean("Text", &value)) << "not a boolean";
}

}  // namespace
}  // namespace Platform::UserDefaults
