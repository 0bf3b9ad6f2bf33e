// The program's one string table, read from the main bundle, and the free functions of the
// window that use it. The engine's functions (GetLocalizedString, GetCurrentLanguage,
// SetCurrentLanguage, GetLanguageCode, GetLanguageRegion, FormatPlaceholders) are those of
// bootstrapper/window/localized_strings.h, which answer from this table once LoadBundleStringTable
// has registered it.
//
// Threads: LoadBundleStringTable on the main thread, before the engine's thread starts; the
// other functions on any thread (see LocalizedStringTable).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bootstrapper/window/localized_strings.h"
#include "gui/strings/localized_string_table.h"

namespace Bootstrapper {

// The table of the main bundle's "Strings" resource, built on the first call and kept for the
// rest of the run. A missing or refused resource gives the empty table (LocalizedStringTable).
LocalizedStringTable& BundleStringTable();

// The front end's call at start: builds BundleStringTable, registers it with SetStringTable and
// returns it. When the table is empty it says why on standard error; the program then runs with
// no languages, "enUS" as its language and string ids for texts.
LocalizedStringTable& LoadBundleStringTable();

// The bundle table's members of the same names.
std::string GetPreferredLanguage();
std::vector<std::string> GetAvailableLanguages();
std::map<std::string, std::string> GetLanguageNames();
std::string GetLanguageFont(const std::string& code);
std::string FormatSize(int64_t bytes, bool dashForZero);

template <typename... Args>
std::string FormatLocalized(const std::string& id, const Args&... args) {
    return BundleStringTable().FormatLocalized(id, args...);
}

}  // namespace Bootstrapper
