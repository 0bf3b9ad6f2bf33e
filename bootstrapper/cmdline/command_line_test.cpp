/*
 * Runs the generic command-line code over tables of inputs and exact results: trimming one
 * argument, collecting a process's arguments, parsing them into bound fields and writing them out
 * again. A small command line of four options serves the parsing and building tests, and a fixture
 * captures log entries so that the messages are compared too. The later tests cover the
 * single-argument form, where joining and then splitting a list must give what the same list gives
 * as separate arguments. They end with seeded random lists and one very long input.
 */
#include "bootstrapper/cmdline/command_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bootstrapper/log/log_test_support.h"

namespace Bootstrapper {
namespace {

using Args = std::vector<std::string>;

// A command line of one option of each type.
class TestCommandLine : public CommandLine {
public:
    // Each option is bound to the address of a field of this object, so parsing writes straight
    // into the fields. The names are registered out of alphabetical order, so the name order
    // expected further down cannot come from the order here.
    TestCommandLine() {
        AddStringOption("lang", &lang);
        AddIntOption("transport", &transport);
        AddBoolOption("selectlang", &selectlang);
        AddStringOption("detected-region", &detectedRegion);
    }
    Args Built() const {
        Args out;
        BuildArguments(&out);
        return out;
    }

    std::string lang;
    // Starts at 2 rather than 0, so a failed parse that stored a zero would be noticed.
    int32_t transport = 2;
    bool selectlang = false;
    std::string detectedRegion;
};

TEST(CommandLineTest, NormalizeArgumentTrimsNameAndValueApart) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // The cut is made at the first "=" and both sides are trimmed of white space and quotes in any
    // mix: the value ` " enUS " ` loses space, quote and space at each end. A later "=" belongs to
    // the value, so "a = b" keeps its inner spaces.
    const Case cases[] = {
        {"plain", "--lang=enUS", "--lang=enUS"},
        {"quoted value with spaces", "--lang= \" enUS \" ", "--lang=enUS"},
        {"quoted whole", "\"--selectlang\"", "--selectlang"},
        {"white space around name", " \t--lang\n=deDE", "--lang=deDE"},
        {"only the first = splits", "--lang=a = b", "--lang=a = b"},
        {"empty value", "--lang=  ", "--lang="},
        {"all trim characters", " \f\n\r\t\v\"", ""},
        {"inner spaces kept", "My Game", "My Game"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NormalizeArgument(c.in), c.out);
    }
}

TEST(CommandLineTest, TrimTrailingPathChars) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Works in place on a trailing run of spaces, tabs and backslashes in any order: "/Games/X"
    // followed by space, tab, backslash, space, backslash loses five characters. Leading white
    // space stays, and a text of nothing but backslashes becomes empty.
    const Case cases[] = {
        {"/Games/X \t\\ \\", "/Games/X"}, {"\\\\", ""}, {"", ""}, {" /a", " /a"}, {"/a/b", "/a/b"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string text = c.in;
        TrimTrailingPathChars(text);
        EXPECT_EQ(text, c.out);
    }
}

TEST(CommandLineTest, CollectArguments) {
    struct Case {
        const char* name;
        Args process;
        Args out;
    };
    // The program path is dropped, and splitting needs exactly one argument after it that starts
    // with the lower-case prefix. "--elevated -- --a --" is then cut at each "--", and the two
    // bare "--" pieces fall out as shorter than 3. Separate arguments have no such minimum: "x"
    // and even "" are kept.
    const Case cases[] = {
        {"nothing at all", {}, {}},
        {"program path only", {"/Apps/Setup"}, {}},
        {"separate arguments normalised, any length",
         {"/Apps/Setup", " --lang=\"enUS\" ", "x", "", "--elevated --a=1"},
         {"--lang=enUS", "x", "", "--elevated --a=1"}},
        {"single argument split into three",
         {"/Apps/Setup", "--elevated --lang=enUS  --session=\"abc\" "},
         {"--elevated", "--lang=enUS", "--session=abc"}},
        {"split pieces shorter than 3 dropped",
         {"/Apps/Setup", "--elevated -- --a --"},
         {"--elevated", "--a"}},
        {"two arguments are never split",
         {"/Apps/Setup", "--elevated --lang=enUS", "--mode=setup"},
         {"--elevated --lang=enUS", "--mode=setup"}},
        {"prefix needs the second dashes", {"/Apps/Setup", "--elevated --"}, {"--elevated"}},
        {"other single argument not split",
         {"/Apps/Setup", "--lang=a --mode=b"},
         {"--lang=a --mode=b"}},
        {"upper-case prefix not split",
         {"/Apps/Setup", "--ELEVATED --lang=a"},
         {"--ELEVATED --lang=a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A non-empty start shows that the collected arguments are appended and that the caller's
        // entries stay in front.
        Args out = {"kept"};
        CommandLine::CollectArguments(c.process, &out);
        Args expected = {"kept"};
        expected.insert(expected.end(), c.out.begin(), c.out.end());
        EXPECT_EQ(out, expected);
    }
}

class CommandLineParseTest : public ostv::log::testing::LoggerTest {
protected:
    void SetUp() override {
        LoggerTest::SetUp();
        sink = new ostv::log::testing::CaptureSink;
        ostv::log::AddSink(sink);  // the registry owns it; ResetLogging deletes it
    }

    // Returns the messages of one level in the order they were logged. It also expects the source
    // "Main" on each of them; a mismatch marks the test failed but does not end it.
    std::vector<std::string> Messages(int level) const {
        std::vector<std::string> out;
        for (const auto& entry : sink->Entries()) {
            if (entry.level == level) {
                EXPECT_EQ(entry.source, "Main");
                out.push_back(entry.message);
            }
        }
        return out;
    }

    ostv::log::testing::CaptureSink* sink = nullptr;  // owned by the registry
};

TEST_F(CommandLineParseTest, ParsesKnownOptionsAndKeepsTheRest) {
    TestCommandLine line;
    // Names match exactly, including case, so "--LANG" is kept as unrecognised, as are a single
    // leading dash and a name with a space in it. Known names with unusable values are neither
    // kept nor applied.
    line.ParseArguments({"--lang=enUS", "--LANG=frFR", "--transport=1", "game.exe", "--unknown=3",
                         "-lang=x", "--lang", "--selectlang=1", "--transport=abc",
                         "--detected-region=EU", "--lang=deDE=x", "--la ng=x", "--selectlang"});

    // The last usable value wins, and only the first "=" separates, so "--lang=deDE=x" gives
    // "deDE=x". The bare "--lang" before it failed.
    EXPECT_EQ(line.lang, "deDE=x");
    // The later "--transport=abc" fails and leaves the 1 from the earlier argument in place.
    EXPECT_EQ(line.transport, 1);
    EXPECT_TRUE(line.selectlang);
    EXPECT_EQ(line.detectedRegion, "EU");
    EXPECT_EQ(line.GetUnrecognizedArguments(),
              (Args{"--LANG=frFR", "game.exe", "--unknown=3", "-lang=x", "--la ng=x"}));
    Args given;
    for (const auto& entry : line.GetGivenOptions())
        given.push_back(entry.first);
    // Given options are listed by name and once each, although lang was given twice. The failed
    // transport and selectlang arguments do not take away the mark that a good one sets.
    EXPECT_EQ(given, (Args{"detected-region", "lang", "selectlang", "transport"}));

    EXPECT_EQ(Messages(ostv::log::LEVEL_WARNING),
              (Args{"Failed to parse command line argument \"lang\" with value \"\"",
                    "Failed to parse command line argument \"selectlang\" with value \"1\"",
                    "Failed to parse command line argument \"transport\" with value \"abc\""}));
    // Of the 13 arguments 5 are unrecognised, which leaves 8 with a known name. The debug entry is
    // therefore written for the 3 whose value then fails as well as for the 5 that succeed.
    EXPECT_EQ(Messages(ostv::log::LEVEL_DEBUG).size(), 8u);
    EXPECT_EQ(Messages(ostv::log::LEVEL_DEBUG).front(), "Found known command line argument: lang");
}

TEST_F(CommandLineParseTest, FailedValueLeavesFieldAndGivenSetAlone) {
    TestCommandLine line;
    // 2147483648 is one above the largest int32_t, so it must be refused rather than wrapped or
    // clamped. A failed argument also stays out of the unrecognised list, so rebuilding the
    // command line loses it altogether.
    line.ParseArguments({"--lang=", "--selectlang=1", "--transport=2147483648"});
    EXPECT_EQ(line.lang, "");
    EXPECT_FALSE(line.selectlang);
    EXPECT_EQ(line.transport, 2);
    EXPECT_TRUE(line.GetGivenOptions().empty());
    EXPECT_TRUE(line.GetUnrecognizedArguments().empty());
    EXPECT_TRUE(line.Built().empty());
}

TEST_F(CommandLineParseTest, BuildArgumentsInNameOrderThenUnrecognised) {
    TestCommandLine line;
    line.ParseArguments({"plain", "--transport=-3", "--selectlang", "--lang=\"x y\"", "--Z"});
    // Options are sorted by name whatever the input order, while unrecognised arguments keep
    // theirs. The quotes around "x y" were trimmed in parsing and are not put back.
    EXPECT_EQ(line.Built(), (Args{"--lang=x y", "--selectlang", "--transport=-3", "plain", "--Z"}));

    // A bool that is given but false writes nothing.
    line.selectlang = false;
    EXPECT_EQ(line.Built(), (Args{"--lang=x y", "--transport=-3", "plain", "--Z"}));

    Args out = {"first"};
    line.BuildArguments(&out);
    EXPECT_EQ(out.front(), "first");  // appended to
}

TEST(CommandLineTest, AddOptionReplacesAnEarlierOneOfTheSameName) {
    TestCommandLine line;
    std::string other;
    line.AddStringOption("lang", &other);
    line.ParseArguments({"--lang=enUS"});
    // Only the newer binding receives the value, and the count stays at 4 because the name is
    // replaced, not added.
    EXPECT_EQ(other, "enUS");
    EXPECT_EQ(line.lang, "");
    EXPECT_EQ(line.GetKnownOptions().size(), 4u);
}

// ---- The single-argument form ----

TEST(ElevatedArgumentTest, PlainArgumentsKeepTheirForm) {
    Args arguments = {"--cmdver=1",
                      "--elevated",
                      "--lang=enUS",
                      "--mode=setup",
                      "--processpath=/Applications/Ostravel Setup.app",
                      "--metadata=a%b-c",
                      "--session=\"q\""};
    // "--elevated" moves to the front from second place and is written once. A "%" inside an
    // argument and a single dash need no escape, and quotes stay as written because the split
    // trims them just as it would for a separate argument.
    EXPECT_EQ(BuildElevatedArgument(arguments),
              "--elevated --cmdver=1 --lang=enUS --mode=setup "
              "--processpath=/Applications/Ostravel Setup.app --metadata=a%b-c --session=\"q\"");
    EXPECT_EQ(BuildElevatedArgument({}), "--elevated");
    EXPECT_EQ(BuildElevatedArgument({"--elevated"}), "--elevated");
}

TEST(ElevatedArgumentTest, OnlyArgumentsThatWouldNotSurviveAreEscaped) {
    struct Case {
        const char* name;
        std::string argument;
        std::string written;
    };
    // An escaped argument is "--%" followed by its text with dashes, "%", spaces, quotes and
    // control characters as hex pairs. So "--%41", which would otherwise be read as an escape,
    // becomes "--%" plus "%2D%2D", "%25" and "41".
    const Case cases[] = {
        {"dashes in a value", "--tomepath=/tmp/a--b", "--%%2D%2Dtomepath=/tmp/a%2D%2Db"},
        {"dashes after a space", "--metadata=x --y", "--%%2D%2Dmetadata=x%20%2D%2Dy"},
        {"triple dash", "---x", "--%%2D%2D%2Dx"},
        {"no leading dashes", "game.exe", "--%game.exe"},
        {"the marker itself", "--%41", "--%%2D%2D%2541"},
        {"too short to split", "--", "--%%2D%2D"},
        {"quotes and controls", "a\"\t\x7f", "--%a%22%09%7F"},
        {"empty", "", "--%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Plain neighbours on both sides show that one escaped argument leaves the form of the
        // others alone.
        EXPECT_EQ(BuildElevatedArgument({"--a=1", c.argument, "--b"}),
                  "--elevated --a=1 " + c.written + " --b");
    }
}

TEST(ElevatedArgumentTest, MalformedEscapesAreOrdinaryPieces) {
    struct Case {
        const char* name;
        std::string text;
        Args out;
    };
    // One bad escape makes the whole piece literal: in "--%a%4" the last "%" has a single digit,
    // so even the marker stays. A valid "--%" stands for an empty argument and is kept, and
    // decoded text is still trimmed, so "%20x%22" ends as "x".
    const Case cases[] = {
        {"stray percent", "--elevated --%a%4", {"--elevated", "--%a%4"}},
        {"bad digit", "--elevated --%a%zz --b", {"--elevated", "--%a%zz", "--b"}},
        {"NUL refused", "--elevated --%%2D%2Da%00b", {"--elevated", "--%%2D%2Da%00b"}},
        {"lower-case digits accepted", "--elevated --%%2d%2dlang=x", {"--elevated", "--lang=x"}},
        {"escaped empty argument kept", "--elevated --% --b", {"--elevated", "", "--b"}},
        {"decoded text is normalised",
         "--elevated --%%2D%2Dlang=%20x%22",
         {"--elevated", "--lang=x"}},
        {"escape only at a piece start", "--elevated --a=%2D", {"--elevated", "--a=%2D"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Args out;
        SplitElevatedArgument(c.text, &out);
        EXPECT_EQ(out, c.out);
    }
}

// Every argument list comes back from the single-argument form exactly as the same list given
// as separate arguments does (normalised), whatever "--", "%", quotes and white space it holds.
TEST(ElevatedArgumentTest, RoundTripOfRandomArgumentLists) {
    // The dash fills 3 of the 16 places so that "--" comes up often, and "%", "2" and "D" can form
    // real escapes by chance. As a list of characters it has no closing NUL, so sizeof is exactly
    // the number of choices.
    static constexpr char kAlphabet[] = {'-', '-', '-',  '%',  ' ', '=', '"',  'a',
                                         'Z', '/', '\t', '\n', '2', 'D', '\\', '\''};
    // The fixed seed gives the same lists on every run, so a failing round can be repeated.
    std::mt19937 random(20240611);
    for (int round = 0; round < 3000; ++round) {
        Args arguments;
        size_t count = random() % 6;
        for (size_t i = 0; i < count; ++i) {
            std::string argument = (random() % 2) ? "--" : "";
            size_t length = random() % 10;
            for (size_t k = 0; k < length; ++k) {
                argument.push_back(kAlphabet[random() % sizeof(kAlphabet)]);
            }
            arguments.push_back(argument);
        }

        Args separate = {"/Apps/Setup"};
        // With the flag in front, any further argument makes at least two, so this list is never
        // split. When the random list is empty, "--elevated" alone lacks the second dashes and is
        // kept whole.
        separate.push_back("--elevated");
        separate.insert(separate.end(), arguments.begin(), arguments.end());
        Args expected;
        CommandLine::CollectArguments(separate, &expected);
        // The single form leads with "--elevated" and carries no other copy of it.
        Args filtered = {expected.front()};
        for (size_t i = 1; i < expected.size(); ++i) {
            // Collecting drops the program path and nothing else here, so expected[i] comes from
            // separate[i + 1]. The comparison uses the text before trimming.
            if (separate[i + 1] != "--elevated")
                filtered.push_back(expected[i]);
        }

        std::string single = BuildElevatedArgument(arguments);
        ASSERT_EQ(single.rfind("--elevated", 0), 0u);
        Args actual;
        CommandLine::CollectArguments({"/Apps/Setup", single}, &actual);
        ASSERT_EQ(actual, filtered) << "single argument: " << single;
    }
}

TEST(ElevatedArgumentTest, LongHostileSingleArgumentIsSplitInOnePass) {
    // The input comes to 600,011 characters: 11 for the prefix, 500,000 for the "--%%%" pieces and
    // 100,000 dashes. Only the result is asserted, so repeated rescanning would show up as a long
    // run, not as a failed check.
    std::string single = "--elevated ";
    for (int i = 0; i < 100000; ++i)
        single += "--%%%";
    single += std::string(100000, '-');
    Args out;
    SplitElevatedArgument(single, &out);
    EXPECT_EQ(out.front(), "--elevated");
    // Every "--%%%" piece is malformed and kept as it is; the run of dashes splits into pieces
    // of one dash and a last one of two, all too short to keep.
    EXPECT_EQ(out.size(), 1u + 100000u);
}

}  // namespace
}  // namespace Bootstrapper
