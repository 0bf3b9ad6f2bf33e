/*
 * Checks the setup program's options from process arguments through parsing to the arguments built
 * again, comparing the whole options record so that a value in a wrong field is noticed. Tables
 * cover each option alone and then mixtures of good, unknown and unusable arguments. Later tests
 * follow a restart: copy a command line, set options on the copy, join the result into one
 * argument, and parse that into a new object. The last ones look at arguments handed on to the
 * application, the global instance and the real arguments of the running process.
 */
#include "bootstrapper/cmdline/installer_command_line.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bootstrapper/cmdline/app_command_line.h"
#include "testing/file_contents.h"

namespace Bootstrapper {
namespace {

using Args = std::vector<std::string>;

// Takes the base class, so it serves the application's command line as well as the setup
// program's.
Args Built(const CommandLine& line) {
    Args out;
    line.BuildArguments(&out);
    return out;
}

Args GivenNames(const CommandLine& line) {
    Args out;
    for (const auto& entry : line.GetGivenOptions())
        out.push_back(entry.first);
    return out;
}

// The program path and arguments as the process would get them, collected and parsed.
void ParseProcess(InstallerCommandLine& line, const Args& arguments) {
    // Collecting drops this first entry, so its spaces do not matter. It must be present, or the
    // first real argument would be lost in its place.
    Args process = {"/Applications/Ostravel Setup.app/Contents/MacOS/Ostravel Setup"};
    process.insert(process.end(), arguments.begin(), arguments.end());
    Args collected;
    CommandLine::CollectArguments(process, &collected);
    line.ParseArguments(collected);
}

TEST(InstallerCommandLineTest, DefaultsAndTheOptionTable) {
    InstallerCommandLine line;
    InstallerOptions expected;
    // The two defaults that are not zero are written out here, so a changed initialiser in the
    // record fails the comparison below instead of changing both sides alike.
    expected.transport = 2;
    expected.launch = 1;
    EXPECT_EQ(line.GetOptions(), expected);
    EXPECT_EQ(line.GetOptions().commandVersion, 0);
    EXPECT_TRUE(line.GetOptions().language.empty());
    EXPECT_FALSE(line.GetOptions().elevated);

    Args names;
    for (const auto& entry : line.GetKnownOptions())
        names.push_back(entry.first);
    // The names come back sorted, not in the order the constructor registers them.
    EXPECT_EQ(names, (Args{"agentdir",    "agenterror",    "clientdir",   "cmdver",  "crashdelay",
                           "elevated",    "error",         "forceupdate", "game",    "gamepath",
                           "lang",        "latestversion", "launch",      "locale",  "mediadir",
                           "metadata",    "mfilurl",       "mode",        "ostvdir", "patchurl",
                           "processpath", "region",        "selectlang",  "session", "setupdir",
                           "tomepath",    "transport"}));
    EXPECT_TRUE(line.GetGivenOptions().empty());
    EXPECT_TRUE(Built(line).empty());

    // A process with only its program path must leave the values and the unrecognised list as they
    // were.
    ParseProcess(line, {});
    EXPECT_EQ(line.GetOptions(), expected);
    EXPECT_TRUE(line.GetUnrecognizedArguments().empty());
}

// Each option alone: its field takes the value, nothing else changes, and the option is given.
TEST(InstallerCommandLineTest, EveryOptionParsesIntoItsField) {
    // `change` is applied to a default record, and the result is compared as a whole. An argument
    // that also touched a second field would therefore fail.
    struct Case {
        std::string argument;
        std::function<void(InstallerOptions&)> change;
    };
    const Case cases[] = {
        {"--agentdir=/Shared/Agent", [](InstallerOptions& o) { o.agentDir = "/Shared/Agent"; }},
        {"--agenterror=1003", [](InstallerOptions& o) { o.agentErrorCode = 1003; }},
        {"--ostvdir=/Shared/Ostravel",
         [](InstallerOptions& o) { o.ostravelDir = "/Shared/Ostravel"; }},
        {"--clientdir=/Apps/Ostravel.app",
         [](InstallerOptions& o) { o.clientDir = "/Apps/Ostravel.app"; }},
        {"--crashdelay=250", [](InstallerOptions& o) { o.crashDelay = 250; }},
        {"--error=-5", [](InstallerOptions& o) { o.errorCode = -5; }},
        {"--forceupdate", [](InstallerOptions& o) { o.forceUpdate = true; }},
        {"--game=ostv", [](InstallerOptions& o) { o.game = "ostv"; }},
        {"--gamepath=/Games/My Game", [](InstallerOptions& o) { o.gamePath = "/Games/My Game"; }},
        {"--lang=enUS", [](InstallerOptions& o) { o.language = "enUS"; }},
        {"--patchurl=http://127.0.0.1:9/patch",
         [](InstallerOptions& o) { o.patchUrl = "http://127.0.0.1:9/patch"; }},
        {"--setupdir=/Setup", [](InstallerOptions& o) { o.setupDir = "/Setup"; }},
        {"--selectlang", [](InstallerOptions& o) { o.selectLanguage = true; }},
        {"--transport=+3", [](InstallerOptions& o) { o.transport = 3; }},
        {"--launch=0", [](InstallerOptions& o) { o.launch = 0; }},
        {"--cmdver=1", [](InstallerOptions& o) { o.commandVersion = 1; }},
        {"--elevated", [](InstallerOptions& o) { o.elevated = true; }},
        {"--latestversion=2147483647", [](InstallerOptions& o) { o.latestVersion = 2147483647; }},
        {"--locale=deDE", [](InstallerOptions& o) { o.language = "deDE"; }},
        {"--mediadir=/Volumes/Ostravel",
         [](InstallerOptions& o) { o.mediaDir = "/Volumes/Ostravel"; }},
        {"--metadata=k=v;x=y", [](InstallerOptions& o) { o.metadata = "k=v;x=y"; }},
        {"--mfilurl=http://127.0.0.1:9/a.mfil",
         [](InstallerOptions& o) { o.mfilUrl = "http://127.0.0.1:9/a.mfil"; }},
        {"--mode=launcher", [](InstallerOptions& o) { o.mode = "launcher"; }},
        {"--processpath=/Apps/Ostravel.app",
         [](InstallerOptions& o) { o.processPath = "/Apps/Ostravel.app"; }},
        {"--region=EU", [](InstallerOptions& o) { o.region = "EU"; }},
        {"--session=0123abcd", [](InstallerOptions& o) { o.session = "0123abcd"; }},
        {"--tomepath=/Volumes/Ostravel/Installer Tome.mpq",
         [](InstallerOptions& o) { o.tomePath = "/Volumes/Ostravel/Installer Tome.mpq"; }},
    };
    // Ties the table to the number of registered options: adding a case without changing this
    // number does not compile.
    static_assert(sizeof(cases) / sizeof(cases[0]) == 27);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        // A new object for each case keeps values and given marks from carrying over to the next.
        InstallerCommandLine line;
        ParseProcess(line, {c.argument});
        InstallerOptions expected;
        c.change(expected);
        EXPECT_EQ(line.GetOptions(), expected);
        EXPECT_EQ(line.GetGivenOptions().size(), 1u);
        // The text is built from the stored value, not from the original argument, so "+3" becomes
        // the integer 3 and loses its sign. It is the one case whose output differs.
        EXPECT_TRUE(line.GetUnrecognizedArguments().empty());
        // Written again exactly as given.
        EXPECT_EQ(Built(line), Args{c.argument == "--transport=+3" ? "--transport=3" : c.argument});
    }
}

TEST(InstallerCommandLineTest, CommandLinesParseIntoOptions) {
    struct Case {
        const char* name;
        Args arguments;
        std::function<void(InstallerOptions&)> change;
        Args unrecognized;
        Args given;
    };
    // Each argument ends in one of three ways: applied and listed as given, kept as unrecognised,
    // or dropped because a known name has an unusable value. Dropped ones appear in neither list:
    // "12abc" is not a number as a whole, "--elevated=true" gives a flag a value, and the quoted
    // empty session trims to nothing.
    const Case cases[] = {
        {"quoted value with spaces around it",
         {"--lang= \"enUS\" "},
         [](InstallerOptions& o) { o.language = "enUS"; },
         {},
         {"lang"}},
        {"later of lang and locale wins",
         {"--lang=enUS", "--locale=frFR"},
         [](InstallerOptions& o) { o.language = "frFR"; },
         {},
         {"lang", "locale"}},
        {"later of locale and lang wins",
         {"--locale=frFR", "--lang=enUS"},
         [](InstallerOptions& o) { o.language = "enUS"; },
         {},
         {"lang", "locale"}},
        {"upper-case names match but are not found",
         {"--LANG=enUS", "--Elevated", "--mode=setup"},
         [](InstallerOptions& o) { o.mode = "setup"; },
         {"--LANG=enUS", "--Elevated"},
         {"mode"}},
        {"unknown options are kept",
         {"--setregion=EU", "--gtest_color=no"},
         [](InstallerOptions&) {},
         {"--setregion=EU", "--gtest_color=no"},
         {}},
        {"malformed options are kept",
         {"-lang=enUS", "--lang enUS", "--l4ng=x", "--=x", "---", "--lang:enUS"},
         [](InstallerOptions&) {},
         {"-lang=enUS", "--lang enUS", "--l4ng=x", "--=x", "---", "--lang:enUS"},
         {}},
        {"values that do not fit are dropped",
         {"--lang=", "--selectlang=1", "--transport=abc", "--launch=12abc",
          "--cmdver=", "--error=2147483648", "--elevated=true", "--session=\"\""},
         [](InstallerOptions&) {},
         {},
         {}},
        {"integer limits",
         {"--error=-2147483648", "--agenterror=+7"},
         [](InstallerOptions& o) {
             // -2147483648 is the lowest int32_t and must still be accepted, while 2147483648 in
             // the case above is one too many. A leading "+" is allowed.
             o.errorCode = INT32_MIN;
             o.agentErrorCode = 7;
         },
         {},
         {"agenterror", "error"}},
        {"non-option arguments kept in order",
         {"game.exe", "--mode=setup", " -psn ", "x y"},
         [](InstallerOptions& o) { o.mode = "setup"; },
         {"game.exe", "-psn", "x y"},
         {"mode"}},
        {"elevated single argument is split",
         {"--elevated --lang=enUS --session=\"abc\"  --gamepath=/Games/X "},
         [](InstallerOptions& o) {
             // The one argument starts with "--elevated --", so it is cut before each "--" and
             // every piece is trimmed. The quotes around abc, the double space and the space at
             // the end all disappear.
             o.elevated = true;
             o.language = "enUS";
             o.session = "abc";
             o.gamePath = "/Games/X";
         },
         {},
         {"elevated", "gamepath", "lang", "session"}},
        {"the same options as separate arguments are not split",
         {"--elevated", "--lang=enUS --session=abc"},
         [](InstallerOptions& o) {
             o.elevated = true;
             // Two process arguments are never split, so everything after the first "=" is the
             // value, including the text that looks like another option.
             o.language = "enUS --session=abc";
         },
         {},
         {"elevated", "lang"}},
        {"single argument without the prefix is one argument",
         {"--lang=enUS --session=abc"},
         [](InstallerOptions& o) { o.language = "enUS --session=abc"; },
         {},
         {"lang"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallerCommandLine line;
        ParseProcess(line, c.arguments);
        InstallerOptions expected;
        c.change(expected);
        EXPECT_EQ(line.GetOptions(), expected);
        // Checked apart from the given names, because a dropped argument must be missing from both
        // lists while an unknown one must be in this list.
        EXPECT_EQ(line.GetUnrecognizedArguments(), c.unrecognized);
        EXPECT_EQ(GivenNames(line), c.given);
    }
}

TEST(InstallerCommandLineTest, BuildArgumentsInNameOrderThenUnrecognised) {
    InstallerCommandLine line;
    // "--launch=1" equals the default and is still written, because building goes by whether an
    // option was given, not by whether its value changed.
    ParseProcess(line, {"setup.log", "--tomepath=/T", "--transport=0", "--session=s",
                        "--agentdir=/A", "--cmdver=-1", "--locale=enUS", "--lang=deDE",
                        "--forceupdate", "--Z=1", "--launch=1", "--selectlang"});
    // lang and locale share one value, so both write the later one.
    EXPECT_EQ(Built(line), (Args{"--agentdir=/A", "--cmdver=-1", "--forceupdate", "--lang=deDE",
                                 "--launch=1", "--locale=deDE", "--selectlang", "--session=s",
                                 "--tomepath=/T", "--transport=0", "setup.log", "--Z=1"}));

    // The setters are called in the reverse of name order, yet the output is sorted by name.
    InstallerCommandLine set;
    set.SetSession("abc");
    set.SetElevated(true);
    EXPECT_EQ(Built(set), (Args{"--elevated", "--session=abc"}));
    // The option stays marked as given, but a false flag has no written form, so it disappears
    // from the output.
    set.SetElevated(false);
    EXPECT_EQ(Built(set), (Args{"--session=abc"}));
}

TEST(InstallerCommandLineTest, SettersWriteTheTwelveSettableOptions) {
    InstallerCommandLine line;
    line.SetCommandVersion(1);
    line.SetElevated(true);
    line.SetLocale("enUS");
    line.SetRegion("EU");
    line.SetMediaDir("/Volumes/Disc");
    line.SetMetadata("m");
    line.SetMfilUrl("http://127.0.0.1:9/x.mfil");
    line.SetMode("setup");
    line.SetProcessPath("/Apps/Ostravel.app");
    line.SetSession("s");
    line.SetTomePath("/T.mpq");
    line.SetLatestVersion(42);
    const InstallerOptions& o = line.GetOptions();
    EXPECT_EQ(o.commandVersion, 1);
    EXPECT_TRUE(o.elevated);
    EXPECT_EQ(o.language, "enUS");
    EXPECT_EQ(o.latestVersion, 42);
    // SetLocale marks only "locale", so no "--lang" appears although both names share the value.
    // Options that were never set are missing too, among them transport, whose default is not
    // zero.
    EXPECT_EQ(Built(line), (Args{"--cmdver=1", "--elevated", "--latestversion=42", "--locale=enUS",
                                 "--mediadir=/Volumes/Disc", "--metadata=m",
                                 "--mfilurl=http://127.0.0.1:9/x.mfil", "--mode=setup",
                                 "--processpath=/Apps/Ostravel.app", "--region=EU", "--session=s",
                                 "--tomepath=/T.mpq"}));
}

TEST(InstallerCommandLineTest, CopyIsBoundToItsOwnFields) {
    InstallerCommandLine source;
    // Mixes options that have no setter with arguments the setup program does not know, because
    // the copy has to carry over both kinds.
    ParseProcess(source, {"--lang=enUS", "--transport=1", "--gamepath=/G", "extra", "--X"});
    InstallerCommandLine copy(source);
    EXPECT_EQ(copy.GetOptions(), source.GetOptions());
    EXPECT_EQ(Built(copy), Built(source));
    EXPECT_EQ(copy.GetUnrecognizedArguments(), source.GetUnrecognizedArguments());

    copy.SetElevated(true);
    // "lang" was inherited as given and "locale" is now marked as well, so both are written below,
    // each with the new shared value.
    copy.SetLocale("frFR");
    // Parsing adds to what the object already holds: transport is replaced, while the other
    // options and the unrecognised arguments stay.
    copy.ParseArguments({"--transport=3"});
    EXPECT_EQ(Built(copy), (Args{"--elevated", "--gamepath=/G", "--lang=frFR", "--locale=frFR",
                                 "--transport=3", "extra", "--X"}));
    // The source is untouched: its formatters still point at its own fields.
    EXPECT_FALSE(source.GetOptions().elevated);
    // If the copy had kept the source's formatters, parsing "--transport=3" into it would have
    // changed the source's field, and the transport check after this one would fail.
    EXPECT_EQ(source.GetOptions().language, "enUS");
    EXPECT_EQ(source.GetOptions().transport, 1);
    EXPECT_EQ(Built(source),
              (Args{"--gamepath=/G", "--lang=enUS", "--transport=1", "extra", "--X"}));
}

// The elevated restart: copy, set options, build, hand over as one argument, split, parse.
// Values holding "--" come back unchanged; without them the single argument has its old form.
TEST(InstallerCommandLineTest, ElevatedRestartRoundTripKeepsValuesWithDashes) {
    InstallerCommandLine source;
    ParseProcess(source, {"--lang=enUS", "--gamepath=/Games/My--Game", "--transport=3",
                          "extra--arg", "--Foo=bar", "plain"});
    // Makes sure that the dashes came through the first parse, where the arguments are separate.
    // Otherwise the round trip below would compare values that were already cut.
    ASSERT_EQ(source.GetOptions().gamePath, "/Games/My--Game");

    InstallerCommandLine copy(source);
    copy.SetCommandVersion(1);
    copy.SetTomePath("/tmp/a--b");
    // Holds a space followed by dashes, which in the plain form looks just like the start of the
    // next option.
    copy.SetMetadata("x --y");
    // A value made only of dashes: the written argument "--mediadir=--" would otherwise lose its
    // end as a piece too short to keep.
    copy.SetMediaDir("--");
    copy.SetMode("setup");
    copy.SetProcessPath("/Apps/Ostravel Setup.app");
    copy.SetSession("abc");
    copy.SetElevated(true);
    Args arguments = Built(copy);

    std::string single = BuildElevatedArgument(arguments);
    ASSERT_EQ(single.rfind(std::string(kElevatedArgumentPrefix), 0), 0u);

    InstallerCommandLine restarted;
    ParseProcess(restarted, {single});
    // Compared with the copy, not with the source, since the setters changed the copy before it
    // was written.
    EXPECT_EQ(restarted.GetOptions(), copy.GetOptions());
    EXPECT_EQ(restarted.GetOptions().tomePath, "/tmp/a--b");
    EXPECT_EQ(restarted.GetOptions().metadata, "x --y");
    EXPECT_EQ(restarted.GetOptions().mediaDir, "--");
    EXPECT_EQ(restarted.GetOptions().gamePath, "/Games/My--Game");
    // "extra--arg" has no leading dashes and holds a pair inside. It must come back as one
    // argument and in its old place before the others.
    EXPECT_EQ(restarted.GetUnrecognizedArguments(), (Args{"extra--arg", "--Foo=bar", "plain"}));
    // Building sorts by name, so "--elevated" returns to its place after "--cmdver" although the
    // single argument had it in front.
    EXPECT_EQ(Built(restarted), arguments);

    // The plain form, as the split reads it, would have cut the values.
    Args cut;
    // The cut falls at every "--", so tomepath would end as "/tmp/a" and the rest would become
    // "--b", which at three characters is just long enough to be kept as an argument of its own.
    SplitElevatedArgument("--elevated --tomepath=/tmp/a--b --metadata=x --y", &cut);
    EXPECT_EQ(cut, (Args{"--elevated", "--tomepath=/tmp/a", "--b", "--metadata=x", "--y"}));
}

TEST(InstallerCommandLineTest, ElevatedRestartWithoutDashesKeepsTheOldForm) {
    InstallerCommandLine copy;
    ParseProcess(copy, {"--lang=enUS", "--gamepath=/Games/My Game", "--selectlang"});
    copy.SetCommandVersion(1);
    copy.SetMode("setup");
    // A single dash, "=" and ";" do not disturb the split, so this value is written without an
    // escape.
    copy.SetMetadata("a=b;c-d");
    copy.SetElevated(true);
    Args arguments = Built(copy);
    ASSERT_EQ(arguments,
              (Args{"--cmdver=1", "--elevated", "--gamepath=/Games/My Game", "--lang=enUS",
                    "--metadata=a=b;c-d", "--mode=setup", "--selectlang"}));
    const std::string single = BuildElevatedArgument(arguments);
    // The exact text matters here, not just the round trip: "--elevated" moves to the front, the
    // others keep their order with one space between them, and the space in the game path stays as
    // it is.
    EXPECT_EQ(single,
              "--elevated --cmdver=1 --gamepath=/Games/My Game --lang=enUS "
              "--metadata=a=b;c-d --mode=setup --selectlang");

    InstallerCommandLine restarted;
    ParseProcess(restarted, {single});
    EXPECT_EQ(restarted.GetOptions(), copy.GetOptions());
    EXPECT_EQ(Built(restarted), arguments);
}

TEST(InstallerCommandLineTest, UnknownSetupArgumentsReachTheApplication) {
    InstallerCommandLine setup;
    // "--Launch=0" differs from the known name only in case. It is therefore not applied, launch
    // keeps its default of 1, and the argument is handed on like any unknown one.
    ParseProcess(setup, {"--gamepath=/Games/X", "--setregion=KR", "--Launch=0", "free text"});
    EXPECT_EQ(setup.GetOptions().gamePath, "/Games/X");
    EXPECT_EQ(setup.GetOptions().launch, 1);
    EXPECT_EQ(Built(setup),
              (Args{"--gamepath=/Games/X", "--setregion=KR", "--Launch=0", "free text"}));

    AppCommandLine app;
    // Set beforehand to show that an argument handed over by the setup program replaces a value
    // the application's command line already has.
    app.SetSetRegion("EU");
    app.ParseArguments(setup.GetUnrecognizedArguments());
    EXPECT_EQ(app.GetSetRegion(), "KR");
    // The setup program recognised "--gamepath", so it is not in the handed-over list and the
    // application's own value stays empty.
    EXPECT_EQ(app.GetGamePath(), "");
    EXPECT_EQ(Built(app), (Args{"--setregion=KR", "--Launch=0", "free text"}));
}

TEST(InstallerCommandLineTest, GlobalCommandLine) {
    // Nothing in this test program parses the global, so it holds the defaults.
    EXPECT_EQ(GetInstallerOptions(), InstallerOptions{});
    // Compares addresses, not values: both functions must reach the same object rather than equal
    // copies.
    EXPECT_EQ(&GetInstallerOptions(), &GetInstallerCommandLine().GetOptions());
    EXPECT_EQ(GetInstallerCommandLine().GetKnownOptions().size(), 27u);
}

TEST(InstallerCommandLineTest, ParseReadsTheProcessArguments) {
    // On Linux this file holds the arguments of the running process, each one ended by a NUL,
    // which gives a second source to compare Parse with.
    const std::string raw = ostv::testing::ReadFile("/proc/self/cmdline");
    ASSERT_FALSE(raw.empty());
    Args process;
    // The condition is `<`, so the closing NUL does not add an empty last argument: "a", NUL, "b",
    // NUL has size 4, and after "b" start is 4 and the loop ends. An empty argument in the middle
    // is still kept.
    for (size_t start = 0; start < raw.size();) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos)
            end = raw.size();
        process.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    Args expected;
    // Trims the raw arguments and drops the program path, so both sides are in the same form when
    // they are compared.
    CommandLine::CollectArguments(process, &expected);

    InstallerCommandLine line;
    line.Parse();
    // This test program's own arguments (--gtest_... and the like) are no setup options; a
    // launcher's hand-off could only add more after them.
    const Args& kept = line.GetUnrecognizedArguments();
    // Must stop the test if the list is too short, because the iterator range below would
    // otherwise run past the end of `kept`.
    ASSERT_GE(kept.size(), expected.size());
    EXPECT_EQ(Args(kept.begin(), kept.begin() + expected.size()), expected);
}

}  // namespace
}  // namespace Bootstrapper
