// The readable source of the localised string table, the list of what the program's callers pass
// to the texts they format, and the check of one against the other.
//
// String source (UTF-8, one entry a line; a line whose first non-blank character is "#" is a
// comment; blank lines are skipped; a trailing carriage return is dropped):
//
//   [enUS]                          a language section; its code is four ASCII letters. The
//                                   sections' order is the order of the languages.
//   @name = English                 the display name (required)
//   @region = US                    the region: up to two ASCII letters (required)
//   @decimal = comma                "comma" or "point" (the default): how the language writes
//                                   decimal numbers
//   @localizations = en, en_US      the names the platform matches against the user's language
//                                   preferences, separated by commas
//   @fonts = DejaVu Sans            font families in order of preference, separated by commas
//   Menu_Quit = Quit                one text: the id (ASCII letters, digits and "_") and, after
//                                   "=", the text with the blanks around it dropped; "\n" is a
//                                   line break and "\\" a backslash, no other escape exists
//   [aliases]                       the alias section
//   enGB = enUS                     an alias code and the language it stands for
//
// The first language section gives the ids and their order; every other language gives exactly
// the same ids. Codes are compared without regard to letter case: no two languages, no two
// aliases, and no alias and language may share a code, and an alias must name a language.
//
// Caller list (same line rules): "<id> <arguments>", where the arguments are the printf
// conversions of what the callers pass, in order ("Install_Space_Requirements %s %s"), or "-"
// for a text the program shows as it is. Every listed id must be in the source.
//
// Everything here is single-threaded and throws nothing: failures come back as messages naming
// the file and line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/strings/format/conversions.h"

namespace StrTable {

struct LanguageSource {
    std::string code;    // four ASCII letters
    std::string region;  // up to two ASCII letters
    std::string displayName;
    bool decimalComma = false;
    std::vector<std::string> localisationNames;
    std::vector<std::string> fonts;
    std::vector<std::string> texts;  // one per id of StringSource::ids, in that order
    std::vector<int> textLines;      // the source line of each text
};

struct StringSource {
    std::vector<std::string> ids;                              // id order
    std::vector<LanguageSource> languages;                     // record order
    std::vector<std::pair<std::string, std::string>> aliases;  // alias, language; source order
};

struct CallerEntry {
    std::string id;
    bool formatted = false;  // false: "-", shown as it is
    std::vector<Bootstrapper::StringFormat::ArgumentKind> arguments;
    int line = 0;
};

// Either a value or the reason there is none.
template <typename T>
struct Parsed {
    std::optional<T> value;
    std::string error;  // "<file>:<line>: <reason>" when value is empty
};

// `name` is used only in messages.
Parsed<StringSource> ParseStringSource(std::string_view text, std::string_view name);
Parsed<std::vector<CallerEntry>> ParseCallerList(std::string_view text, std::string_view name);

// The mismatches between the source and the callers' list, one message each: a listed id the
// source lacks, and every language's text of a formatted id whose conversions are refused or
// differ from what the callers pass. Empty when everything matches.
std::vector<std::string> CheckCallers(const StringSource& source, std::string_view sourceName,
                                      const std::vector<CallerEntry>& callers,
                                      std::string_view callersName);

}  // namespace StrTable
