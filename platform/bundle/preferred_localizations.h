// Choosing among an application's localisations by the user's language preferences.
//
// The user's preferences are the languages of the environment, most preferred first: the
// colon-separated list in LANGUAGE, then the first of LC_ALL, LC_MESSAGES and LANG that is set
// and not empty. Each is a locale name such as "de_DE.UTF-8@euro"; its encoding (from ".") and
// modifier (from "@") are dropped, and "C" and "POSIX" state no preference.
//
// Names are compared without regard to letter case and with "-" counted as "_", so "pt-BR",
// "pt_BR" and "PT_br" are the same. The language of a name is its part before the first "_".
//
// Threads: any thread (the environment is read on every call). Nothing here throws.
#pragma once

#include <string>
#include <vector>

namespace Platform::Bundle {

// The user's language preferences, normalised ("de_DE.UTF-8" gives "de_DE"), most preferred
// first, without repeats.
std::vector<std::string> GetUserLanguagePreferences();

// The element of `localizations` that best matches `preferences`: for each preference in order,
// the first localisation equal to it, else the first with the same language. Empty when none
// matches, which includes an empty list. The element is returned as it is in the list.
std::string PreferredLocalization(const std::vector<std::string>& localizations,
                                  const std::vector<std::string>& preferences);

// The same against GetUserLanguagePreferences().
std::string PreferredLocalization(const std::vector<std::string>& localizations);

}  // namespace Platform::Bundle
