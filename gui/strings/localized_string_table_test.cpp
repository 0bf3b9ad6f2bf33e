// Lookups in the string table: languages by code, alias and fallback, the starting language,
// filtered languages, fonts, strings, formats, sizes and placeholders.
#include "gui/strings/localized_string_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gui/strings/format/string_table_layout.h"
#include "gui/strings/string_table_test_support.h"

namespace Bootstrapper {
namespace {

using testing::CompileTable;
using testing::FixedSystem;
using testing::ThreeLanguages;

// Turns a null record into text that no four-letter code equals, so a failed lookup shows as a
// mismatch instead of a null dereference.
std::string CodeOf(const LocalizedStringTable::LanguageRecord* record) {
    return record != nullptr ? std::string(record->code) : "(none)";
}

TEST(LocalizedStringTableTest, LanguagesAreFoundByCodeAliasAndFallback) {
    const std::vector<uint8_t> bytes = CompileTable(ThreeLanguages());
    // Korean is the preferred language here so that falling back to it can be told from falling
    // back to the fixed default "enUS".
    LocalizedStringTable table(bytes.data(), bytes.size(), FixedSystem("ko"));
    ASSERT_TRUE(table.IsLoaded()) << table.GetLoadError();
    EXPECT_EQ(table.GetPreferredLanguage(), "koKR");

    // "en" and "enUSX" show that a code has to match in full: neither a prefix nor a longer text
    // finds "enUS". "deAT" is an alias, and its letter case is ignored as well.
    const struct {
        const char* locale;
        const char* code;
    } cases[] = {
        {"enUS", "enUS"}, {"ENUS", "enUS"}, {"enus", "enUS"}, {"eNuS", "enUS"},
        {"deDE", "deDE"}, {"deAT", "deDE"}, {"DEAT", "deDE"}, {"deat", "deDE"},
        {"frFR", "koKR"}, {"", "koKR"},     {"en", "koKR"},   {"enUSX", "koKR"},
    };
    // The last four are no language and no alias: they find the preferred language.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        EXPECT_EQ(CodeOf(table.FindLanguage(c.locale)), c.code);
        EXPECT_EQ(table.GetLanguageCode(c.locale), c.code);
    }
    EXPECT_EQ(table.GetLanguageRegion("deat"), "DE");
    // An unknown locale gives the region of the language it falls back to, here Korean, and not an
    // empty one.
    EXPECT_EQ(table.GetLanguageRegion("xxXX"), "KR");
    // The available codes keep record order, while the names below come from a std::map and so are
    // sorted by code, with "deDE" ahead of "enUS".
    EXPECT_EQ(table.GetAvailableLanguages(), (std::vector<std::string>{"enUS", "deDE", "koKR"}));
    EXPECT_EQ(table.GetLanguageNames(), (std::map<std::string, std::string>{
                                            {"deDE", "Deutsch"},
                                            {"enUS", "English"},
                                            {"koKR", "한국어"},
                                        }));
}

TEST(LocalizedStringTableTest, TheStartingLanguageComesFromTheSystemsPreferences) {
    const std::vector<uint8_t> bytes = CompileTable(ThreeLanguages());
    // The system language and the preferred language differ when nothing matches:
    // GetSystemLanguage answers "", FindLanguage finds no record or alias for that, and with no
    // preferred code yet it takes "enUS".
    const struct {
        const char* name;
        const char* systemName;
        const char* systemLanguage;
        const char* expected;
    } cases[] = {
        {"German", "de", "deDE", "deDE"},
        {"a second name of English", "English", "enUS", "enUS"},
        {"nothing matches", "fr", "", "enUS"},
        {"no preference", "", "", "enUS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalizedStringTable table(bytes.data(), bytes.size(), FixedSystem(c.systemName));
        EXPECT_EQ(table.GetSystemLanguage(), c.systemLanguage);
        EXPECT_EQ(table.GetPreferredLanguage(), c.expected);
        EXPECT_EQ(table.GetCurrentLanguage(), c.expected);
    }

    // The platform is offered every localisation name, in the list's order.
    std::vector<std::string> offered;
    LocalizedStringTable::SystemHooks hooks;
    // The hook runs inside the constructor, while Load picks the preferred language, so `offered`
    // is already filled when the next check reads it. The capture is by reference, so `offered` is
    // declared before the table that keeps the hook.
    hooks.preferredLocalization = [&offered](const std::vector<std::string>& names) {
        offered = names;
        return std::string("ko");
    };
    LocalizedStringTable table(bytes.data(), bytes.size(), hooks);
    EXPECT_EQ(offered, (std::vector<std::string>{"en", "English", "de", "ko"}));
    EXPECT_EQ(table.GetCurrentLanguage(), "koKR");
}

TEST(LocalizedStringTableTest, WhenTwoLanguagesShareALocalisationNameTheFirstWins) {
    // Both deDE and frFR list "de", and deDE has it only as its second name. The search finishes
    // one record's names before it goes to the next, so the order of the records decides, not the
    // place within a record's own list.
    const std::vector<uint8_t> bytes = CompileTable(
        testing::LanguageSection("enUS", "@name = E\n@region = US\n@localizations = en\n", "Hi") +
        testing::LanguageSection("deDE", "@name = D\n@region = DE\n@localizations = x, de\n",
                                 "Hi") +
        testing::LanguageSection("frFR", "@name = F\n@region = FR\n@localizations = de\n", "Hi"));
    LocalizedStringTable table(bytes.data(), bytes.size(), FixedSystem("de"));
    EXPECT_EQ(table.GetSystemLanguage(), "deDE");
}

// Each case picks the starting language through systemName, and only that language's list is
// applied. In the first case German starts, its list removes "enUS" and "koKR", and "deDE" stays
// preferred. In the third German lists itself, so the second choice ends at "enUS", which also
// becomes the current language.
TEST(LocalizedStringTableTest, FilteredLanguagesAreNotOfferedAndFallBackToEnglish) {
    const struct {
        const char* name;
        const char* systemName;
        const char* enList;
        const char* deList;
        std::vector<std::string> available;
        const char* preferred;
    } cases[] = {
        {"two codes in the preferred language's list", "de", "", "enUS|koKR", {"deDE"}, "deDE"},
        {"only the current list counts", "de", "deDE|koKR", "", {"enUS", "deDE", "koKR"}, "deDE"},
        {"the preferred language filters itself", "de", "", "deDE", {"enUS", "koKR"}, "enUS"},
        {"adjacent separators", "en", "koKR||deDE", "", {"enUS"}, "enUS"},
        {"codes compare exactly", "en", "kokr|DEDE", "", {"enUS", "deDE", "koKR"}, "enUS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A table has one string per id and language, so all three sections define the id, left
        // empty where nothing is to be filtered.
        const std::vector<uint8_t> bytes = CompileTable(ThreeLanguages(
            std::string("Filtered_Languages = ") + c.enList + "\n",
            std::string("Filtered_Languages = ") + c.deList + "\n", "Filtered_Languages =\n"));
        LocalizedStringTable table(bytes.data(), bytes.size(), FixedSystem(c.systemName));
        ASSERT_TRUE(table.IsLoaded()) << table.GetLoadError();
        EXPECT_EQ(table.GetAvailableLanguages(), c.available);
        EXPECT_EQ(table.GetPreferredLanguage(), c.preferred);
        EXPECT_EQ(table.GetCurrentLanguage(), c.preferred);
        // A filtered code finds English; the others find themselves.
        for (const std::string code : {"enUS", "deDE", "koKR"}) {
            const bool kept =
                std::find(c.available.begin(), c.available.end(), code) != c.available.end();
            // In the first case "enUS" is filtered and still finds its own record, because the
            // answer for a filtered code is "enUS" itself.
            EXPECT_EQ(CodeOf(table.FindLanguage(code)), kept ? code : "enUS") << code;
        }
    }
}

TEST(LocalizedStringTableTest, TheCurrentLanguageGivesTheStrings) {
    const std::vector<uint8_t> bytes = CompileTable(ThreeLanguages());
    LocalizedStringTable table(bytes.data(), bytes.size(), FixedSystem("en"));
    EXPECT_EQ(table.GetCurrentLanguage(), "enUS");
    EXPECT_EQ(table.GetString("Hello"), "Hello");

    // The current code is that of the record found, not the text asked for: "deAT" leaves "deDE"
    // current. The "frFR" row follows a German one and still gives English, so an unknown locale
    // goes to the preferred language and does not keep the current one.
    const struct {
        const char* locale;
        const char* current;
        const char* hello;
    } cases[] = {
        {"DEDE", "deDE", "Hallo"},
        {"koKR", "koKR", "안녕하세요"},
        {"deAT", "deDE", "Hallo"},
        {"frFR", "enUS", "Hello"},  // the preferred language
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        table.SetCurrentLanguage(c.locale);
        EXPECT_EQ(table.GetCurrentLanguage(), c.current);
        EXPECT_EQ(table.GetString("Hello"), c.hello);
        EXPECT_EQ(table.GetLocalizedString("Hello"), c.hello);
        // Ids compare exactly; an id of no language shows in braces.
        EXPECT_EQ(table.GetString("hello"), "{hello}");
        EXPECT_EQ(table.GetString("Nowhere"), "{Nowhere}");
        EXPECT_EQ(table.GetString(""), "{}");
    }
}

TEST(LocalizedStringTableTest, ALanguageUsesItsFirstInstalledFont) {
    const std::vector<uint8_t> bytes = CompileTable(ThreeLanguages());
    // The second argument names the installed families, so a font counts as available only when it
    // is listed here.
    LocalizedStringTable table(bytes.data(), bytes.size(), FixedSystem("en", {"Font A"}));
    EXPECT_EQ(table.GetLanguageFont("enUS"), "Font A");  // "No Such Font" is skipped
    // The font map ignores letter case, as the language map does.
    EXPECT_EQ(table.GetLanguageFont("ENUS"), "Font A");
    EXPECT_EQ(table.GetLanguageFont("koKR"), "");  // its only font is not installed
    EXPECT_EQ(table.GetLanguageFont("deDE"), "");  // it names none
    EXPECT_EQ(table.GetLanguageFont("deAT"), "");  // fonts go by code, not by alias
}

TEST(LocalizedStringTableTest, AnAliasOfNoLanguageFailsWithTheLookupsText) {
    std::vector<uint8_t> bytes = CompileTable(ThreeLanguages());
    // The compiler refuses such an alias; make one by hand: deAT -> zzZZ.
    const size_t target = StringFormat::kHeaderSize + 3 * StringFormat::kRecordSize + 4;
    // Stops the test if the layout or the order of the aliases changes, before the copy below
    // overwrites something else.
    ASSERT_EQ(std::string(bytes.begin() + target, bytes.begin() + target + 4), "deDE");
    // The new code is as long as the old one, so no offset in the table moves. It has to be
    // written before the table is built, since the table reads these bytes in place and needs them
    // unchanged.
    std::copy_n("zzZZ", 4, bytes.begin() + target);
    LocalizedStringTable table(bytes.data(), bytes.size(), FixedSystem("en"));
    // Loading succeeds because choosing the starting language finds "enUS" directly and never
    // follows the alias.
    ASSERT_TRUE(table.IsLoaded()) << table.GetLoadError();
    for (const char* code : {"deAT", "DEat"}) {
        SCOPED_TRACE(code);
        // A plain try block, since EXPECT_THROW would check the type of the exception but not its
        // text.
        try {
            table.FindLanguage(code);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "unordered_map::at: key not found");
        }
        // The lookup throws before anything is stored, which the check after the loop relies on.
        EXPECT_THROW(table.SetCurrentLanguage(code), std::out_of_range);
        EXPECT_THROW(table.GetLanguageCode(code), std::out_of_range);
    }
    EXPECT_EQ(table.GetCurrentLanguage(), "enUS");  // unchanged by the failed calls
}

TEST(LocalizedStringTableTest, ATableWithoutEnglishLoadsOnlyWhenTheSystemPicksALanguage) {
    const std::vector<uint8_t> bytes = CompileTable(testing::LanguageSection(
        "deDE", "@name = D\n@region = DE\n@localizations = de\n", "Hallo"));
    LocalizedStringTable german(bytes.data(), bytes.size(), FixedSystem("de"));
    ASSERT_TRUE(german.IsLoaded()) << german.GetLoadError();
    EXPECT_EQ(german.GetCurrentLanguage(), "deDE");
    // The fallback is the preferred language, so a table without "enUS" can still answer for
    // unknown locales once one has been chosen.
    EXPECT_EQ(CodeOf(german.FindLanguage("frFR")), "deDE");

    // With no preference the fallback is "enUS", which this table lacks.
    LocalizedStringTable none(bytes.data(), bytes.size(), FixedSystem("fr"));
    // "fr" matches no localisation name, so the first choice asks for "enUS" and throws. Load
    // turns that into an error text, and the constructor clears what was already indexed, which is
    // why the string below shows in braces.
    EXPECT_FALSE(none.IsLoaded());
    EXPECT_NE(none.GetLoadError().find("\"enUS\""), std::string::npos) << none.GetLoadError();
    EXPECT_EQ(none.GetCurrentLanguage(), "enUS");
    EXPECT_EQ(none.GetString("Hello"), "{Hello}");
}

TEST(LocalizedStringTableTest, SizesUseTheLargestDecimalUnitAndTheLanguagesDecimalSign) {
    const std::vector<uint8_t> bytes = CompileTable(ThreeLanguages());
    LocalizedStringTable table(bytes.data(), bytes.size(), FixedSystem("en"));
    // The number is printed with two decimals and then shortened by its length. 2500000000 is
    // divided three times to "2.50", which has four characters and stays whole. 10000000000000000
    // stops at terabytes after four divisions, prints as "10000.00" and loses its last three
    // characters. The minus sign counts too: "-5.00" has five characters and becomes "-5.0".
    const struct {
        int64_t bytes;
        bool dash;
        const char* en;
        const char* de;
    } cases[] = {
        {0, true, "--", "--"},
        {0, false, "0.00 B", "0,00 B"},
        {999, false, "999 B", "999 B"},
        {1000, false, "1.00 KB", "1,00 KB"},
        {1000, true, "1.00 KB", "1,00 KB"},
        {1234, false, "1.23 KB", "1,23 KB"},
        {1235, false, "1.24 KB", "1,24 KB"},  // rounded, then cut
        {12345, false, "12.3 KB", "12,3 KB"},
        {123456, false, "123 KB", "123 KB"},
        {999999, false, "1000 KB", "1000 KB"},  // rounds up within its unit
        {1500000, false, "1.50 MB", "1,50 MB"},
        {2500000000, false, "2.50 GB", "2,50 GB"},
        {10000000000000000, false, "10000 TB", "10000 TB"},
        {-5, false, "-5.0 B", "-5,0 B"},  // not scaled
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // Set anew for each half of the row, because the unit text and the decimal sign both come
        // from the current language.
        table.SetCurrentLanguage("enUS");
        EXPECT_EQ(table.FormatSize(c.bytes, c.dash), c.en);
        table.SetCurrentLanguage("deDE");
        EXPECT_EQ(table.FormatSize(c.bytes, c.dash), c.de);
    }
}

TEST(LocalizedStringTableTest, FormatsAreFilledOnlyWithTheArgumentsTheyAskFor) {
    // Longer than the 1023 bytes a formatted result may have, so the cut shows.
    const std::string longText(1500, 'x');
    const std::vector<uint8_t> bytes =
        CompileTable(ThreeLanguages("Long = " + longText + "\n", "Long = x\n", "Long = x\n"));
    LocalizedStringTable table(bytes.data(), bytes.size(), FixedSystem("en"));
    // A literal deduces as a char array and decays to char*, which shares the kind of const char*;
    // a std::string is passed as its c_str. All three therefore fit "%s".
    EXPECT_EQ(table.FormatLocalized("Space", "1 MB", std::string("2 MB")), "1 MB / 2 MB");
    EXPECT_EQ(table.FormatLocalized("Progress", 42), "Hello: 42%");
    // The kind goes by the size of the integer and not by its sign, so 42u fits a format that
    // wants an int.
    EXPECT_EQ(table.FormatLocalized("Progress", 42u), "Hello: 42%");
    EXPECT_EQ(table.FormatLocalized("Hello", 1, "unused"), "Hello");   // fewer conversions: fine
    EXPECT_EQ(table.FormatLocalized("Long"), std::string(1023, 'x'));  // cut at 1023 bytes
    // GetString already answers "{Nowhere}", and that text then serves as the format. It asks for
    // no argument, so the 1 is ignored.
    EXPECT_EQ(table.FormatLocalized("Nowhere", 1), "{Nowhere}");

    // A text that would read an argument that is not there, or of another kind, is not used.
    EXPECT_EQ(table.FormatLocalized("Space", "1 MB"), "{Space}");
    EXPECT_EQ(table.FormatLocalized("Space"), "{Space}");
    EXPECT_EQ(table.FormatLocalized("Space", 1, 2), "{Space}");
    // A 64-bit integer is a kind of its own: a conversion that reads an int must not be given one,
    // even when the value would fit.
    EXPECT_EQ(table.FormatLocalized("Progress", int64_t{42}), "{Progress}");
    EXPECT_EQ(table.FormatLocalized("Progress", 4.2), "{Progress}");

    table.SetCurrentLanguage("koKR");
    EXPECT_EQ(table.FormatLocalized("Progress", 7), "안녕하세요: 7%");
}

TEST(LocalizedStringTableTest, PlaceholdersReplaceOnlyThePlaceholderAtHand) {
    // Keys are applied in map order, each over the whole text. With a = "{b}" and b = "x", "{a}"
    // first becomes "{b}" and then "x". With a = "{a}", the search goes on behind each inserted
    // value, so it ends after two replacements instead of running forever.
    const struct {
        const char* name;
        const char* text;
        std::map<std::string, std::string> values;
        const char* expected;
    } cases[] = {
        {"size and rate suffixes", "{size:bytes} of {size}", {{"size", "3 MB"}}, "3 MB of 3 MB"},
        {"a longer key is no match", "{sizeMax} left", {{"size", "3 MB"}}, "{sizeMax} left"},
        // The ":bytes}" of another placeholder later in the text does not make "{size:x" one.
        {"another suffix, with :bytes} later",
         "{size:x} and {other:bytes}",
         {{"size", "1"}},
         "{size:x} and {other:bytes}"},
        {"another suffix, with :bps} later",
         "{size:kb} at {rate:bps}",
         {{"size", "1"}},
         "{size:kb} at {rate:bps}"},
        {"the other placeholder still filled",
         "{size:x} and {other:bytes}",
         {{"size", "1"}, {"other", "2 KB"}},
         "{size:x} and 2 KB"},
        {"rate", "at {speed:bps}", {{"speed", "1 MB/s"}}, "at 1 MB/s"},
        {"keys in map order", "{b} {a}", {{"a", "1"}, {"b", "2"}}, "2 1"},
        {"a later key acts on an earlier value", "{a}", {{"a", "{b}"}, {"b", "x"}}, "x"},
        {"a value is not searched again for its own key", "{a}{a}", {{"a", "{a}"}}, "{a}{a}"},
        {"pattern at the very end", "total {size", {{"size", "1"}}, "total {size"},
        {"unknown keys stay", "{game} {size}", {{"size", "1"}}, "{game} 1"},
        {"empty value", "[{size}]", {{"size", ""}}, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        // Filling placeholders uses only the text and the values, so a table without any bytes
        // will do.
        LocalizedStringTable empty(nullptr, 0, FixedSystem(""));
        EXPECT_TRUE(empty.FormatPlaceholders(text, c.values));
        EXPECT_EQ(text, c.expected);
    }
    std::string text = "{n}:{n:bytes}";
    // The plain form and the ":bytes" form are both filled in one call, and the colon between them
    // stays.
    ReplacePlaceholder(text, "n", "5");
    EXPECT_EQ(text, "5:5");
}

TEST(LocalizedStringTableTest, TheCurrentLanguageMayChangeWhileAnotherThreadReads) {
    const std::vector<uint8_t> bytes = CompileTable(ThreeLanguages());
    LocalizedStringTable table(bytes.data(), bytes.size(), FixedSystem("en"));
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    // Each result is checked by itself against both languages. The writer may switch between two
    // of the calls, so a German text beside the code "enUS" is no error. Mismatches are counted in
    // an atomic and judged on the main thread.
    std::thread reader([&] {
        while (!done.load()) {
            const std::string hello = table.GetString("Hello");
            const std::string code = table.GetCurrentLanguage();
            const std::string size = table.FormatSize(1500000, false);
            if ((hello != "Hello" && hello != "Hallo") || (code != "enUS" && code != "deDE") ||
                (size != "1.50 MB" && size != "1,50 MB")) {
                ++bad;
            }
        }
    });
    // Even rounds choose German and odd rounds English, so every call after the first really
    // changes the language.
    for (int i = 0; i < 2000; ++i)
        table.SetCurrentLanguage(i % 2 == 0 ? "deDE" : "enUS");
    // The flag ends the reader's loop, and the join must come before `bad` is read and before the
    // locals it captured by reference go away.
    done.store(true);
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace Bootstrapper
