// Matching localisations against language preferences, given directly and read from the
// environment.
#include "platform/bundle/preferred_localizations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/scoped_env.h"

namespace Platform::Bundle {
namespace {

using ostv::testing::ScopedEnv;

// Each row goes through the same list, which holds near misses on purpose. "English" normalises to
// "english", which has no underscore and so is a language of its own, never a match for "en".
TEST(PreferredLocalizationsTest, TheFirstPreferenceWithAMatchChoosesIt) {
    const std::vector<std::string> names = {"en", "en_US", "English", "de", "de-DE", "ko"};
    struct Case {
        const char* name;
        std::vector<std::string> preferences;
        const char* expected;
    };
    // "de_AT" equals no name, so its language "de" decides, and "de" at index 3 comes before
    // "de-DE" at index 4. In the row with three preferences "fr_FR" finds nothing, then "ko_KR"
    // reaches "ko" by language before "de_DE" is tried, although that one has an exact match.
    const Case cases[] = {
        {"exact name", {"de_DE"}, "de-DE"},
        {"case and dash do not matter", {"DE-de"}, "de-DE"},
        {"encoding and modifier dropped", {"de_DE.UTF-8@euro"}, "de-DE"},
        {"language alone", {"de_AT"}, "de"},
        {"first listed of the language", {"en_GB"}, "en"},
        {"earlier preference wins", {"fr_FR", "ko_KR", "de_DE"}, "ko"},
        {"exact beats language of a later preference", {"en_US", "de"}, "en_US"},
        {"nothing matches", {"fr_FR", "ja"}, ""},
        {"no preferences", {}, ""},
        {"empty preference skipped", {"", "ko"}, "ko"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PreferredLocalization(names, c.preferences), c.expected);
    }
    EXPECT_EQ(PreferredLocalization({}, {"en"}), "");
}

TEST(PreferredLocalizationsTest, PreferencesComeFromTheEnvironmentInTheLibrarysOrder) {
    struct Case {
        const char* name;
        const char* language;
        const char* all;
        const char* messages;
        const char* lang;
        std::vector<std::string> expected;
    };
    // The expected names are in lower case because the preferences come back normalised. In the
    // last row the list yields "de_de" and "en", its empty piece and the second "de_DE" add
    // nothing, and "en" from LANG is already there.
    const Case cases[] = {
        {"nothing set", nullptr, nullptr, nullptr, nullptr, {}},
        {"LANG alone", nullptr, nullptr, nullptr, "ko_KR.UTF-8", {"ko_kr"}},
        {"C states nothing", nullptr, nullptr, nullptr, "C.UTF-8", {}},
        {"POSIX states nothing", nullptr, "POSIX", nullptr, "de_DE", {}},
        {"LC_ALL before LANG", nullptr, "de_DE", nullptr, "ko_KR", {"de_de"}},
        {"LC_MESSAGES before LANG", nullptr, nullptr, "fr_FR", "ko_KR", {"fr_fr"}},
        {"empty LC_ALL skipped", nullptr, "", nullptr, "ko_KR", {"ko_kr"}},
        {"LANGUAGE list first, no repeats",
         "de_DE:en::de_DE",
         nullptr,
         nullptr,
         "en.UTF-8",
         {"de_de", "en"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All four variables are set in each case, since the locale of whoever runs the tests
        // would otherwise show through.
        ScopedEnv language("LANGUAGE", c.language);
        ScopedEnv all("LC_ALL", c.all);
        ScopedEnv messages("LC_MESSAGES", c.messages);
        ScopedEnv lang("LANG", c.lang);
        EXPECT_EQ(GetUserLanguagePreferences(), c.expected);
    }
    ScopedEnv language("LANGUAGE", nullptr);
    // A value in LC_ALL ends the search, so LC_MESSAGES and LANG need no setting here. "ko_kr"
    // then finds "ko" by language.
    ScopedEnv all("LC_ALL", "ko_KR.UTF-8");
    EXPECT_EQ(PreferredLocalization({"en", "ko"}), "ko");
}

}  // namespace
}  // namespace Platform::Bundle
