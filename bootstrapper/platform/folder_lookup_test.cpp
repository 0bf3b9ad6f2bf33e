/*
 * Checks the numbered folder table from both sides: the raw values the spec query copies out, and
 * the paths the path query returns. The path tests share a fixture that points the folder override
 * variables into a temporary folder, so the real user folders stay out of play. Outputs are filled
 * with marker values before the calls, which shows whether a call wrote them, cleared them or left
 * them alone.
 */
#include "bootstrapper/platform/folder_lookup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "bootstrapper/platform/platform_test_support.h"

namespace Bootstrapper {
namespace {

using ostv::testing::ScopedEnvironment;
using testing::IsFolder;
using testing::TempFolder;

TEST(SpecialFolderSpecTest, NumbersTwoToSixHaveTheirTableValues) {
    struct Case {
        int32_t number;
        int16_t domain;
        const char* type;
        bool create;
    };
    const Case cases[] = {
        {2, -32767, "desk", false}, {3, -32763, "docs", true}, {4, -32763, "pref", true},
        {5, -32763, "sdat", true},  {6, -32767, "flnt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        int16_t domain = 0;
        uint32_t type = 0;
        // Starts as the opposite of the expected flag, so a call that forgot to write it would
        // fail the check below.
        bool create = !c.create;
        ASSERT_TRUE(GetSpecialFolderSpec(c.number, domain, type, create));
        EXPECT_EQ(domain, c.domain);
        // Unpacks the code from its highest byte down: 'desk' is 0x6465736B and gives d, e, s, k.
        // The closing NUL makes it comparable as a C string.
        const char code[5] = {static_cast<char>(type >> 24), static_cast<char>(type >> 16),
                              static_cast<char>(type >> 8), static_cast<char>(type), '\0'};
        EXPECT_STREQ(code, c.type);
        EXPECT_EQ(create, c.create);
    }
    // The neighbours of the range, 1 and 7, catch an off-by-one in the lookup; 1 has a path but no
    // table row.
    for (int32_t number : {-1, 0, 1, 7, 1000}) {
        SCOPED_TRACE(number);
        int16_t domain = 11;
        uint32_t type = 22;
        bool create = true;
        EXPECT_FALSE(GetSpecialFolderSpec(number, domain, type, create));
        EXPECT_EQ(domain, 11);
        EXPECT_EQ(type, 22u);
        EXPECT_TRUE(create);
    }
}

// Every folder pointed into a temporary folder.
class SpecialFolderPathTest : public ::testing::Test {
protected:
    // The paths are named here but not created, so a test that finds a folder afterwards knows the
    // lookup made it.
    void SetUp() override {
        for (const char* name :
             {"Applications", "Desktop", "Documents", "Preferences", "Shared", "TemporaryItems"}) {
            folders_[name] = temp_.File(name);
        }
        env_.Set("OSTV_APPLICATIONS_DIR", folders_["Applications"]);
        env_.Set("OSTV_DESKTOP_DIR", folders_["Desktop"]);
        env_.Set("OSTV_DOCUMENTS_DIR", folders_["Documents"]);
        env_.Set("OSTV_PREFERENCES_DIR", folders_["Preferences"]);
        env_.Set("OSTV_SHARED_DATA_DIR", folders_["Shared"]);
        env_.Set("OSTV_TEMP_ITEMS_DIR", folders_["TemporaryItems"]);
    }

    // Members are destroyed in reverse order, so the environment helper goes before the folder its
    // variables point into.
    TempFolder temp_;
    ScopedEnvironment env_;
    std::map<std::string, std::string> folders_;
};

TEST_F(SpecialFolderPathTest, EachNumberGivesItsFolderAndCreatesItWhereTheTableSays) {
    struct Case {
        int32_t number;
        const char* folder;
    };
    // 0, 7 and every other number stand for the Documents folder.
    const Case cases[] = {{3, "Documents"},      {4, "Preferences"}, {5, "Shared"},
                          {6, "TemporaryItems"}, {0, "Documents"},   {7, "Documents"},
                          {-5, "Documents"}};
    // The first case creates Documents; the later cases that fall back to it (0, 7 and -5) find it
    // already there.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        std::string path = "stale";
        EXPECT_TRUE(GetSpecialFolderPath(c.number, path));
        EXPECT_EQ(path, folders_[c.folder]);
        EXPECT_TRUE(IsFolder(path)) << "created when missing";
    }
}

TEST_F(SpecialFolderPathTest, TheDesktopIsNotCreatedAndMustExist) {
    std::string path = "stale";
    EXPECT_FALSE(GetSpecialFolderPath(2, path));
    EXPECT_EQ(path, "");
    EXPECT_FALSE(IsFolder(folders_["Desktop"]));

    // The same call now succeeds, which shows that the missing folder alone caused the failure
    // above.
    std::filesystem::create_directory(folders_["Desktop"]);
    EXPECT_TRUE(GetSpecialFolderPath(2, path));
    EXPECT_EQ(path, folders_["Desktop"]);
}

TEST_F(SpecialFolderPathTest, ApplicationsIsAFixedPlaceWithATrailingSlash) {
    std::string path;
    EXPECT_TRUE(GetSpecialFolderPath(1, path));
    EXPECT_EQ(path, folders_["Applications"] + "/");
    EXPECT_FALSE(IsFolder(folders_["Applications"])) << "never created";
}

TEST_F(SpecialFolderPathTest, AnOverrideThatIsNoAbsolutePathFailsTheLookup) {
    for (const char* variable : {"OSTV_DOCUMENTS_DIR", "OSTV_APPLICATIONS_DIR"}) {
        SCOPED_TRACE(variable);
        ScopedEnvironment env;
        env.Set(variable, "relative/folder");
        std::string path = "stale";
        // Index 5 is the first character after "OSTV_": 'D' picks number 3 for Documents, 'A'
        // picks number 1 for Applications.
        EXPECT_FALSE(GetSpecialFolderPath(variable[5] == 'D' ? 3 : 1, path));
        EXPECT_EQ(path, "");
    }
}

TEST_F(SpecialFolderPathTest, TemporaryItemsOfAnotherOwnerAreRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the folder another owner";
    std::filesystem::create_directory(folders_["TemporaryItems"]);
    // The folder exists and number 6 is a creating entry, so the refusal has to come from the
    // platform's search and not from the stat check.
    ASSERT_EQ(::chown(folders_["TemporaryItems"].c_str(), 12345, 12345), 0);
    std::string path = "stale";
    EXPECT_FALSE(GetSpecialFolderPath(6, path));
    EXPECT_EQ(path, "");
}

}  // namespace
}  // namespace Bootstrapper
