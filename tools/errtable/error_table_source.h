// The readable source of the built-in error-message tables, and its reader.
//
// Two kinds of file make up the source (both UTF-8, one entry a line, "#" starts a comment line,
// blank lines are ignored, a trailing carriage return is dropped):
//
//   languages file: the language directory in its order, one tag a line. "enGB = enUS" lists a
//     language that has no texts of its own and shares the text block of another; "base enUS"
//     names the language whose texts fill every gap (it must be listed and must not share).
//
//   category file: "category BTS" first, then sections "[enUS]" with lines "<code> <text>". The
//     code is signed 32-bit decimal, the text runs from the first character after the blanks that
//     follow the code to the end of the line and is stored byte for byte: no escapes, so "\n"
//     stays the two characters backslash and n. The base language's section defines the code
//     list; any other language may leave codes out (or have no section at all) and then gets the
//     base text.
//     A category may also have a section "[names]" with lines "<code> <Name>": the name by which
//     the program's code refers to that code (CamelCase: a capital letter, then letters and
//     digits; the generated constant is "k<Name>Code"). With that section every code of the base
//     language needs a name; a name may also stand for a code without a text of its own (the
//     engine's code that carries an agent error, whose messages are the agent table's). No code
//     and no name twice.
//
// Everything here is single-threaded and throws nothing: failures come back as a message naming
// the file and line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ErrTable {

// One entry of the language directory.
struct LanguageEntry {
    std::string tag;          // four characters, e.g. "enUS"
    std::string shares_with;  // empty, or the tag whose text block this entry points to
};

struct LanguageList {
    std::vector<LanguageEntry> entries;  // directory order
    std::string base;                    // tag whose texts fill the gaps of the others
};

// One category with its texts per language, gaps already filled from the base language.
struct CategorySource {
    std::string category;                                   // three letters, e.g. "BTS"
    std::vector<int32_t> codes;                             // ascending, no repeats
    std::map<std::string, std::vector<std::string>> texts;  // tag -> one text per code
    std::map<int32_t, std::string> names;                   // code -> name; empty without
                                                            // a "[names]" section
};

// Either a value or the reason there is none.
template <typename T>
struct Parsed {
    std::optional<T> value;
    std::string error;  // "<file>:<line>: <reason>" when value is empty
};

// `name` is used only in error messages.
Parsed<LanguageList> ParseLanguageList(std::string_view text, std::string_view name);

// Reads one category file against a language list that ParseLanguageList accepted.
Parsed<CategorySource> ParseCategorySource(std::string_view text, std::string_view name,
                                           const LanguageList& languages);

}  // namespace ErrTable
