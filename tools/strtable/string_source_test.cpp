// Reading the string source and the callers' list, checking one against the other, and writing
// the binary table.
#include "tools/strtable/string_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/strings/format/string_table_layout.h"
#include "tools/strtable/string_table_writer.h"

namespace StrTable {
namespace {

using Bootstrapper::StringFormat::ArgumentKind;

constexpr char kSource[] = R"(# two languages and an alias
[enUS]
@name = English
@region = US
@localizations = en, en_US
@fonts = DejaVu Sans
Bytes = %s B
Progress =   Installing: %d%%  
Two_Lines = one\ntwo \\ three
Empty =

[deDE]
@name = Deutsch
@region = DE
@decimal = comma
@localizations = de
Empty =
Progress = Installation: %d %%
Bytes = %s B
Two_Lines = eins\nzwei

[aliases]
deAT = dede
)";

// Checks every parsed field of the first language, then for the second only what differs in kind:
// order, defaults and the decimal setting.
TEST(StringSourceTest, ReadsLanguagesTextsAndAliases) {
    const Parsed<StringSource> parsed = ParseStringSource(kSource, "s.txt");
    ASSERT_TRUE(parsed.value) << parsed.error;
    const StringSource& source = *parsed.value;
    // The ids follow the enUS section, not the alphabet and not the order in deDE.
    EXPECT_EQ(source.ids, (std::vector<std::string>{"Bytes", "Progress", "Two_Lines", "Empty"}));
    ASSERT_EQ(source.languages.size(), 2u);

    const LanguageSource& en = source.languages[0];
    EXPECT_EQ(en.code, "enUS");
    EXPECT_EQ(en.region, "US");
    EXPECT_EQ(en.displayName, "English");
    // enUS has no @decimal line, so this is the default, a decimal point.
    EXPECT_FALSE(en.decimalComma);
    EXPECT_EQ(en.localisationNames, (std::vector<std::string>{"en", "en_US"}));
    EXPECT_EQ(en.fonts, (std::vector<std::string>{"DejaVu Sans"}));
    // The blanks around the Progress text are gone, while "%%" stays two characters because
    // parsing leaves conversions alone. Two_Lines now holds a real line feed and a single
    // backslash. "Empty =" gives an empty text, which counts as present.
    EXPECT_EQ(en.texts,
              (std::vector<std::string>{"%s B", "Installing: %d%%", "one\ntwo \\ three", ""}));
    EXPECT_EQ(en.textLines, (std::vector<int>{7, 8, 9, 10}));

    // Another language's texts come in the first language's id order.
    const LanguageSource& de = source.languages[1];
    EXPECT_TRUE(de.decimalComma);
    // A missing @fonts line is allowed and leaves the list empty.
    EXPECT_TRUE(de.fonts.empty());
    EXPECT_EQ(de.texts,
              (std::vector<std::string>{"%s B", "Installation: %d %%", "eins\nzwei", ""}));
    EXPECT_EQ(de.textLines, (std::vector<int>{19, 18, 20, 17}));

    // The alias target keeps the spelling of the source, "dede", although it matched deDE without
    // regard to case. Whoever looks up the language of an alias has to compare the same way.
    EXPECT_EQ(source.aliases, (std::vector<std::pair<std::string, std::string>>{{"deAT", "dede"}}));
}

// Each case holds one mistake and expects no value and a message with the right line. A mistake
// seen only once a section is complete, such as a missing name or text, is reported at that
// section's header.
TEST(StringSourceTest, MistakesNameTheirLine) {
    const std::string language = "[enUS]\n@name = E\n@region = US\n";
    const struct {
        const char* name;
        std::string text;
        const char* error;
    } cases[] = {
        {"entry before a section", "A = b\n", "s.txt:1: an entry before the first section"},
        {"bad code", "[english]\n", "s.txt:1: \"english\" is neither"},
        {"unclosed header", "[enUS\n", "s.txt:1: a section header ends with \"]\""},
        {"language twice, any case", language + "A = a\n[ENus]\n", "s.txt:5: ENus is given twice"},
        {"no equals sign", language + "just text\n", "s.txt:4: expected \"key = value\""},
        {"bad id", language + "Bad-Id = x\n", "s.txt:4: \"Bad-Id\" is no string id"},
        {"id twice", language + "A = a\nA = b\n", "s.txt:5: A is given twice in enUS"},
        {"unknown escape", language + "A = a\\tb\n", "s.txt:4: only \\n and \\\\ are escapes"},
        {"not UTF-8", language + "A = \xC3\x28\n", "s.txt:4: not valid UTF-8"},
        {"long region", "[enUS]\n@region = USA\n", "s.txt:2: a region is up to two ASCII letters"},
        {"bad decimal", "[enUS]\n@decimal = yes\n", "s.txt:2: @decimal is \"comma\" or \"point\""},
        {"unknown setting", "[enUS]\n@colour = red\n", "s.txt:2: unknown setting @colour"},
        {"no name", "[enUS]\n@region = US\nA = a\n", "s.txt:1: enUS needs @name and @region"},
        {"id not in the first language", language + "A = a\n[deDE]\nB = b\n",
         "s.txt:6: B is not an id of enUS, the first language"},
        {"text missing in a language",
         language + "A = a\nB = b\n[deDE]\n@name = D\n@region = DE\nA = a\n",
         "s.txt:6: deDE has no text for B"},
        {"alias clashes with a language", language + "A = a\n[aliases]\nENUS = enUS\n",
         "s.txt:6: ENUS is a language or alias already"},
        {"alias of no language", language + "A = a\n[aliases]\nenGB = frFR\n",
         "s.txt:6: the alias enGB names frFR, which is no language"},
        {"no language at all", "# nothing\n", "s.txt:1: no language section"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed<StringSource> parsed = ParseStringSource(c.text, "s.txt");
        EXPECT_FALSE(parsed.value);
        // rfind with position 0 matches only at the start, so this is a prefix test: file, line
        // and the main reason are fixed, and the rest of the wording may change.
        EXPECT_EQ(parsed.error.rfind(c.error, 0), 0u) << parsed.error;
    }
}

// Runs caller lists against the shared source, then against two altered copies in which only deDE
// is wrong.
TEST(StringSourceTest, EveryFormattedTextMustTakeWhatItsCallersPassInEveryLanguage) {
    const Parsed<StringSource> source = ParseStringSource(kSource, "s.txt");
    ASSERT_TRUE(source.value) << source.error;
    // The problems are listed in language order for each caller entry. "%%" takes no argument, so
    // "%d%%" satisfies a caller that passes one %d. A text without conversions is reported as
    // taking "nothing".
    const struct {
        const char* name;
        const char* callers;
        std::vector<std::string> problems;
    } cases[] = {
        {"all fine", "# comment\nBytes %s\nProgress %d\nEmpty -\n", {}},
        {"listed id missing", "Nowhere -\n", {"c.txt:1: Nowhere is not in the string source"}},
        {"wrong kind, every language",
         "Bytes %d\n",
         {"s.txt:7: [enUS] Bytes takes %s, its callers pass %d (c.txt:1)",
          "s.txt:19: [deDE] Bytes takes %s, its callers pass %d (c.txt:1)"}},
        {"an argument too many",
         "Progress %d %s\n",
         {"s.txt:8: [enUS] Progress takes %d, its callers pass %d %s (c.txt:1)",
          "s.txt:18: [deDE] Progress takes %d, its callers pass %d %s (c.txt:1)"}},
        {"a plain text used as a format",
         "Two_Lines %s\n",
         {"s.txt:9: [enUS] Two_Lines takes nothing, its callers pass %s (c.txt:1)",
          "s.txt:20: [deDE] Two_Lines takes nothing, its callers pass %s (c.txt:1)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed<std::vector<CallerEntry>> callers = ParseCallerList(c.callers, "c.txt");
        ASSERT_TRUE(callers.value) << callers.error;
        // The whole vector is compared, so an extra, missing or reordered message fails the case
        // as well.
        EXPECT_EQ(CheckCallers(*source.value, "s.txt", *callers.value, "c.txt"), c.problems);
    }

    // One language alone getting it wrong is enough.
    std::string oneWrong = kSource;
    oneWrong.replace(oneWrong.find("Installation: %d %%"), 19, "Installation: %s %%");
    const Parsed<StringSource> changed = ParseStringSource(oneWrong, "s.txt");
    ASSERT_TRUE(changed.value) << changed.error;
    const Parsed<std::vector<CallerEntry>> callers = ParseCallerList("Progress %d\n", "c.txt");
    ASSERT_TRUE(callers.value);
    EXPECT_EQ(CheckCallers(*changed.value, "s.txt", *callers.value, "c.txt"),
              (std::vector<std::string>{
                  "s.txt:18: [deDE] Progress takes %s, its callers pass %d (c.txt:1)"}));

    // "%n" is a refused conversion, which the parser lets through and CheckCallers reports. That
    // is why parsing must succeed here first.
    std::string refused = kSource;
    refused.replace(refused.find("Installation: %d %%"), 19, "Installation: %d %n");
    const Parsed<StringSource> bad = ParseStringSource(refused, "s.txt");
    ASSERT_TRUE(bad.value) << bad.error;
    // Uses the "Progress %d" list parsed for the previous check.
    const std::vector<std::string> problems =
        CheckCallers(*bad.value, "s.txt", *callers.value, "c.txt");
    ASSERT_EQ(problems.size(), 1u);
    // Bytes count from 0: "Installation: " takes 14, "%d" and a blank take 3, so "%n" starts at
    // byte 17.
    EXPECT_EQ(problems[0].rfind("s.txt:18: [deDE] Progress: the conversion at byte 17", 0), 0u)
        << problems[0];
}

// A bare id is refused and not read as "-", so a text without arguments has to be marked as such.
// A listed id must also be unique, even when both lines agree.
TEST(StringSourceTest, CallerListMistakes) {
    const struct {
        const char* name;
        const char* text;
        const char* error;
    } cases[] = {
        {"no arguments", "Bytes\n", "c.txt:1: the arguments are printf conversions"},
        {"not conversions", "Bytes size\n", "c.txt:1: the arguments are printf conversions"},
        {"refused conversion", "Bytes %n\n", "c.txt:1: the arguments are printf conversions"},
        {"listed twice", "Bytes %s\nBytes %s\n", "c.txt:2: Bytes is listed twice"},
        {"bad id", "By-tes -\n", "c.txt:1: expected \"<id> <arguments>\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed<std::vector<CallerEntry>> parsed = ParseCallerList(c.text, "c.txt");
        EXPECT_FALSE(parsed.value);
        EXPECT_EQ(parsed.error.rfind(c.error, 0), 0u) << parsed.error;
    }
}

// Writes the shared source and reads it back with ReadTable, so that writer and reader are held to
// the same layout.
TEST(StringTableWriterTest, TheWrittenTableReadsBackAsItsSource) {
    const Parsed<StringSource> parsed = ParseStringSource(kSource, "s.txt");
    ASSERT_TRUE(parsed.value) << parsed.error;
    std::string error;
    const std::vector<uint8_t> bytes = BuildStringTable(*parsed.value, &error);
    // An empty result is the writer's only sign of failure, so it is tested before the bytes are
    // used.
    ASSERT_FALSE(bytes.empty()) << error;

    namespace Layout = Bootstrapper::StringFormat;
    Layout::TableContents contents;
    ASSERT_TRUE(Layout::ReadTable(bytes.data(), bytes.size(), &contents, &error)) << error;
    ASSERT_EQ(contents.languages.size(), 2u);
    EXPECT_EQ(contents.languages[0].code, "enUS");
    EXPECT_EQ(contents.languages[0].region, "US");
    EXPECT_FALSE(contents.languages[0].decimalComma);
    EXPECT_EQ(contents.languages[0].firstName, 0);
    EXPECT_EQ(contents.languages[0].nameCount, 2);
    EXPECT_EQ(contents.languages[1].code, "deDE");
    EXPECT_TRUE(contents.languages[1].decimalComma);
    // The names of all languages share one list. enUS owns entries 0 and 1, so deDE starts at 2
    // with one name.
    EXPECT_EQ(contents.languages[1].firstName, 2);
    EXPECT_EQ(contents.languages[1].nameCount, 1);
    EXPECT_EQ(contents.idNames,
              (std::vector<std::string_view>{"Bytes", "Progress", "Two_Lines", "Empty"}));
    EXPECT_EQ(contents.displayNames, (std::vector<std::string_view>{"English", "Deutsch"}));
    EXPECT_EQ(contents.localisationNames, (std::vector<std::string_view>{"en", "en_US", "de"}));
    ASSERT_EQ(contents.aliases.size(), 1u);
    EXPECT_EQ(contents.aliases[0].first, "deAT");
    EXPECT_EQ(contents.aliases[0].second, "dede");
    // deDE has no fonts and therefore gets no group, so a group's index is not a language's index.
    ASSERT_EQ(contents.fontGroups.size(), 1u);
    EXPECT_EQ(contents.fontGroups[0].code, "enUS");
    EXPECT_EQ(contents.fontGroups[0].families, (std::vector<std::string_view>{"DejaVu Sans"}));
    for (size_t l = 0; l < 2; ++l) {
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(Layout::StringOf(bytes.data(), contents.languages[l], i),
                      parsed.value->languages[l].texts[i]);
        }
    }
    // Compares the raw bytes with a literal, so a change of the tag made in both writer and reader
    // still fails here. The eighth byte has the value 1 and is not the digit.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), std::string("OSTVSTR\x01", 8));
}

// Builds sources by hand, without the parser, to reach two limits of the 16-bit offsets: one
// inside a language's table, the other for the id names.
TEST(StringTableWriterTest, ASourceBeyondTheFormatsReachIsRefused) {
    StringSource source;
    LanguageSource language;
    language.code = "enUS";
    language.displayName = "English";
    // 40 texts of 2000 bytes: the last ones start past 64 KiB from the table's start.
    for (int i = 0; i < 40; ++i) {
        source.ids.push_back("Id" + std::to_string(i));
        // Each text takes 2001 bytes with its terminator, after 80 bytes of offsets for 40 ids.
        // Text 33 would start at 80 + 33 * 2001 = 66113, more than 16 bits can hold.
        language.texts.push_back(std::string(2000, 'x'));
        language.textLines.push_back(i + 1);
    }
    source.languages.push_back(language);
    std::string error;
    EXPECT_TRUE(BuildStringTable(source, &error).empty());
    EXPECT_EQ(error, "enUS: its strings reach past 64 KiB");

    StringSource names;
    names.languages.push_back(LanguageSource{"enUS", "US", "E", false, {}, {}, {}, {}});
    for (int i = 0; i < 400; ++i) {
        // Each name takes at least 202 bytes with its terminator, so 400 of them need more than
        // 80000. The names are written before any language table, so this limit is met first.
        names.ids.push_back(std::string(200, 'a') + std::to_string(i));
        names.languages[0].texts.push_back("");
    }
    EXPECT_TRUE(BuildStringTable(names, &error).empty());
    EXPECT_EQ(error, "the string-id names reach past the first 64 KiB");
}

}  // namespace
}  // namespace StrTable
