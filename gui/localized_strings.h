// The localised string table's free functions, as the engine and the window use them.
//
// This build carries no string table: it behaves as a table whose only language is the default,
// "enUS", with no strings. So every locale resolves to "enUS", the current language stays
// "enUS", and a string id shows as itself in braces. Sizes and rates in placeholders are put in
// as given, unformatted.
//
// Inline by design: the engine calls these without linking the gui target (see
// gui_controller.h). Pure functions: safe on any thread.
#pragma once

#include <map>
#include <string>

#include "bootstrapper/errors/placeholders.h"

namespace Bootstrapper {

inline constexpr char kDefaultLanguageCode[] = "enUS";

// The current language's code.
inline std::string GetCurrentLanguage() {
    return kDefaultLanguageCode;
}

// Makes the language the table finds for `locale` current.
inline void SetCurrentLanguage(const std::string& /*locale*/) {}

// The code of the language the table finds for `locale` (the language itself, the target of an
// alias, else the default language).
inline std::string GetLanguageCode(const std::string& /*locale*/) {
    return kDefaultLanguageCode;
}

// The region stored with that language; empty when the table stores none.
inline std::string GetLanguageRegion(const std::string& /*locale*/) {
    return "";
}

// The current language's string of `id`; "{id}" when the table has none.
inline std::string GetLocalizedString(const std::string& id) {
    return "{" + id + "}";
}

// Replaces each "{key}", "{key:bytes}" and "{key:bps}" whose key is in `values` by its value,
// keys in map order. Always true.
inline bool FormatPlaceholders(std::string& text,
                               const std::map<std::string, std::string>& values) {
    FillPlaceholders(text, values);
    return true;
}

}  // namespace Bootstrapper
