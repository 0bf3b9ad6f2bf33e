/*
 * Tests the preference store through its functions and by reading the property list files behind
 * them. The fixture points the Preferences folder at a path that does not exist yet, so creation
 * is tested as well. Persistence is shown with a second program started afresh, which inherits the
 * environment and therefore works on the same files. The other tests cover damaged files, entries
 * of other types, places where nothing can be stored, and several threads writing at once.
 */
#include "bootstrapper/platform/preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bootstrapper/platform/platform_test_support.h"
#include "bootstrapper/platform/uuid.h"
#include "platform/launch/launch.h"
#include "platform/plist/plist.h"

namespace Bootstrapper {
namespace {

using ostv::testing::ScopedEnvironment;
using ostv::testing::WriteFile;
using testing::IsFolder;
using testing::TempFolder;

// An exit code of -1 stays when the child could not be started or gave no exit status in time, so
// it differs from the codes the tests expect.
struct ChildResult {
    int exitCode = -1;
    std::string output;
};

// Runs the test child (another process, started afresh) with `arguments`; it inherits the
// environment, so it finds the same Preferences folder.
ChildResult RunChild(const std::vector<std::string>& arguments) {
    ChildResult result;
    Platform::Launch::SpawnRequest request;
    request.executable = OSTV_PLATFORM_TEST_CHILD;
    request.arguments = arguments;
    request.captureOutput = true;
    pid_t pid = -1;
    int output = -1;
    if (!Platform::Launch::Spawn(request, &pid, &output, nullptr))
        return result;
    char buffer[256];
    ssize_t n;
    // Reads until the child closes its output, and waits for its end afterwards. In the other
    // order a child that filled the pipe would block on writing while this process waited for it.
    while ((n = ::read(output, buffer, sizeof buffer)) > 0)
        result.output.append(buffer, static_cast<size_t>(n));
    ::close(output);
    Platform::Launch::ProcessWatch watch(pid, true);
    if (watch.Wait(20000) == Platform::Launch::WaitOutcome::kEnded && watch.hasStatus())
        result.exitCode = watch.exitStatus();
    return result;
}

// Parses the text, formats the bytes again and compares. A lower-case UUID would parse but differ
// from the formatted text, so this demands the exact upper-case form.
bool IsUuidText(const std::string& text) {
    uint8_t uuid[16];
    char upper[kUuidTextLength + 1];
    return ParseUuidText(text.c_str(), uuid) && FormatUuidText(upper, sizeof upper, uuid) &&
           text == upper;
}

TEST(PreferenceKeyTest, SectionAndNameAreJoinedWithOneSlash) {
    struct Case {
        const char* section;
        const char* name;
        const char* key;
    };
    // The cases cover a section with no closing separator, with an inner backslash, and closed by
    // either slash. An empty section adds no separator, while an empty name after "section" still
    // leaves the slash: "section/".
    const Case cases[] = {
        {"Devevad Adizodid", "Locale", "Devevad Adizodid/Locale"},
        {"Devevad Adizodid\\quarnvale", "Locale", "Devevad Adizodid/quarnvale/Locale"},
        {"Devevad Adizodid/", "Region", "Devevad Adizodid/Region"},
        {"Devevad Adizodid\\", "Region", "Devevad Adizodid/Region"},
        {"", "a\\b", "a/b"},
        {"", "", ""},
        {"section", "", "section/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + " + " + c.name);
        EXPECT_EQ(MakePreferenceKey(c.section, c.name), c.key);
    }
}

class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = temp_.File("Preferences");  // made by the first write
        env_.Set("OSTV_PREFERENCES_DIR", folder_);
    }
    // Both helpers build the path by hand instead of asking GetPreferenceFilePath, so the tests
    // check the location independently.
    std::string DomainFile() const { return folder_ + "/" + kPreferenceDomain + ".plist"; }
    std::string ReporterFile() const { return folder_ + "/" + kErrorReporterDomain + ".plist"; }

    TempFolder temp_;
    ScopedEnvironment env_;
    std::string folder_;
};

TEST_F(PreferencesTest, ValuesAreKeptInTheDomainFileUnderTheirKey) {
    // The path is named although the folder is not there yet: without `create` the lookup does not
    // ask for it to exist.
    EXPECT_EQ(GetPreferenceFilePath(kPreferenceDomain, false), DomainFile());

    std::string value = "unchanged";
    // The value is preset so that the next check can tell an untouched output from a cleared one.
    EXPECT_FALSE(GetPreference("Devevad Adizodid", "Locale", value)) << "no file yet";
    EXPECT_EQ(value, "unchanged");

    ASSERT_TRUE(SetPreference("Devevad Adizodid\\quarnvale", "Locale", "deDE"));
    ASSERT_TRUE(SetPreference("Devevad Adizodid\\quarnvale", "Region", "EU"));
    ASSERT_TRUE(SetPreference("Devevad Adizodid\\quarnvale", "Locale", "frFR"));  // replaces

    // What is on disk, read as a fresh document.
    Platform::Plist::Document stored;
    ASSERT_TRUE(Platform::Plist::ReadFile(DomainFile().c_str(), &stored));
    // Three writes went to two different keys, so a count of 3 would mean that the second Locale
    // was added beside the first.
    EXPECT_EQ(stored.Size(), 2u);
    std::string text;
    // The section was given with a backslash, but the stored key has a slash; another reader of
    // the file must use this form.
    EXPECT_TRUE(stored.GetString("Devevad Adizodid/quarnvale/Locale", &text));
    EXPECT_EQ(text, "frFR");
    struct stat info;
    ASSERT_EQ(::stat(DomainFile().c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_TRUE(GetPreference("Devevad Adizodid\\quarnvale", "Region", value));
    EXPECT_EQ(value, "EU");
    value = "unchanged";
    EXPECT_FALSE(GetPreference("Devevad Adizodid\\quarnvale", "Missing", value));
    EXPECT_EQ(value, "unchanged");
}

TEST_F(PreferencesTest, ValueOfAnotherTypeLeavesTheOutputUnchanged) {
    std::filesystem::create_directories(folder_);
    // The file is built directly with the property list library, since SetPreference can store
    // nothing but texts.
    Platform::Plist::Document domain = Platform::Plist::Document::NewDictionary();
    domain.SetInteger("Devevad Adizodid/Locale", 1033);
    domain.SetBoolean("AnalyticsEnabled", false);
    ASSERT_TRUE(Platform::Plist::WriteFile(DomainFile().c_str(), domain));

    std::string value = "unchanged";
    EXPECT_FALSE(GetPreference("Devevad Adizodid", "Locale", value));
    EXPECT_EQ(value, "unchanged");

    // A write keeps the other entries, whatever their type.
    ASSERT_TRUE(SetPreference("Devevad Adizodid", "Region", "US"));
    Platform::Plist::Document stored;
    ASSERT_TRUE(Platform::Plist::ReadFile(DomainFile().c_str(), &stored));
    // Starts as true because the stored flag is false; a read that left it alone would be noticed.
    bool enabled = true;
    EXPECT_TRUE(stored.GetBoolean("AnalyticsEnabled", &enabled));
    EXPECT_FALSE(enabled);
    int64_t number = 0;
    // The integer that GetPreference could not return as a text must still be an integer after the
    // rewrite.
    EXPECT_TRUE(stored.GetInteger("Devevad Adizodid/Locale", &number));
    EXPECT_EQ(number, 1033);
}

TEST_F(PreferencesTest, AFileThatDoesNotParseReadsEmptyAndIsReplacedByTheNextWrite) {
    std::filesystem::create_directories(folder_);
    // The text breaks off inside a key element, so the parser has no complete dictionary to
    // return.
    ASSERT_TRUE(WriteFile(DomainFile(), "<?xml version=\"1.0\"?><plist><dict><key>a"));
    std::string value = "unchanged";
    EXPECT_FALSE(GetPreference("", "a", value));
    EXPECT_EQ(value, "unchanged");
    // The unreadable file does not block the write: it counts as an empty dictionary, and the new
    // file holds just this entry.
    ASSERT_TRUE(SetPreference("", "a", "b"));
    EXPECT_TRUE(GetPreference("", "a", value));
    EXPECT_EQ(value, "b");
}

TEST_F(PreferencesTest, ValuesOutliveTheProcessThatWroteThem) {
    // Written here, read by a new process.
    ASSERT_TRUE(SetPreference("Devevad Adizodid\\quarnvale", "Locale", "deDE"));
    // The child is a new process with no memory of the write above, so the value can reach it
    // through the file alone.
    ChildResult child = RunChild({"get", "Devevad Adizodid\\quarnvale", "Locale"});
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.output, "deDE");

    // Written by a process that has ended, read here from disk.
    child = RunChild({"set", "Devevad Adizodid\\quarnvale", "Region", "EU"});
    ASSERT_EQ(child.exitCode, 0);
    std::string value;
    EXPECT_TRUE(GetPreference("Devevad Adizodid\\quarnvale", "Region", value));
    EXPECT_EQ(value, "EU");
    // The child's write must have read the file first; starting from an empty dictionary would
    // have lost this Locale.
    EXPECT_TRUE(GetPreference("Devevad Adizodid\\quarnvale", "Locale", value)) << "still there";
    EXPECT_EQ(value, "deDE");

    child = RunChild({"get", "Devevad Adizodid", "Missing"});
    // An absent key must come back as its own exit code, which sets it apart from a child that
    // failed to start (-1).
    EXPECT_EQ(child.exitCode, 3);
}

TEST_F(PreferencesTest, UserUuidIsMadeOnceAndSharedWithLaterProcesses) {
    // Confirms the starting point: without a file, the UUID below has to be newly made.
    ASSERT_FALSE(std::filesystem::exists(ReporterFile()));
    const std::string uuid = GetUserUUID();
    EXPECT_TRUE(IsUuidText(uuid)) << uuid;

    Platform::Plist::Document stored;
    ASSERT_TRUE(Platform::Plist::ReadFile(ReporterFile().c_str(), &stored));
    std::string text;
    EXPECT_TRUE(stored.GetString(kUserUuidKey, &text));
    EXPECT_EQ(text, uuid);

    // A second call in this process and one in a new process must both find the stored text; a
    // fresh UUID from either would differ.
    EXPECT_EQ(GetUserUUID(), uuid);
    const ChildResult child = RunChild({"uuid"});
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.output, uuid);
}

// The reverse direction of the test before: the child makes the UUID, and this process must take
// it over instead of making its own.
TEST_F(PreferencesTest, UserUuidMadeByAnEndedProcessIsReadFromDisk) {
    const ChildResult child = RunChild({"uuid"});
    ASSERT_EQ(child.exitCode, 0);
    EXPECT_TRUE(IsUuidText(child.output)) << child.output;
    EXPECT_EQ(GetUserUUID(), child.output);
}

TEST_F(PreferencesTest, UserUuidKeepsTheReportersOtherValuesAndTakesAnyStoredText) {
    std::filesystem::create_directories(folder_);
    Platform::Plist::Document reporter = Platform::Plist::Document::NewDictionary();
    reporter.SetString("LastReport", "r1");
    reporter.SetString(kUserUuidKey, "");  // empty: a new one is made
    ASSERT_TRUE(Platform::Plist::WriteFile(ReporterFile().c_str(), reporter));

    const std::string uuid = GetUserUUID();
    EXPECT_TRUE(IsUuidText(uuid));
    Platform::Plist::Document stored;
    ASSERT_TRUE(Platform::Plist::ReadFile(ReporterFile().c_str(), &stored));
    std::string text;
    // Storing the UUID rewrites the whole file, so the reporter's own entry has to be carried
    // along.
    EXPECT_TRUE(stored.GetString("LastReport", &text));
    EXPECT_EQ(text, "r1");

    // The stored text is not in UUID form on purpose: a text that is not empty is returned as it
    // stands, with no check of its form.
    reporter.SetString(kUserUuidKey, "reporter-made-id");
    ASSERT_TRUE(Platform::Plist::WriteFile(ReporterFile().c_str(), reporter));
    EXPECT_EQ(GetUserUUID(), "reporter-made-id");
}

// Two kinds of failure are tried: a folder that cannot be created, and an override that is not an
// absolute path. In both, a UUID is still returned while SetPreference reports false.
TEST_F(PreferencesTest, UserUuidIsStillGivenWhenNothingCanBeStored) {
    // The Preferences folder cannot be made: a plain file stands where it belongs.
    ASSERT_TRUE(WriteFile(folder_, "not a folder"));
    const std::string first = GetUserUUID();
    const std::string second = GetUserUUID();
    EXPECT_TRUE(IsUuidText(first));
    EXPECT_TRUE(IsUuidText(second));
    EXPECT_NE(first, second) << "nothing was stored, so each call makes a new one";
    EXPECT_FALSE(SetPreference("", "a", "b"));

    // No folder can be named at all.
    ScopedEnvironment env;
    // The override is relative, so the folder lookup itself fails and the path is empty, whereas
    // above a file was in the way.
    env.Set("OSTV_PREFERENCES_DIR", "relative");
    EXPECT_TRUE(IsUuidText(GetUserUUID()));
    EXPECT_EQ(GetPreferenceFilePath(kPreferenceDomain, true), "");
    EXPECT_FALSE(SetPreference("", "a", "b"));
}

// Eight threads with five writes each make 40 read-modify-write cycles on one file. Without the
// lock, a cycle that had read the file before another thread's write would put back a dictionary
// without that thread's key.
TEST_F(PreferencesTest, WritesFromSeveralThreadsAreAllKept) {
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // `i` is captured by value, because the loop changes it while the threads already run; a
        // reference would mix up their keys.
        threads.emplace_back([i] {
            for (int j = 0; j < 5; ++j)
                SetPreference("Section", "key" + std::to_string(i), std::to_string(j));
        });
    }
    // All writers must be finished before the values are checked, and a std::thread that is still
    // joinable when destroyed ends the program.
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        std::string value;
        EXPECT_TRUE(GetPreference("Section", "key" + std::to_string(i), value));
        // Each thread writes 0 to 4 in order to its own key, so 4 must remain; a smaller number
        // would mean that an older dictionary overwrote a newer one.
        EXPECT_EQ(value, "4");
    }
    EXPECT_TRUE(IsFolder(folder_));
}

}  // namespace
}  // namespace Bootstrapper
