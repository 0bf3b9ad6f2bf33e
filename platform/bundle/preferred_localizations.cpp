/*
 * Reduces locale names to one comparable form, reads the user's languages from the environment in
 * that form and matches them against an application's list. The one-argument PreferredLocalization
 * passes what GetUserLanguagePreferences finds to the two-argument overload, which normalises both
 * sides itself, so callers may pass raw names. Nothing is kept between calls.
 */
#include "platform/bundle/preferred_localizations.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace Platform::Bundle {
namespace {

// Lower case, "-" as "_", encoding and modifier dropped.
std::string Normalise(std::string_view name) {
    // Whichever mark comes first ends the name: "de_DE.UTF-8@euro" is cut at index 5, "de@euro" at
    // 2.
    const size_t end = name.find_first_of(".@");
    if (end != std::string_view::npos)
        name = name.substr(0, end);
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        // Letters are folded by ASCII range, so the process's C locale has no influence and other
        // bytes pass unchanged.
        if (c == '-')
            c = '_';
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        out.push_back(c);
    }
    return out;
}

std::string LanguageOf(const std::string& normalised) {
    // Without an underscore find gives npos and the whole name is kept: "ko" stays "ko",
    // "zh_hant_tw" gives "zh".
    return normalised.substr(0, normalised.find('_'));
}

void AddPreference(std::vector<std::string>& out, std::string_view name) {
    const std::string normalised = Normalise(name);
    // Tested after normalising, so "C.UTF-8" is dropped as well.
    if (normalised.empty() || normalised == "c" || normalised == "posix")
        return;
    if (std::find(out.begin(), out.end(), normalised) == out.end())
        out.push_back(normalised);
}

}  // namespace

std::vector<std::string> GetUserLanguagePreferences() {
    std::vector<std::string> out;
    if (const char* list = std::getenv("LANGUAGE")) {
        std::string_view rest(list);
        while (!rest.empty()) {
            const size_t colon = rest.find(':');
            AddPreference(out, rest.substr(0, colon));
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0') {
            AddPreference(out, value);
            // Stops even when AddPreference dropped the value: LC_ALL=POSIX hides LANG=de_DE.
            break;
        }
    }
    return out;
}

std::string PreferredLocalization(const std::vector<std::string>& localizations,
                                  const std::vector<std::string>& preferences) {
    // Kept index for index with localizations, so a match can return the caller's own spelling.
    std::vector<std::string> names;
    names.reserve(localizations.size());
    for (const std::string& localization : localizations)
        names.push_back(Normalise(localization));
    for (const std::string& raw : preferences) {
        const std::string preference = Normalise(raw);
        if (preference.empty())
            continue;
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == preference)
                return localizations[i];
        }
        const std::string language = LanguageOf(preference);
        for (size_t i = 0; i < names.size(); ++i) {
            // An empty name would otherwise match a preference such as "_x", whose language is
            // empty too.
            if (!names[i].empty() && LanguageOf(names[i]) == language)
                return localizations[i];
        }
    }
    return std::string();
}

std::string PreferredLocalization(const std::vector<std::string>& localizations) {
    return PreferredLocalization(localizations, GetUserLanguagePreferences());
}

}  // namespace Platform::Bundle
