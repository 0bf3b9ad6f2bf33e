/*
 * Checks how a process finds its folders, makes unique temporary entries and receives launch
 * arguments through a hand-off file. The fixture points the folder variables into its own
 * temporary directory and then calls Initialize, which has to run again after each change of the
 * hand-off variable. Hand-off tests write or read a property list in a file named after a process
 * serial number. Launched child programs cover what one process cannot show, such as folders
 * created by several processes at once.
 */
#include "core/process/process_environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "core/process/process_launch.h"
#include "core/process/process_test_support.h"
#include "platform/bundle/bundle.h"
#include "platform/launch/launch.h"

namespace Corvalen::Process {
namespace {

using process_test::ReadReport;
using process_test::ScopedEnv;
using process_test::TempDir;
using process_test::WaitForFile;

// Without a slash the whole text comes back, since find_last_of gives npos; "/tmp/a" gives "/tmp"
// and "/a" an empty text.
std::string FolderOf(const std::string& path) {
    return path.substr(0, path.find_last_of('/'));
}

std::string SelfFolder() {
    // realpath allocates its result, so it is freed here; after a failure it is null, which free
    // accepts, and the answer is empty.
    char* real = realpath("/proc/self/exe", nullptr);
    std::string path = real != nullptr ? real : "";
    free(real);
    return FolderOf(path);
}

// lstat reports a symbolic link's own mode, not its target's. A failed lookup gives 0, which fails
// a comparison with 0600 or 0700 too.
mode_t ModeOf(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// `text` is `prefix` followed by exactly `count` characters of `alphabet`.
bool IsPrefixAndDrawn(const std::string& text, const std::string& prefix, const char* alphabet,
                      size_t count) {
    // "Temp_" with a count of 8 needs 13 characters: the first 5 equal the prefix and the other 8
    // come from the alphabet.
    return text.size() == prefix.size() + count && text.compare(0, prefix.size(), prefix) == 0 &&
           text.find_first_not_of(alphabet, prefix.size()) == std::string::npos;
}

bool IsFolder(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

class EnvironmentTest : public ::testing::Test {
protected:
    // Only tmp is made in advance; the other folders stay missing so that the tests can see the
    // lookups create them. Initialize comes last because it has to see these settings.
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        mkdir(dir_.File("tmp").c_str(), 0700);
        tmp_.emplace("OSTV_TMP_DIR", dir_.File("tmp").c_str());
        items_.emplace("OSTV_TEMP_ITEMS_DIR", dir_.File("items").c_str());
        shared_.emplace("OSTV_SHARED_DATA_DIR", dir_.File("shared").c_str());
        library_.emplace("OSTV_LIBRARY_DIR", dir_.File("library").c_str());
        bundle_.emplace(Platform::Bundle::kMainBundleVariable, nullptr);
        handOff_.emplace(Platform::Launch::kHandOffVariable, nullptr);
        Initialize();
    }
    // The hand-off variable gets its former value back before Initialize runs, so the fixture's
    // setting does not linger in the state read there.
    void TearDown() override {
        handOff_.reset();
        Initialize();
    }

    std::string Items() const { return dir_.File("items"); }
    std::string Corvalen() const { return Items() + "/Corvalen"; }

    // Declared first and so destroyed last: the overrides naming paths below this directory end
    // before it does.
    TempDir dir_;
    std::optional<ScopedEnv> tmp_, items_, shared_, library_, bundle_, handOff_;
};

TEST_F(EnvironmentTest, MainBundlePathComesFromTheExecutableOrTheSeam) {
    char buffer[1024];
    ASSERT_TRUE(GetMainBundlePath(buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), SelfFolder());  // the tests do not run inside an X.app

    ScopedEnv seam(Platform::Bundle::kMainBundleVariable, "/Applications/Setup.app/");
    ASSERT_TRUE(GetMainBundlePath(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "/Applications/Setup.app");

    struct Case {
        const char* name;
        int32_t length;
        bool ok;
        const char* text;
    };
    // The length counts the terminator: 6 leaves room for the five characters of "/Appl", and 1
    // for the terminator alone, which is still a success. Lengths below 1 fail and write nothing.
    const Case cases[] = {
        {"length 1 gives an empty text", 1, true, ""},
        {"cut to length - 1", 6, true, "/Appl"},
        {"length 0", 0, false, "untouched"},
        {"negative length", -1, false, "untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char small[16] = "untouched";
        EXPECT_EQ(GetMainBundlePath(small, c.length), c.ok);
        EXPECT_STREQ(small, c.text);
    }
    EXPECT_FALSE(GetMainBundlePath(nullptr, 10));
}

TEST_F(EnvironmentTest, ProgramOutsideABundleHasItsFolderAsMainBundle) {
    const std::string report = dir_.File("report");
    LaunchOptions options;
    options.arguments = {"--write=" + report};
    options.launchFlags = kLaunchFlagChildTask;
    // The child has to end before its report is read below.
    options.waitForExit = 1;
    options.mode = kModeNormal;
    LaunchResult result;
    ASSERT_TRUE(LaunchApplication(process_test::ChildProgram(), &options, &result));
    CloseLaunchResult(&result);
    // Links and relative parts are resolved so that the folder compares with the one the child
    // derives from its running executable.
    char* real = realpath(process_test::ChildProgram(), nullptr);
    ASSERT_NE(real, nullptr);
    EXPECT_EQ(ReadReport(report).One("bundle"), FolderOf(real));
    free(real);
}

TEST_F(EnvironmentTest, FolderLookupsFollowTheirOverrides) {
    using Lookup = std::function<bool(char*, int32_t)>;
    struct Case {
        const char* name;
        Lookup lookup;
        const char* variable;
        std::string expected;
    };
    const Case cases[] = {
        {"temporary items", GetTemporaryItemsFolder, "OSTV_TEMP_ITEMS_DIR", Items()},
        {"shared user data", GetSharedUserDataFolder, "OSTV_SHARED_DATA_DIR", dir_.File("shared")},
        {"user library", [](char* b, int32_t) { return GetUserLibraryFolder(b); },
         "OSTV_LIBRARY_DIR", dir_.File("library")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[1024];
        ASSERT_TRUE(c.lookup(buffer, sizeof buffer));
        EXPECT_EQ(std::string(buffer), c.expected);
        EXPECT_TRUE(IsFolder(c.expected));  // created when missing

        // A path that is not absolute is refused and the buffer keeps its text. This override ends
        // with the loop body, so the next case starts from the fixture's value.
        ScopedEnv relative(c.variable, "relative/path");
        std::strcpy(buffer, "untouched");
        EXPECT_FALSE(c.lookup(buffer, sizeof buffer));
        EXPECT_STREQ(buffer, "untouched");
    }
    // These two lookups demand room for 1024 bytes; one byte less is refused outright, not
    // answered with a shortened path as in GetMainBundlePath.
    char small[1023];
    EXPECT_FALSE(GetTemporaryItemsFolder(small, sizeof small));
    EXPECT_FALSE(GetSharedUserDataFolder(small, sizeof small));
    EXPECT_FALSE(GetTemporaryItemsFolder(nullptr, 1024));
    EXPECT_FALSE(GetUserLibraryFolder(nullptr));
    // Relies on the loop's first case, which created this folder.
    EXPECT_EQ(ModeOf(Items()), 0700u);
}

TEST_F(EnvironmentTest, UniqueTempDirectoryIsNewPrivateAndNamedAsSaid) {
    struct Case {
        const char* name;
        const char* prefix;
        const char* expectedPrefix;
    };
    // The prefix gets an underscore and eight upper-case hexadecimal digits, as in
    // "Extract_0012ABCD"; a null prefix stands for "Temp".
    const Case cases[] = {
        {"null prefix", nullptr, "Temp_"},
        {"own prefix", "Extract", "Extract_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[1024];
        ASSERT_TRUE(CreateUniqueTempDirectory(c.prefix, buffer, sizeof buffer));
        const std::string path(buffer);
        EXPECT_EQ(FolderOf(path), Corvalen());
        EXPECT_TRUE(IsPrefixAndDrawn(path.substr(path.find_last_of('/') + 1), c.expectedPrefix,
                                     "0123456789ABCDEF", 8))
            << path;
        EXPECT_TRUE(IsFolder(path));
        EXPECT_EQ(ModeOf(path), 0700u);
    }
    // One byte holds the terminator alone, yet the call succeeds and gives an empty text.
    char one[1] = {'x'};
    EXPECT_TRUE(CreateUniqueTempDirectory(nullptr, one, 1));
    EXPECT_EQ(one[0], '\0');
    EXPECT_FALSE(CreateUniqueTempDirectory(nullptr, nullptr, 1024));

    ScopedEnv broken("OSTV_TEMP_ITEMS_DIR", "not/absolute");
    char buffer[1024] = "untouched";
    EXPECT_FALSE(CreateUniqueTempDirectory(nullptr, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "untouched");
}

// A folder that exists already, whoever made it, is never handed out: the next name is tried.
TEST_F(EnvironmentTest, UniqueTempDirectoryNeverTakesAnExistingFolder) {
    // Predicts the names to come. The seed is a copy that NextRandom advances, so the list matches
    // what CreateUniqueTempDirectory draws after SeedRandomForTesting with the same seed.
    auto names = [](uint32_t seed, int count) {
        std::vector<std::string> list;
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "Temp_%08X", internal::NextRandom(&seed));
            list.push_back(name);
        }
        return list;
    };
    const std::vector<std::string> drawn = names(0x12345678u, 3);
    std::filesystem::create_directories(Corvalen());

    mkdir((Corvalen() + "/" + drawn[0]).c_str(), 0755);
    // The generator restarts at drawn[0], which is taken, so the second name is handed out.
    internal::SeedRandomForTesting(0x12345678u);
    char buffer[1024];
    ASSERT_TRUE(CreateUniqueTempDirectory(nullptr, buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), Corvalen() + "/" + drawn[1]);

    // drawn[0] was planted and drawn[1] made by the call above, so this takes the third name.
    // After the same seed the call meets three taken names in a row and gives up without trying a
    // fourth.
    mkdir((Corvalen() + "/" + drawn[2]).c_str(), 0755);
    internal::SeedRandomForTesting(0x12345678u);
    std::strcpy(buffer, "untouched");
    EXPECT_FALSE(CreateUniqueTempDirectory(nullptr, buffer, sizeof buffer));  // all three taken
    EXPECT_STREQ(buffer, "untouched");
    // Leaves the fixed sequence, so that later tests in this process do not draw these names
    // again. The product wraps at 32 bits, and as the factor is odd, different process ids still
    // give different seeds.
    internal::SeedRandomForTesting(static_cast<uint32_t>(getpid()) * 2654435761u);
}

TEST_F(EnvironmentTest, UniqueTempDirectoriesMadeAtOnceDiffer) {
    constexpr int kThreads = 8;
    constexpr int kEach = 4;
    // Sized before the threads start; each thread then appends only to its own inner list, so no
    // lock is needed.
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kEach; ++i) {
                char buffer[1024];
                if (CreateUniqueTempDirectory("Same", buffer, sizeof buffer)) {
                    made[t].push_back(buffer);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<std::string> distinct;
    for (const auto& list : made) {
        distinct.insert(list.begin(), list.end());
    }
    // A failed call adds no path, so the expected 8 * 4 = 32 shows both that each call succeeded
    // and that no two paths are equal.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
}

// Processes started together, creating their folders in the same instant, get different ones.
TEST_F(EnvironmentTest, UniqueTempDirectoriesOfProcessesStartedTogetherDiffer) {
    constexpr int kRounds = 3;
    constexpr int kProcesses = 4;
    // Kept across the rounds, so a folder repeated in a later round would also lower the count
    // from 3 * 4 = 12.
    std::set<std::string> distinct;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const std::string go = dir_.File("go-" + std::to_string(round));
        std::vector<std::string> outputs;
        std::vector<std::unique_ptr<LaunchResult>> results;
        for (int i = 0; i < kProcesses; ++i) {
            outputs.push_back(dir_.File("made-" + std::to_string(round) + "-" + std::to_string(i)));
            LaunchOptions options;
            // The children hold until `go` exists, and it is written only after all four are
            // started, so the launch must return without waiting for their exit.
            options.arguments = {"--wait-for=" + go, "--temp-dir=" + outputs.back()};
            options.launchFlags = kLaunchFlagChildTask;
            options.mode = kModeNormal;
            results.push_back(std::make_unique<LaunchResult>());
            ASSERT_TRUE(
                LaunchApplication(process_test::ChildProgram(), &options, results.back().get()));
        }
        { std::ofstream(go) << "go"; }
        for (const std::string& output : outputs) {
            ASSERT_TRUE(WaitForFile(output));
            const std::string made = process_test::ReadText(output);
            EXPECT_EQ(FolderOf(made), Corvalen());
            EXPECT_TRUE(IsFolder(made));
            distinct.insert(made);
        }
        for (auto& result : results) {
            CloseLaunchResult(result.get());
        }
    }
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kRounds * kProcesses));
}

TEST_F(EnvironmentTest, UniqueTempFileIsCreatedEmptyAndExclusively) {
    struct Case {
        const char* name;
        std::string directory;
    };
    // Both spellings have to give one slash between the folder and "log-".
    const Case cases[] = {
        {"folder without a final slash", dir_.path()},
        {"folder with a final slash", dir_.path() + "/"},
    };
    std::set<std::string> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char path[1024];
        ASSERT_TRUE(CreateUniqueTempFile(c.directory.c_str(), "log-", path));
        const std::string made(path);
        EXPECT_TRUE(
            IsPrefixAndDrawn(made, dir_.path() + "/log-",
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 8))
            << made;
        EXPECT_EQ(ModeOf(made), 0600u);
        EXPECT_TRUE(std::filesystem::is_empty(made));
        EXPECT_TRUE(seen.insert(made).second);
    }
    char path[1024];
    EXPECT_FALSE(CreateUniqueTempFile(dir_.File("missing-folder").c_str(), "x", path));
    // 1020 letters, two slashes, "x", eight drawn characters and the terminator make 1032 bytes
    // even without the temporary directory's own path, too many for the 1024 of the buffer.
    EXPECT_FALSE(
        CreateUniqueTempFile((dir_.path() + "/" + std::string(1020, 'a')).c_str(), "x", path));
    EXPECT_FALSE(CreateUniqueTempFile(nullptr, "x", path));
}

TEST_F(EnvironmentTest, HandOffFileIsNamedAfterTheSerialNumber) {
    std::string path;
    // Each half of the serial number becomes eight hexadecimal digits with leading zeros: 0x1 and
    // 0xABCDEF give 00000001 and 00ABCDEF.
    ASSERT_TRUE(GetHandOffFilePath(ProcessSerialNumber{0x1, 0xABCDEF}, &path));
    EXPECT_EQ(path, dir_.File("tmp") + "/com.ostravel.core.arguments-0000000100ABCDEF.plist");
    // For the running process the first half is 0 and the second is the process id.
    ASSERT_TRUE(GetHandOffFilePath(GetCurrentSerialNumber(), &path));
    char name[64];
    std::snprintf(name, sizeof name, "/com.ostravel.core.arguments-00000000%08X.plist",
                  static_cast<unsigned>(getpid()));
    EXPECT_EQ(path, dir_.File("tmp") + name);
}

TEST_F(EnvironmentTest, HandOffFileIsWrittenPrivatelyAndWhole) {
    Platform::Plist::Document dictionary = Platform::Plist::Document::NewDictionary();
    dictionary.SetString("/Applications/A.app", "--one\n--two");
    ASSERT_TRUE(WriteHandOffFile(dictionary));
    std::string path;
    ASSERT_TRUE(GetHandOffFilePath(GetCurrentSerialNumber(), &path));
    EXPECT_EQ(ModeOf(path), 0600u);
    Platform::Plist::Document back;
    ASSERT_TRUE(Platform::Plist::ReadFile(path.c_str(), &back));
    std::string text;
    EXPECT_TRUE(back.GetString("/Applications/A.app", &text));
    EXPECT_EQ(text, "--one\n--two");
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.File("tmp")),
                            std::filesystem::directory_iterator()),
              1);
    // Held while the shared dictionary is in use; repeated calls under the lock return the same
    // object.
    std::lock_guard<std::recursive_mutex> guard(ArgumentDictionaryLock());
    EXPECT_NE(GetArgumentDictionary(), nullptr);
    EXPECT_EQ(GetArgumentDictionary(), GetArgumentDictionary());
}

// The reader trusts only a private file of its own user: anyone may create files under the
// shared temporary folder's predictable names.
TEST_F(EnvironmentTest, LaunchArgumentsComeOnlyFromATrustedHandOffFile) {
    std::string path;
    // A launcher writes under its own serial number and the launched program looks under its
    // parent's, so the test plants the file under the parent's number.
    ASSERT_TRUE(GetHandOffFilePath(SerialNumberOfProcess(getppid()), &path));
    const std::string self = SelfFolder();
    const std::string link = dir_.File("link-to-bin");
    ASSERT_EQ(symlink(self.c_str(), link.c_str()), 0);
    auto write = [&](const std::string& key, const std::string& text, mode_t mode) {
        Platform::Plist::Document dictionary = Platform::Plist::Document::NewDictionary();
        dictionary.SetString(key.c_str(), text);
        ASSERT_TRUE(Platform::Plist::WriteFile(path.c_str(), dictionary, mode));
    };
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string main;  // the main bundle seam; "" for the real one
        std::string expected;
    };
    // The refused files among these differ from the accepted first one in one respect each: a
    // write bit for the group (0620) or for others (0602), a link in place of the file, a foreign
    // key, or contents that do not parse. Read permission for others (0644) does no harm.
    const Case cases[] = {
        {"private file", [&] { write(self, "a\nb", 0600); }, "", "a\nb"},
        {"readable by others is fine", [&] { write(self, "a", 0644); }, "", "a"},
        {"writable by the group", [&] { write(self, "a", 0620); }, "", ""},
        {"writable by others", [&] { write(self, "a", 0602); }, "", ""},
        {"symbolic link to a private file",
         [&] {
             write(self, "a", 0600);
             const std::string target = path + ".target";
             // The target stays a correct private file, so only the link can cause the refusal.
             std::rename(path.c_str(), target.c_str());
             symlink(target.c_str(), path.c_str());
         },
         "", ""},
        {"no entry for this program", [&] { write("/Other.app", "a", 0600); }, "", ""},
        {"entry under the real path of the bundle", [&] { write(self, "real", 0600); }, link,
         "real"},
        {"not a property list",
         [&] {
             std::ofstream(path) << "garbage";
             chmod(path.c_str(), 0600);
         },
         "", ""},
        {"missing", [] {}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, including a link through which the next write could
        // reach its target.
        unlink(path.c_str());
        unlink((path + ".target").c_str());
        c.make();
        std::optional<ScopedEnv> seam;
        if (!c.main.empty()) {
            seam.emplace(Platform::Bundle::kMainBundleVariable, c.main.c_str());
        }
        // Shows that a refused or missing file empties the text instead of leaving it alone.
        std::string text = "stale";
        ReadLaunchArguments(&text);
        EXPECT_EQ(text, c.expected);
    }
    unlink(path.c_str());
}

TEST_F(EnvironmentTest, CommandLineAddsHandedOverArgumentsWhenTheLauncherPassesNone) {
    std::string path;
    ASSERT_TRUE(GetHandOffFilePath(SerialNumberOfProcess(getppid()), &path));
    Platform::Plist::Document dictionary = Platform::Plist::Document::NewDictionary();
    // Neither the blank line nor the final newline may turn into an empty argument.
    dictionary.SetString(SelfFolder().c_str(), "first\n\nsecond\n");
    ASSERT_TRUE(Platform::Plist::WriteFile(path.c_str(), dictionary, 0600));

    // Each argument in this file ends with a NUL byte, so getline splits there. Those beginning
    // with "-psn_" are left out because GetCommandLine does not return them either.
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> own;
    for (std::string argument; std::getline(file, argument, '\0');) {
        if (argument.rfind("-psn_", 0) != 0) {
            own.push_back(argument);
        }
    }
    struct Case {
        const char* name;
        bool handOff;
        std::vector<std::string> added;
    };
    const Case cases[] = {
        {"launcher passes arguments", false, {}},
        {"launcher passes none", true, {"first", "second"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // HasOpenApplication and GetCommandLine go by what Initialize read, so the variable is set
        // first. With "1" the handed-over arguments follow the program's own.
        ScopedEnv handOff(Platform::Launch::kHandOffVariable, c.handOff ? "1" : nullptr);
        Initialize();
        EXPECT_EQ(HasOpenApplication(), !c.handOff);
        CommandLine commandLine;
        // Must be gone afterwards: the call replaces earlier entries.
        commandLine.argv.push_back("old");
        ASSERT_TRUE(GetCommandLine(&commandLine));
        std::vector<std::string> expected = own;
        expected.insert(expected.end(), c.added.begin(), c.added.end());
        std::vector<std::string> got(commandLine.argv.begin(), commandLine.argv.end());
        EXPECT_EQ(got, expected);
        // Every pointer lies in the one buffer.
        for (const char* argument : commandLine.argv) {
            EXPECT_GE(argument, commandLine.buffer.data());
            EXPECT_LT(argument, commandLine.buffer.data() + commandLine.buffer.size());
        }
        // The move has to carry the buffer's storage along, or the pointers in argv would no
        // longer lead to the texts.
        CommandLine moved = std::move(commandLine);
        EXPECT_EQ(std::vector<std::string>(moved.argv.begin(), moved.argv.end()), expected);
    }
    // The loop's override has ended, so the state is read again from the fixture's setting.
    Initialize();
    unlink(path.c_str());
    EXPECT_FALSE(GetCommandLine(nullptr));
}

TEST_F(EnvironmentTest, ResolvePathFollowsLinksAndRelativeParts) {
    const std::string target = dir_.File("target");
    mkdir(target.c_str(), 0700);
    const std::string link = dir_.File("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::string resolved;
    // The ".." applies after the link is followed, so it leads from target to the test directory,
    // and "link/." ends in target again. The comparison needs a dir_ path without links of its
    // own.
    ASSERT_TRUE(ResolvePath(link + "/../link/.", &resolved));
    EXPECT_EQ(resolved, target);
    // A failure leaves the earlier result in place.
    EXPECT_FALSE(ResolvePath(dir_.File("missing"), &resolved));
    EXPECT_EQ(resolved, target);
    EXPECT_FALSE(ResolvePath("", &resolved));
}

}  // namespace
}  // namespace Corvalen::Process
