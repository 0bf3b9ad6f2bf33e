/*
 * Checks the platform answers against real files, real processes and the process's own user ids.
 * Tests that need a bundle build one in a temporary folder and name it through an environment
 * variable, so path building and the embedded data reader run on actual folders. The elevation
 * tests reset the in-process override before and after each test, because it would otherwise carry
 * over to later ones. The start-order test spawns a child and compares it with the test process,
 * first alive and then ended.
 */
#include "bootstrapper/platform/platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bootstrapper/platform/platform_test_support.h"
#include "platform/elevator/elevator.h"
#include "platform/launch/launch.h"

namespace Bootstrapper {
namespace {

using ostv::testing::ScopedEnvironment;
using ostv::testing::WriteFile;
using testing::TempFolder;

TEST(PlatformTest, ConstantTexts) {
    EXPECT_STREQ(GetPlatformName(), "Mac");
    EXPECT_STREQ(GetPlatformOsName(), "OSX");
    EXPECT_STREQ(GetLegacyPlatformName(), "PPC");
    EXPECT_STREQ(GetLegacyPlatformOsName(), "PPC-OSX");
    EXPECT_STREQ(GetApplicationExtension(), "app");
    EXPECT_TRUE(CanElevate());
    EXPECT_TRUE(IsSecondaryLogonEnabled());
    EXPECT_TRUE(AreImageFileExecutionOptionsValid());
    EXPECT_TRUE(AlwaysTrue());
}

TEST(PlatformTest, ResourcePathsJoinOneComponentBelowTheResourceFolder) {
    TempFolder temp;
    const std::string bundle = temp.File("Setup.app");
    std::filesystem::create_directories(bundle + "/Contents/Resources");
    ScopedEnvironment env;
    // The trailing slash is on purpose: the expected paths below have no doubled slash, so it must
    // be dropped on the way.
    env.Set("OSTV_MAIN_BUNDLE", bundle + "/");

    const std::string resources = bundle + "/Contents/Resources";
    struct Case {
        const char* name;
        std::string expected;
    };
    // The cases cover a plain name, a leading slash that must not double, an empty name that adds
    // no slash, and a name with an inner slash that must be kept.
    const Case cases[] = {
        {"Settings.json", resources + "/Settings.json"},
        {"/embeddeddata", resources + "/embeddeddata"},
        {"", resources},
        {"Layouts/screen.json", resources + "/Layouts/screen.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetMainBundleResourcePath(c.name), c.expected);
        EXPECT_EQ(GetBundleResourcePath(bundle + "/", c.name), c.expected);
    }

    // Not a folder, or nothing there: no bundle.
    WriteFile(temp.File("plain"), "x");
    // A plain file exists but is no folder, so this case fails at the folder test, while the next
    // one fails because nothing is there.
    EXPECT_EQ(GetBundleResourcePath(temp.File("plain"), "SetupOSX.zqv"), "");
    EXPECT_EQ(GetBundleResourcePath(temp.File("missing.app"), "SetupOSX.zqv"), "");
    EXPECT_EQ(GetBundleResourcePath("", "SetupOSX.zqv"), "");
}

class ElevationTest : public ::testing::Test {
protected:
    // Here -1 withdraws the in-process answer, so the environment variable and the effective user
    // id decide again.
    void SetUp() override { Platform::Elevator::SetRunsAsAdministratorForTesting(-1); }
    void TearDown() override { Platform::Elevator::SetRunsAsAdministratorForTesting(-1); }
};

TEST_F(ElevationTest, EffectiveRootIsElevatedUnlessTheProcessActsAsANormalUser) {
    // The expected answers follow the user running the tests, so the cases hold both as root and
    // as a normal user.
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        // Without a value the case stands for no override, which is kept apart from an override
        // set to an empty text.
        std::optional<std::string> normalUser;
        bool elevated;
    };
    const Case cases[] = {
        {"no override", std::nullopt, root},
        {"override off", std::string("0"), root},
        {"override empty", std::string(""), root},
        {"acting as a normal user", std::string("1"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment env;
        env.Set(Platform::Elevator::kNormalUserVariable, c.normalUser);
        EXPECT_EQ(IsProcessElevated(), c.elevated);
        EXPECT_EQ(NeedsElevation(), !c.elevated);
    }
}

// Both answers are forced here, so they are covered whichever user runs the tests.
TEST_F(ElevationTest, InProcessSeamGivesBothAnswers) {
    Platform::Elevator::SetRunsAsAdministratorForTesting(1);
    EXPECT_TRUE(IsProcessElevated());
    EXPECT_FALSE(NeedsElevation());
    Platform::Elevator::SetRunsAsAdministratorForTesting(0);
    EXPECT_FALSE(IsProcessElevated());
    EXPECT_TRUE(NeedsElevation());
}

TEST(PlatformTest, EmbeddedDataIsTheResourceWhenItIsSmallValidText) {
    TempFolder temp;
    const std::string bundle = temp.File("Setup.app");
    const std::string resources = bundle + "/Contents/Resources";
    std::filesystem::create_directories(resources);
    ScopedEnvironment env;
    env.Set("OSTV_MAIN_BUNDLE", bundle);
    const std::string path = resources + "/embeddeddata";

    // The resource folder exists but the file does not yet, so this must run before the loop
    // writes it.
    EXPECT_EQ(ReadEmbeddedData(), "") << "missing resource";

    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // One byte over the limit; together with the case of exactly the limit it pins the comparison
    // as inclusive.
    const std::string big(kMaxEmbeddedDataSize + 1, 'a');
    // The rejected sequences each break one UTF-8 rule: C0 80 spells NUL in two bytes, ED A0 80 is
    // U+D800, F4 90 80 80 is U+110000, 80 has no lead byte, and E2 82 lacks the third byte its
    // lead announces. The valid text uses sequences of two, three and four bytes.
    const Case cases[] = {
        {"json", "{\"session\":\"abc\"}", "{\"session\":\"abc\"}"},
        {"multi-byte text", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"empty", "", ""},
        {"at the size limit", std::string(kMaxEmbeddedDataSize, 'b'),
         std::string(kMaxEmbeddedDataSize, 'b')},
        {"above the size limit", big, ""},
        {"NUL byte", std::string("ab\0cd", 5), ""},
        {"overlong form", "a\xC0\x80", ""},
        {"surrogate", "a\xED\xA0\x80", ""},
        {"above U+10FFFF", "a\xF4\x90\x80\x80", ""},
        {"lone continuation byte", "a\x80", ""},
        {"cut sequence", "a\xE2\x82", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteFile(path, c.bytes));
        EXPECT_EQ(ReadEmbeddedData(), c.expected);
    }

    // The file must go first, since a folder cannot be created under a name that is taken.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_EQ(ReadEmbeddedData(), "") << "a folder of that name";
}

TEST(PlatformTest, UserIdIsTheRealUserInDecimal) {
    EXPECT_EQ(GetCurrentUserIdText(), std::to_string(::getuid()));
}

TEST(PlatformTest, OfTwoProcessesExactlyOneWasStartedBeforeTheOther) {
    // A child started now, after this test's process.
    Platform::Launch::SpawnRequest request;
    // The child sleeps far longer than the comparisons take, so it is still running when they read
    // its start time.
    request.executable = "/bin/sleep";
    request.arguments = {"30"};
    pid_t child = -1;
    ASSERT_TRUE(Platform::Launch::Spawn(request, &child, nullptr, nullptr));
    const int32_t self = static_cast<int32_t>(::getpid());
    EXPECT_TRUE(IsProcessStartedBefore(self, child));
    EXPECT_FALSE(IsProcessStartedBefore(child, self));
    EXPECT_FALSE(IsProcessStartedBefore(self, self)) << "not before itself";

    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting reaps the child. A killed child that was not waited for would stay in the process
    // table as a zombie, and its entry could still be read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A process that has ended was started before nothing, and nothing before it.
    EXPECT_FALSE(IsProcessStartedBefore(child, self));
    // The test process is the older one, yet the answer is false, because one unreadable process
    // is enough to fail the comparison.
    EXPECT_FALSE(IsProcessStartedBefore(self, child));
}

}  // namespace
}  // namespace Bootstrapper
