/*
 * Checks the text rules on their own with a table, then the whole lookup with real property lists
 * written to a temporary folder. Each case of the lookup points the host's preferences at its own
 * file and asks again, which works because the flag is not cached between calls.
 */
#include "analytics/analytics_enabled.h"

#include <gtest/gtest.h>

#include <string>

#include "analytics/analytics_test_support.h"
#include "platform/plist/plist.h"
#include "testing/temp_folder.h"

namespace qva::analytics {
namespace {

TEST(TextBoolValue, FollowsThePreferenceReadersRules) {
    struct Case {
        const char* text;
        bool value;
    };
    const Case cases[] = {
        {"YES", true},  {"yes", true},    {"Y", true},    {"true", true},     {"T", true},
        {"1", true},    {"9", true},      {"  y", true},  {"+5", true},       {"-3", true},
        {"0007", true}, {"\t-01x", true}, {"NO", false},  {"no", false},      {"false", false},
        {"0", false},   {"000", false},   {"", false},    {"  ", false},      {"x1", false},
        {"+", false},   {"--1", false},   {"0.5", false}, {"enabled", false},
    };
    for (const Case& c : cases) {
        // The quotes keep the empty and the blank-only text visible in a failure message.
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(TextBoolValue(c.text), c.value);
    }
}

class IsAnalyticsEnabledTest : public testing::AnalyticsTest {
protected:
    // Writes a dictionary filled by `fill` to a file named after the case and returns its path.
    // The lambdas in the table capture nothing, which lets them convert to this plain function
    // pointer.
    std::string Write(const char* name, void (*fill)(Platform::Plist::Document&)) {
        const std::string path = folder_.path() + "/" + name + ".plist";
        Platform::Plist::Document document = Platform::Plist::Document::NewDictionary();
        fill(document);
        // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and so does
        // not compile in a function returning a string.
        EXPECT_TRUE(Platform::Plist::WriteFile(path.c_str(), document));
        return path;
    }

    ostv::testing::TempFolder folder_{"ostv-analytics-prefs"};
};

TEST_F(IsAnalyticsEnabledTest, ReadsTheFlagOfEveryKindAndCountsEveryFailureAsEnabled) {
    using Document = Platform::Plist::Document;
    struct Case {
        const char* name;
        void (*fill)(Document&);  // null: no file
        bool enabled;
    };
    // The cases expecting false carry the proof that the entry was read, since a file that failed
    // to load would give true as well.
    const Case cases[] = {
        {"bool false", [](Document& d) { d.SetBoolean(kAnalyticsEnabledKey, false); }, false},
        {"bool true", [](Document& d) { d.SetBoolean(kAnalyticsEnabledKey, true); }, true},
        {"text NO", [](Document& d) { d.SetString(kAnalyticsEnabledKey, "NO"); }, false},
        {"text yes", [](Document& d) { d.SetString(kAnalyticsEnabledKey, "yes"); }, true},
        {"integer 0", [](Document& d) { d.SetInteger(kAnalyticsEnabledKey, 0); }, false},
        {"integer 2", [](Document& d) { d.SetInteger(kAnalyticsEnabledKey, 2); }, true},
        {"key missing", [](Document& d) { d.SetString("Other", "NO"); }, true},
        {"no file", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No case is called "missing", so nothing has written a file under that name.
        host_.preferences =
            c.fill != nullptr ? Write(c.name, c.fill) : folder_.path() + "/missing.plist";
        EXPECT_EQ(IsAnalyticsEnabled(), c.enabled);
    }
    // An empty path is answered before a file is opened.
    host_.preferences.clear();
    EXPECT_TRUE(IsAnalyticsEnabled());
    // Stands last because it takes away the host on which the steps above set their preferences.
    SetAnalyticsHost(nullptr);
    EXPECT_TRUE(IsAnalyticsEnabled());
}

}  // namespace
}  // namespace qva::analytics
