/*
 * Turns the string source and the callers' list into checked structures and compares the two. Both
 * parsers work line by line, stop at the first error and return it with its line number in place
 * of a value. ParseStringSource gathers each language in an OpenLanguage and, once the whole text
 * is read, puts its texts into the id order of the first language. CheckCallers relies on that
 * shared order to look up a text by the index of its id, so it needs a source that
 * ParseStringSource accepted.
 */
#include "tools/strtable/string_source.h"
#include "tools/source_text/source_text.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/string/ascii.h"
#include "core/string/utf.h"

namespace StrTable {
namespace {

using Bootstrapper::StringFormat::ArgumentKind;

using SourceText::IsBlank;
using SourceText::SplitLines;
using SourceText::Trim;

bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsCode(std::string_view s) {
    return s.size() == 4 && std::all_of(s.begin(), s.end(), IsLetter);
}

bool IsId(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return IsLetter(c) || (c >= '0' && c <= '9') || c == '_';
    });
}

// "\n" and "\\"; false for any other escape or a backslash at the end.
bool Unescape(std::string_view text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out->push_back(text[i]);
            continue;
        }
        if (i + 1 >= text.size())
            return false;
        // The index moves past the escaped character, so it is not read again as the start of
        // another escape: two backslashes followed by n give one backslash and the letter n, not a
        // newline.
        const char next = text[++i];
        if (next == 'n')
            out->push_back('\n');
        else if (next == '\\')
            out->push_back('\\');
        else
            return false;
    }
    return true;
}

std::vector<std::string> SplitList(std::string_view value) {
    std::vector<std::string> out;
    while (true) {
        const size_t comma = value.find(',');
        const std::string_view item = Trim(value.substr(0, comma));
        // Empty items are dropped, so "a, ,b" gives a and b, and an empty value gives an empty
        // list.
        if (!item.empty())
            out.emplace_back(item);
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
    return out;
}

std::string Where(std::string_view name, int line) {
    return std::string(name) + ":" + std::to_string(line) + ": ";
}

template <typename T>
Parsed<T> Error(std::string_view name, int line, const std::string& reason) {
    // The value stays unset, which is how a caller tells failure from success.
    Parsed<T> parsed;
    parsed.error = Where(name, line) + reason;
    return parsed;
}

// One language section while it is read.
struct OpenLanguage {
    LanguageSource language;
    int line = 0;
    bool hasName = false;
    // Kept apart from the region itself, because an empty region is accepted and so cannot show
    // that @region is missing.
    bool hasRegion = false;
    // The line travels with the text because the texts are reordered later, while messages must
    // still point at the place in the source.
    std::map<std::string, std::pair<std::string, int>> texts;  // id -> text, line
};

}  // namespace

Parsed<StringSource> ParseStringSource(std::string_view text, std::string_view name) {
    StringSource source;
    std::vector<OpenLanguage> languages;
    // One set serves both, so an alias can neither repeat another nor reuse a language's code,
    // whichever section comes first. Upper-casing makes codes that differ only in case count as
    // duplicates.
    std::set<std::string> codes;  // upper-cased languages and aliases
    // Runs parallel to source.aliases, index by index. Alias targets are checked only after the
    // whole text is read, when the line number would otherwise be gone.
    std::vector<int> aliasLines;  // the source line of each alias
    enum { kNone, kLanguage, kAliases } section = kNone;
    const std::vector<std::string_view> lines = SplitLines(text);
    for (size_t index = 0; index < lines.size(); ++index) {
        // Blank and comment lines are counted too, so the number matches what an editor shows.
        const int number = static_cast<int>(index) + 1;
        const std::string_view line = Trim(lines[index]);
        // Comment lines are skipped before the UTF-8 check, so their bytes are not validated.
        if (line.empty() || line.front() == '#')
            continue;
        if (!Corvalen::String::IsValidUtf8(line))
            return Error<StringSource>(name, number, "not valid UTF-8");
        if (line.front() == '[') {
            if (line.back() != ']')
                return Error<StringSource>(name, number, "a section header ends with \"]\"");
            // A lone "[" has already failed the test for "]", so the line holds at least two
            // characters and size() - 2 cannot wrap around.
            const std::string_view header = Trim(line.substr(1, line.size() - 2));
            // This word has seven letters and so can never be mistaken for a four-letter language
            // code.
            if (header == "aliases") {
                section = kAliases;
                continue;
            }
            if (!IsCode(header)) {
                return Error<StringSource>(name, number,
                                           "\"" + std::string(header) +
                                               "\" is neither four ASCII letters nor \"aliases\"");
            }
            if (!codes.insert(Corvalen::String::Ascii::ToUpper(header)).second)
                return Error<StringSource>(name, number, std::string(header) + " is given twice");
            languages.emplace_back();
            languages.back().language.code = std::string(header);
            languages.back().line = number;
            section = kLanguage;
            continue;
        }

        // Only the first "=" separates, so a value may contain more of them: "A = x=y" gives the
        // text "x=y".
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            return Error<StringSource>(name, number, "expected \"key = value\"");
        const std::string_view key = Trim(line.substr(0, equals));
        const std::string_view value = Trim(line.substr(equals + 1));

        if (section == kNone)
            return Error<StringSource>(name, number, "an entry before the first section");
        if (section == kAliases) {
            if (!IsCode(key) || !IsCode(value)) {
                return Error<StringSource>(name, number,
                                           "an alias and its language are four ASCII letters each");
            }
            if (!codes.insert(Corvalen::String::Ascii::ToUpper(key)).second) {
                return Error<StringSource>(name, number,
                                           std::string(key) + " is a language or alias already");
            }
            // The target is not looked up yet, which lets an alias stand above the section of its
            // language.
            source.aliases.emplace_back(std::string(key), std::string(value));
            aliasLines.push_back(number);
            continue;
        }

        // The section is kLanguage here, so the list is not empty. The reference is good for this
        // line only, since the next header may reallocate the vector.
        OpenLanguage& open = languages.back();
        LanguageSource& language = open.language;
        // "@" is not allowed in an id, so a setting can never clash with a text. A setting given
        // twice is no error; the later value replaces the earlier one.
        if (!key.empty() && key.front() == '@') {
            if (key == "@name") {
                if (value.empty())
                    return Error<StringSource>(name, number, "the display name is empty");
                language.displayName = std::string(value);
                open.hasName = true;
            } else if (key == "@region") {
                // An empty value passes both tests, so "@region =" is a valid way to state that
                // there is none.
                if (value.size() > 2 || !std::all_of(value.begin(), value.end(), IsLetter))
                    return Error<StringSource>(name, number, "a region is up to two ASCII letters");
                language.region = std::string(value);
                open.hasRegion = true;
            } else if (key == "@decimal") {
                if (value != "comma" && value != "point")
                    return Error<StringSource>(name, number, "@decimal is \"comma\" or \"point\"");
                language.decimalComma = value == "comma";
            } else if (key == "@localizations") {
                language.localisationNames = SplitList(value);
            } else if (key == "@fonts") {
                language.fonts = SplitList(value);
            } else {
                return Error<StringSource>(name, number, "unknown setting " + std::string(key));
            }
            continue;
        }

        if (!IsId(key)) {
            return Error<StringSource>(
                name, number,
                "\"" + std::string(key) + "\" is no string id (ASCII letters, digits and _)");
        }
        std::string unescaped;
        if (!Unescape(value, &unescaped))
            return Error<StringSource>(name, number, "only \\n and \\\\ are escapes");
        const std::string id(key);
        // The map belongs to one language, so the same id may return in the next section but not
        // twice in this one.
        if (!open.texts.emplace(id, std::make_pair(std::move(unescaped), number)).second)
            return Error<StringSource>(name, number, id + " is given twice in " + language.code);
        // The first language defines the ids and their order. Once a second header is read the
        // size is 2 and no id can be added, so a later language may only translate what the first
        // one has. The duplicate check above keeps the ids unique.
        if (languages.size() == 1) {
            source.ids.push_back(id);
        } else if (std::find(source.ids.begin(), source.ids.end(), id) == source.ids.end()) {
            return Error<StringSource>(name, number,
                                       id + " is not an id of " + languages.front().language.code +
                                           ", the first language");
        }
    }

    if (languages.empty())
        return Error<StringSource>(name, static_cast<int>(lines.size()), "no language section");
    // Completeness can be judged only now that every section is closed. Together with the refusal
    // of unknown ids above, this loop leaves each language with exactly the ids of the first,
    // whatever order its own lines had.
    for (OpenLanguage& open : languages) {
        if (!open.hasName || !open.hasRegion) {
            return Error<StringSource>(name, open.line,
                                       open.language.code + " needs @name and @region");
        }
        // The texts in the first language's id order.
        for (const std::string& id : source.ids) {
            auto found = open.texts.find(id);
            if (found == open.texts.end()) {
                return Error<StringSource>(name, open.line,
                                           open.language.code + " has no text for " + id);
            }
            // Both lists grow together, so texts[i] and textLines[i] belong to source.ids[i] in
            // every language. Code that changes one of them must keep the others in step.
            open.language.texts.push_back(std::move(found->second.first));
            open.language.textLines.push_back(found->second.second);
        }
        source.languages.push_back(std::move(open.language));
    }
    // An alias must name a language directly; one that names another alias is refused, because
    // only source.languages is searched. Case is ignored, as it is for duplicates.
    for (size_t i = 0; i < source.aliases.size(); ++i) {
        const std::string target = Corvalen::String::Ascii::ToUpper(source.aliases[i].second);
        const bool found = std::any_of(
            source.languages.begin(), source.languages.end(), [&target](const LanguageSource& l) {
                return Corvalen::String::Ascii::ToUpper(l.code) == target;
            });
        if (!found) {
            return Error<StringSource>(name, aliasLines[i],
                                       "the alias " + source.aliases[i].first + " names " +
                                           source.aliases[i].second + ", which is no language");
        }
    }
    Parsed<StringSource> parsed;
    parsed.value = std::move(source);
    return parsed;
}

// Each line is an id, a blank and the conversions its callers pass, such as "NAME %s %d", or "-"
// for a text that is not formatted. The ids are not compared with the source here; that is left to
// CheckCallers.
Parsed<std::vector<CallerEntry>> ParseCallerList(std::string_view text, std::string_view name) {
    std::vector<CallerEntry> entries;
    std::set<std::string> seen;
    const std::vector<std::string_view> lines = SplitLines(text);
    for (size_t index = 0; index < lines.size(); ++index) {
        const int number = static_cast<int>(index) + 1;
        const std::string_view line = Trim(lines[index]);
        if (line.empty() || line.front() == '#')
            continue;
        size_t blank = 0;
        while (blank < line.size() && !IsBlank(line[blank]))
            ++blank;
        const std::string_view id = line.substr(0, blank);
        // When the line is an id alone, blank equals the size; substr allows that and gives an
        // empty view.
        const std::string_view arguments = Trim(line.substr(blank));
        if (!IsId(id))
            return Error<std::vector<CallerEntry>>(name, number, "expected \"<id> <arguments>\"");
        if (!seen.insert(std::string(id)).second)
            return Error<std::vector<CallerEntry>>(name, number,
                                                   std::string(id) + " is listed twice");
        CallerEntry entry;
        entry.id = std::string(id);
        entry.line = number;
        // With "-" the entry keeps an empty argument list and is not marked as formatted.
        // Conversions that parse to an empty list are refused below, so a formatted entry has at
        // least one argument.
        if (arguments != "-") {
            std::string reason;
            if (!Bootstrapper::StringFormat::ParseConversions(arguments, &entry.arguments,
                                                              &reason) ||
                entry.arguments.empty()) {
                return Error<std::vector<CallerEntry>>(
                    name, number,
                    "the arguments are printf conversions such as \"%s %d\", or \"-\"" +
                        (reason.empty() ? std::string() : ": " + reason));
            }
            entry.formatted = true;
        }
        entries.push_back(std::move(entry));
    }
    Parsed<std::vector<CallerEntry>> parsed;
    parsed.value = std::move(entries);
    return parsed;
}

// Problems are collected instead of stopping at the first, so one run reports all mismatches. An
// empty result means that the two inputs agree.
std::vector<std::string> CheckCallers(const StringSource& source, std::string_view sourceName,
                                      const std::vector<CallerEntry>& callers,
                                      std::string_view callersName) {
    std::vector<std::string> problems;
    for (const CallerEntry& entry : callers) {
        const auto found = std::find(source.ids.begin(), source.ids.end(), entry.id);
        if (found == source.ids.end()) {
            problems.push_back(Where(callersName, entry.line) + entry.id +
                               " is not in the string source");
            continue;
        }
        // For an unformatted text presence is enough; its content is not parsed, so a percent sign
        // in it raises no complaint.
        if (!entry.formatted)
            continue;
        // The position in source.ids is also the position in each language's texts and textLines.
        const size_t index = static_cast<size_t>(found - source.ids.begin());
        for (const LanguageSource& language : source.languages) {
            std::vector<ArgumentKind> kinds;
            std::string reason;
            const std::string where = Where(sourceName, language.textLines[index]) + "[" +
                                      language.code + "] " + entry.id;
            // Each language is parsed on its own, because a translation may have lost or changed a
            // conversion that the first language has right.
            if (!Bootstrapper::StringFormat::ParseConversions(language.texts[index], &kinds,
                                                              &reason)) {
                // The vectors are compared by length and order, so the same kinds in another
                // sequence count as a mismatch too.
                problems.push_back(where + ": " + reason);
            } else if (kinds != entry.arguments) {
                problems.push_back(
                    where + " takes " + Bootstrapper::StringFormat::DescribeKinds(kinds) +
                    ", its callers pass " +
                    Bootstrapper::StringFormat::DescribeKinds(entry.arguments) + " (" +
                    std::string(callersName) + ":" + std::to_string(entry.line) + ")");
            }
        }
    }
    return problems;
}

}  // namespace StrTable
