/*
 * Checks how the options of an AppCommandLine travel between argument text, typed fields and a
 * rebuilt argument list. The tests fill a line through ParseArguments, through setters or through
 * both, then compare the getters by way of Values and the written arguments by way of Built.
 * Expected lists rely on the order BuildArguments keeps: options sorted by name first, then
 * unrecognised arguments as they came.
 */
#include "bootstrapper/cmdline/app_command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace Bootstrapper {
namespace {

using Args = std::vector<std::string>;

// BuildArguments appends to its output, so a fresh list is needed to hold this line's arguments
// alone.
Args Built(const CommandLine& line) {
    Args out;
    line.BuildArguments(&out);
    return out;
}

// Every value as one comparable list, in field order.
Args Values(const AppCommandLine& line) {
    // Bools become text so that all fields fit one list of strings and a single comparison covers
    // them.
    auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    return {line.GetGamePath(),
            line.GetGame(),
            line.GetInstallLocale(),
            line.GetInstallRegion(),
            line.GetMajorInstallVersion(),
            flag(line.GetDiskInstall()),
            flag(line.GetEncrypted()),
            flag(line.GetInstall()),
            flag(line.GetTorrentInstall()),
            line.GetSetLanguage(),
            line.GetSetRegion(),
            line.GetTomePath(),
            line.GetDetectedCountry(),
            line.GetDetectedRegion()};
}

// Must keep the order of Values(): positions 5 to 8 are the four bools, hence "false" there and
// empty text elsewhere.
const Args kEmpty = {"", "", "", "", "", "false", "false", "false", "false", "", "", "", "", ""};

TEST(AppCommandLineTest, EveryOptionParsesIntoItsField) {
    struct Case {
        std::string argument;
        size_t field;  // index in Values()
        std::string value;
    };
    const Case cases[] = {
        {"--gamepath=/Games/My Game", 0, "/Games/My Game"},
        {"--game=ostv", 1, "ostv"},
        {"--installlocale=enUS", 2, "enUS"},
        {"--installregion=EU", 3, "EU"},
        {"--majorinstallver=7", 4, "7"},
        {"--diskinstall", 5, "true"},
        {"--encrypted", 6, "true"},
        {"--install", 7, "true"},
        {"--torrentinstall", 8, "true"},
        {"--setlanguage=deDE", 9, "deDE"},
        {"--setregion=KR", 10, "KR"},
        {"--tomepath=/Volumes/Disc/Tome.mpq", 11, "/Volumes/Disc/Tome.mpq"},
        {"--detected-country=CZ", 12, "CZ"},
        {"--detected-region=EU", 13, "EU"},
    };
    // The table holds one row for each of the 14 entries of Values(); a dropped row stops the
    // build.
    static_assert(sizeof(cases) / sizeof(cases[0]) == 14);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        AppCommandLine line;
        line.ParseArguments({c.argument});
        // Starting from kEmpty and changing one slot also proves that no other field was touched:
        // "--game=ostv" may alter slot 1 only.
        Args expected = kEmpty;
        expected[c.field] = c.value;
        EXPECT_EQ(Values(line), expected);
        EXPECT_TRUE(line.GetUnrecognizedArguments().empty());
        // The arguments in the table are already in the form Format writes, so building must
        // return the same text.
        EXPECT_EQ(Built(line), Args{c.argument});
    }
}

TEST(AppCommandLineTest, MalformedAndUnknownArguments) {
    AppCommandLine line;
    // The first two name known options but carry values their types refuse: a bool takes no text
    // and a string needs some. They are dropped, while the other four are kept as unrecognised:
    // three spell no known name exactly, and the last lacks the leading "--".
    line.ParseArguments({"--install=1", "--game=", "--GAME=x", "--detected_region=EU",
                         "--lang=enUS", "Client.ExternalMetadata=x"});
    EXPECT_EQ(Values(line), kEmpty);
    EXPECT_TRUE(line.GetGivenOptions().empty());
    EXPECT_EQ(line.GetUnrecognizedArguments(), (Args{"--GAME=x", "--detected_region=EU",
                                                     "--lang=enUS", "Client.ExternalMetadata=x"}));
}

TEST(AppCommandLineTest, AllOptionsBuildInNameOrder) {
    AppCommandLine line;
    // The setters run in another order than the expected list, which follows the sorted names. A
    // name that is the beginning of another sorts first, so "--game" precedes "--gamepath".
    line.SetGamePath("/Games/My Game");
    line.SetGame("ostv");
    line.SetInstallLocale("enUS");
    line.SetInstallRegion("EU");
    line.SetMajorInstallVersion("7");
    line.SetDiskInstall(true);
    line.SetEncrypted(true);
    line.SetInstall(true);
    line.SetTorrentInstall(true);
    line.SetSetLanguage("enUS");
    line.SetSetRegion("EU");
    line.SetTomePath("/Volumes/Disc");
    line.SetDetectedCountry("CZ");
    line.SetDetectedRegion("EU");
    // Neither argument reaches an option, so both must come after the options, in this order.
    line.ParseArguments({"extra", "--unknown"});
    EXPECT_EQ(
        Built(line),
        (Args{"--detected-country=CZ", "--detected-region=EU", "--diskinstall", "--encrypted",
              "--game=ostv", "--gamepath=/Games/My Game", "--install", "--installlocale=enUS",
              "--installregion=EU", "--majorinstallver=7", "--setlanguage=enUS", "--setregion=EU",
              "--tomepath=/Volumes/Disc", "--torrentinstall", "extra", "--unknown"}));
    // A false bool formats to empty text, which is left out, so 14 options and 2 extra arguments
    // shrink from 16 entries to 15.
    line.SetEncrypted(false);
    Args built = Built(line);
    EXPECT_EQ(std::count(built.begin(), built.end(), "--encrypted"), 0);
    EXPECT_EQ(built.size(), 15u);
}

// The engine's settings for an install from the network with language, region, install
// context and a geo-IP answer.
TEST(AppCommandLineTest, NetworkInstall) {
    AppCommandLine line;
    line.SetInstall(true);
    line.SetGame("ostv");
    line.SetInstallLocale("enUS");
    line.SetInstallRegion("US");
    line.SetTorrentInstall(true);
    line.SetSetLanguage("enUS");
    line.SetSetRegion("US");
    line.SetDetectedRegion("NA");
    line.SetDetectedCountry("US");
    // Only the nine options set above may appear; an untouched one must not show up even as an
    // empty "--gamepath=".
    EXPECT_EQ(Built(line), (Args{"--detected-country=US", "--detected-region=NA", "--game=ostv",
                                 "--install", "--installlocale=enUS", "--installregion=US",
                                 "--setlanguage=enUS", "--setregion=US", "--torrentinstall"}));
}

TEST(AppCommandLineTest, NothingSetGivesOnlyTheSetupProgramsArguments) {
    AppCommandLine line;
    line.ParseArguments({"--Foo", "bar"});
    EXPECT_EQ(Built(line), (Args{"--Foo", "bar"}));
}

TEST(AppCommandLineTest, ParsedArgumentsOverrideTheEnginesValues) {
    AppCommandLine line;
    // After the "X" come a space, a backslash, a space and a tab; the trim has to remove the
    // mixture, not just one kind of character.
    std::string path = "/Games/X \\ \t";
    TrimTrailingPathChars(path);
    line.SetGamePath(path);
    line.SetGame("ostv");
    // Parsing after the setters is what makes the parsed value win, since both write the same
    // field. The option is still written once because given options are keyed by name.
    line.ParseArguments({"--game=other", "--install"});
    EXPECT_EQ(line.GetGame(), "other");
    EXPECT_TRUE(line.GetInstall());
    EXPECT_EQ(Built(line), (Args{"--game=other", "--gamepath=/Games/X", "--install"}));
}

}  // namespace
}  // namespace Bootstrapper
