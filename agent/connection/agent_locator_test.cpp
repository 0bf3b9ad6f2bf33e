/*
 * Checks the agent search, the port file, the scans of the probe reply and the launch argument
 * against the real file system and literal texts. The tests are mostly tables: a loop runs one
 * case after another under SCOPED_TRACE, so a failure names its case. Tests that can reach the
 * shared folder point OSTV_SHARED_DATA_DIR into a temporary folder first, so an agent installed on
 * the machine cannot change the result. Output variables start with a marker value where it
 * matters whether the call wrote to them.
 */
#include "agent/connection/agent_locator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/file_contents.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace Agent {
namespace {

using ostv::testing::MakeFolders;
using ostv::testing::ScopedEnv;
using ostv::testing::TempFolder;
using ostv::testing::WriteFileMakingFolders;

// Each case lays out a tree under a fresh folder T (with the shared user data folder at T/shared)
// and searches from a program path; "@" in the texts stands for T.
struct LayoutCase {
    const char* name;
    std::vector<std::string> folders;                        // made
    std::vector<std::pair<std::string, std::string>> files;  // path, text
    std::string program;                                     // the program path searched from
    bool found;
    std::string expected;  // the path left behind (found or tested last)
};

// Also applied to the texts of the files, since an override file has to name an absolute folder
// that is not known until the case runs.
std::string Expand(const std::string& text, const std::string& root) {
    std::string out;
    for (char c : text) {
        if (c == '@') {
            out += root;
        } else {
            out += c;
        }
    }
    return out;
}

// Covers the order of the three places and the way the base folder is derived. Cases that expect
// an early place to win often leave the later ones empty, while those about a fallback fill the
// later place and leave the earlier one missing or unusable.
TEST(FindAgentAppTest, SearchesTheOverrideTheProgramFolderAndTheSharedFolderInOrder) {
    // In the cases with "@/Setup.app/Contents/MacOS/setup" the last dot is the one in "Setup.app",
    // so the override file is "@/Setup.DEBUG". The programs named "@/bin/setup" have no dot of
    // their own, so these cases count on a temporary folder whose path has none either.
    const std::vector<LayoutCase> cases = {
        {"beside the program file",
         {"@/Setup.app/Contents/MacOS/Apps/Ostravel/Agent/Agent.app"},
         {{"@/Setup.app/Contents/MacOS/setup", "x"}},
         "@/Setup.app/Contents/MacOS/setup",
         true,
         "@/Setup.app/Contents/MacOS/Apps/Ostravel/Agent/Agent.app"},
        {"a bundle path searches inside itself",
         {"@/Setup.app/Apps/Ostravel/Agent/Agent.app"},
         {},
         "@/Setup.app",
         true,
         "@/Setup.app/Apps/Ostravel/Agent/Agent.app"},
        {"a program under Apps/Ostravel is cut there",
         {"@/Apps/Ostravel/Agent/Agent.app"},
         {{"@/Apps/Ostravel/Setup.app/Contents/MacOS/setup", "x"}},
         "@/Apps/Ostravel/Setup.app/Contents/MacOS/setup",
         true,
         "@/Apps/Ostravel/Agent/Agent.app"},
        {"the cut ignores letter case",
         {"@/Apps/Ostravel/Agent/Agent.app"},
         {{"@/apps/OSTRAVEL/bin/setup", "x"}},
         "@/apps/OSTRAVEL/bin/setup",
         true,
         "@/Apps/Ostravel/Agent/Agent.app"},
        {"the shared user data folder comes next",
         {"@/shared/Ostravel/Agent/Agent.app", "@/bin"},
         {{"@/bin/setup", "x"}},
         "@/bin/setup",
         true,
         "@/shared/Ostravel/Agent/Agent.app"},
        {"nothing anywhere leaves the path tested last",
         {"@/bin"},
         {{"@/bin/setup", "x"}},
         "@/bin/setup",
         false,
         "@/shared/Ostravel/Agent/Agent.app"},
        {"a file named Agent.app is no bundle",
         {"@/bin/Apps/Ostravel/Agent"},
         {{"@/bin/setup", "x"}, {"@/bin/Apps/Ostravel/Agent/Agent.app", "not a folder"}},
         "@/bin/setup",
         false,
         "@/shared/Ostravel/Agent/Agent.app"},
        {"agentdir= in the override file wins",
         {"@/debug/Agent.app", "@/Setup.app/Contents/MacOS/Apps/Ostravel/Agent/Agent.app"},
         {{"@/Setup.app/Contents/MacOS/setup", "x"}, {"@/Setup.DEBUG", "agentdir=@/debug\n"}},
         "@/Setup.app/Contents/MacOS/setup",
         true,
         "@/debug/Agent.app"},
        {"agentdir= ends at a CR",
         {"@/debug/Agent.app"},
         {{"@/Setup.app/Contents/MacOS/setup", "x"},
          {"@/Setup.DEBUG", "x=1\nagentdir=@/debug\r\n"}},
         "@/Setup.app/Contents/MacOS/setup",
         true,
         "@/debug/Agent.app"},
        {"ostvdir= adds the Agent folder",
         {"@/tree/Agent/Agent.app"},
         {{"@/Setup.app/Contents/MacOS/setup", "x"}, {"@/Setup.DEBUG", "ostvdir=@/tree"}},
         "@/Setup.app/Contents/MacOS/setup",
         true,
         "@/tree/Agent/Agent.app"},
        {"with both keys agentdir= alone counts",
         {"@/tree/Agent/Agent.app", "@/Setup.app/Contents/MacOS/Apps/Ostravel/Agent/Agent.app"},
         {{"@/Setup.app/Contents/MacOS/setup", "x"},
          {"@/Setup.DEBUG", "ostvdir=@/tree\nagentdir=@/empty\n"}},
         "@/Setup.app/Contents/MacOS/setup",
         true,
         "@/Setup.app/Contents/MacOS/Apps/Ostravel/Agent/Agent.app"},
        {"an override folder without Agent.app falls back to the default places",
         {"@/empty", "@/shared/Ostravel/Agent/Agent.app"},
         {{"@/Setup.app/Contents/MacOS/setup", "x"}, {"@/Setup.DEBUG", "agentdir=@/empty"}},
         "@/Setup.app/Contents/MacOS/setup",
         true,
         "@/shared/Ostravel/Agent/Agent.app"},
        {"a program path without a dot reads no override file",
         {"@/debug/Agent.app", "@/shared/Ostravel/Agent/Agent.app"},
         {{"@/bin/setup", "x"}, {"@/bin/setup.DEBUG", "agentdir=@/debug"}},
         "@/bin/setup",
         true,
         "@/shared/Ostravel/Agent/Agent.app"},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case: a bundle or override file left by an earlier case would
        // otherwise be found by a later one.
        TempFolder root;
        ASSERT_FALSE(root.path().empty());
        const std::string t = root.path();
        // Must be in place before the search. It is set even when no shared folder is made, so
        // that the last candidate is a known path that can be compared.
        ScopedEnv shared("OSTV_SHARED_DATA_DIR", (t + "/shared").c_str());
        // Folders come before files, but the order is free: WriteFileMakingFolders makes the
        // parents a file needs.
        for (const std::string& folder : c.folders)
            MakeFolders(Expand(folder, t));
        for (const auto& [path, text] : c.files)
            WriteFileMakingFolders(Expand(path, t), Expand(text, t));

        // No expected path equals this marker, so a search that failed to write its result would
        // show in the second check.
        std::string path = "untouched";
        EXPECT_EQ(FindAgentApp(Expand(c.program, t), &path), c.found);
        EXPECT_EQ(path, Expand(c.expected, t));
    }
}

// Tells the two kinds of miss apart: without a dot no override file can be named and the caller's
// string stays, while a missing or oversized file empties it.
TEST(ReadAgentDebugOverrideTest, LeavesTheBufferAloneOnlyWithoutADot) {
    TempFolder root;
    std::string path = "kept";
    // Holds only while the temporary folder's path has no dot, because the last dot is looked for
    // in the whole path and not just in the file name.
    EXPECT_FALSE(ReadAgentDebugOverride(root.File("bin/setup"), &path));
    EXPECT_EQ(path, "kept");
    EXPECT_FALSE(ReadAgentDebugOverride(root.File("Setup.app"), &path));  // no Setup.DEBUG
    EXPECT_EQ(path, "");

    // A file too large to be an override is none.
    WriteFileMakingFolders(root.File("Big.DEBUG"), "agentdir=" + root.path() + "\n" +
                                                       std::string(kMaxOverrideFileBytes, ' '));
    // With the bundle in place the override would succeed if its file were accepted, so the size
    // is the one reason left for the failure. The first line plus kMaxOverrideFileBytes spaces is
    // longer than the limit.
    MakeFolders(root.File("Agent.app"));
    path = "kept";
    EXPECT_FALSE(ReadAgentDebugOverride(root.File("Big.app"), &path));
    EXPECT_EQ(path, "");
}

// Separates the two fallbacks: no file or an empty one gives the default 1120, while a text that
// holds no valid port gives 0. The large file shows that reading stops at the limit without losing
// the number at its start.
TEST(ReadAgentPortTest, ReadsTheLeadingNumberOfAgentDatAndBoundsIt) {
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no port file
        int32_t port;
    };
    // The bounds are tried on both sides: 65535 passes and 65536 gives 0. The 20-digit number
    // would overflow even 64 bits if the parser did not clamp while it reads.
    const std::vector<Case> cases = {
        {"no port file", std::nullopt, 1120},
        {"an empty port file", std::string(), 1120},
        {"a number and a line feed", std::string("1119\n"), 1119},
        {"white space and a plus sign", std::string(" \t+8080 trailing"), 8080},
        {"garbage", std::string("abc"), 0},
        {"zero", std::string("0"), 0},
        {"the highest port", std::string("65535"), 65535},
        {"above the highest port", std::string("65536"), 0},
        {"a negative number", std::string("-5"), 0},
        {"a number beyond 32 bits", std::string("99999999999999999999"), 0},
        {"a large file with the number first",
         std::string("2345\n") + std::string(3 * kMaxPortFileBytes, 'x'), 2345},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root;
        ScopedEnv shared("OSTV_SHARED_DATA_DIR", root.File("shared").c_str());
        // The program has to exist as a regular file; otherwise its own path would be the base and
        // the search would look below "bin/setup/Apps" instead of "bin/Apps".
        WriteFileMakingFolders(root.File("bin/setup"), "x");
        // Without the bundle the port file would not be opened, and each case would give the
        // default.
        MakeFolders(root.File("bin/Apps/Ostravel/Agent/Agent.app"));
        // Writing nothing for nullopt and an empty file for an empty string keeps the first two
        // cases distinct, though both give 1120.
        if (c.text)
            WriteFileMakingFolders(root.File("bin/Apps/Ostravel/Agent/Agent.dat"), *c.text);
        EXPECT_EQ(ReadAgentPort(root.File("bin/setup")), c.port);
    }
}

// A port file alone is not enough: the search fails before "Agent.dat" is opened, so its 2000 must
// not come back.
TEST(ReadAgentPortTest, WithoutABundleThePortIsTheDefault) {
    TempFolder root;
    ScopedEnv shared("OSTV_SHARED_DATA_DIR", root.File("shared").c_str());
    WriteFileMakingFolders(root.File("bin/setup"), "x");
    // This makes the folder "Agent" but no "Agent.app" in it, so both the program's folder and the
    // shared folder miss.
    WriteFileMakingFolders(root.File("bin/Apps/Ostravel/Agent/Agent.dat"), "2000");
    EXPECT_EQ(ReadAgentPort(root.File("bin/setup")), kDefaultAgentPort);
}

// Pins down the fixed skip of two characters and the handling of quotes, including what comes out
// when the reply is spaced differently.
TEST(FindJsonStringValueTest, ScansTheTextAsTheAgentWritesIt) {
    struct Case {
        const char* name;
        std::string body;
        const char* key;
        bool found;
        std::string value;
    };
    // In the case without the space, the skip takes the colon and the value's opening quote. The
    // search then starts at "1.2.3", takes the closing quote as the opening one and returns the ",
    // " that stands before the next key.
    const std::vector<Case> cases = {
        {"colon and space", R"({"version": "1.2.3"})", "version", true, "1.2.3"},
        {"anywhere in the text", R"(xx "a": "1", "version": "2.0" yy)", "version", true, "2.0"},
        {"escapes stay undecoded", R"({"user_id": "a\"b\\n"})", "user_id", true, R"(a\"b\\n)"},
        {"empty value", R"({"session": ""})", "session", true, ""},
        {"without the space the value search starts inside the value",
         R"({"version":"1.2.3", "pid": 1})", "version", true, ", "},
        {"missing key", R"({"versions": "1"})", "version", false, ""},
        {"missing opening quote", R"({"version": 12})", "version", false, ""},
        {"missing closing quote", R"({"version": "1.2)", "version", false, ""},
        {"key at the very end", R"("version")", "version", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string value = "unchanged";
        EXPECT_EQ(FindJsonStringValue(c.body, c.key, &value), c.found);
        // The value is compared on success only; what it holds after a miss is not tested here.
        if (c.found) {
            EXPECT_EQ(value, c.value);
        }
    }
}

// Covers what counts as a number: a lone minus succeeds with 0, while a dot ends the skipping
// without being read and so fails with 0.
TEST(FindJsonPidTest, ReadsAnOptionalMinusAndTheDigits) {
    struct Case {
        const char* name;
        std::string body;
        bool found;
        int32_t pid;
    };
    const std::vector<Case> cases = {
        {"a number", R"({"pid": 4711})", true, 4711},
        {"a quoted number", R"({"pid": "42"})", true, 42},
        {"negative", R"({"pid": -7})", true, -7},
        {"a lone minus", R"({"pid": -x})", true, 0},
        {"a dot stops the scan", R"({"pid": .5})", false, 0},
        {"no number at all", R"({"pid": null})", false, 0},
        {"saturated", R"({"pid": 123456789012})", true, INT32_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker that no case expects, so a pid of 0 in the failing cases proves that the scan
        // wrote it.
        int32_t pid = -99;
        EXPECT_EQ(FindJsonPid(c.body, &pid), c.found);
        EXPECT_EQ(pid, c.pid);
    }
    int32_t pid = -99;
    EXPECT_FALSE(FindJsonPid(R"({"version": "1"})", &pid));
    EXPECT_EQ(pid, -99);  // without the key the field keeps its value
}

// Uses plain numbers instead of the constants, so that a changed constant shows up as a failure.
// "betas" and the empty name show that the whole name has to match and that the rest falls to 2.
TEST(BranchTest, MapsNamesAndAddsTheirLaunchLines) {
    const std::vector<std::pair<const char*, int32_t>> names = {
        {"beta", 3},    {"BETA", 3},   {"ptr", 4}, {"Ptr", 4},  {"default", 1},
        {"DeFault", 1}, {"retail", 2}, {"", 2},    {"betas", 2}};
    for (const auto& [name, branch] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(BranchFromName(name), branch);
    }
    EXPECT_STREQ(BranchArgument(0), "\n--switcherretail");
    EXPECT_STREQ(BranchArgument(1), "");
    EXPECT_STREQ(BranchArgument(2), "\n--switcherretail");
    EXPECT_STREQ(BranchArgument(3), "\n--switcherbeta");
    EXPECT_STREQ(BranchArgument(4), "\n--switcherptr");

    // With no session and the default branch both optional parts drop out, and no stray line feed
    // may remain.
    EXPECT_EQ(BuildLaunchArgument("enUS", "", kBranchDefault), "--locale=enUS");
    EXPECT_EQ(BuildLaunchArgument("deDE", "abc", kBranchBeta),
              "--locale=deDE\n--session=abc\n--switcherbeta");
    // A locale with spaces or quotes stays inside the one argument.
    EXPECT_EQ(BuildLaunchArgument("x'; rm -rf /", "", kBranchRetail),
              "--locale=x'; rm -rf /\n--switcherretail");
}

}  // namespace
}  // namespace Agent
