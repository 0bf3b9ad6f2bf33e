// The string functions without a table (the built-in "enUS"-only behaviour) and with one
// registered.
#include "bootstrapper/window/localized_strings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace Bootstrapper {
namespace {

// Answers with recognisable texts and records what it was asked.
class RecordingTable : public StringTable {
public:
    std::string GetCurrentLanguage() override { return current; }
    // The prefix shows that the locale went through this setter, since GetCurrentLanguage then
    // returns the changed text.
    void SetCurrentLanguage(const std::string& locale) override { current = "set:" + locale; }
    std::string GetLanguageCode(const std::string& locale) override { return "code:" + locale; }
    std::string GetLanguageRegion(const std::string& locale) override { return "region:" + locale; }
    std::string GetLocalizedString(const std::string& id) override { return "text:" + id; }
    bool FormatPlaceholders(std::string& text,
                            const std::map<std::string, std::string>& values) override {
        // Appends the number of values and returns false, the opposite of the built-in result, so
        // both the text and the return value prove that the call was forwarded.
        text += "|" + std::to_string(values.size());
        return false;
    }

    // Differs from the built-in "enUS", so the first read already shows which side answered.
    std::string current = "frFR";
};

TEST(LocalizedStringsTest, WithoutATableOnlyTheDefaultLanguageExists) {
    // The registration is global to the process, so the test clears it instead of relying on what
    // ran before.
    SetStringTable(nullptr);
    EXPECT_EQ(GetCurrentLanguage(), "enUS");
    // There is no table to receive this, so the current language must stay the same.
    SetCurrentLanguage("deDE");
    EXPECT_EQ(GetCurrentLanguage(), "enUS");
    EXPECT_EQ(GetLanguageCode("deDE"), "enUS");
    EXPECT_EQ(GetLanguageRegion("deDE"), "");
    EXPECT_EQ(GetLocalizedString("Updating_Wait"), "{Updating_Wait}");

    // Covers the three placeholder forms and a key that is not in the map, which must keep its
    // braces.
    std::string text = "{size:bytes} at {speed:bps} of {size} ({other})";
    EXPECT_TRUE(FormatPlaceholders(text, {{"size", "10"}, {"speed", "2"}}));
    EXPECT_EQ(text, "10 at 2 of 10 ({other})");
}

TEST(LocalizedStringsTest, ARegisteredTableAnswersUntilItIsCleared) {
    RecordingTable table;
    SetStringTable(&table);
    EXPECT_EQ(GetCurrentLanguage(), "frFR");
    SetCurrentLanguage("deDE");
    EXPECT_EQ(GetCurrentLanguage(), "set:deDE");
    EXPECT_EQ(GetLanguageCode("deDE"), "code:deDE");
    EXPECT_EQ(GetLanguageRegion("deDE"), "region:deDE");
    EXPECT_EQ(GetLocalizedString("Updating_Wait"), "text:Updating_Wait");
    // The map has one entry, so the table appends "|1" and leaves "{a}" unfilled.
    std::string text = "{a}";
    EXPECT_FALSE(FormatPlaceholders(text, {{"a", "1"}}));
    EXPECT_EQ(text, "{a}|1");

    // Must come before `table` goes out of scope, because the registration holds only a bare
    // pointer to it.
    SetStringTable(nullptr);
    EXPECT_EQ(GetCurrentLanguage(), "enUS");
    EXPECT_EQ(GetLocalizedString("x"), "{x}");
}

}  // namespace
}  // namespace Bootstrapper
