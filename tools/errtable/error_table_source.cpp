/*
 * Reads the two kinds of source text line by line and stops at the first error, which comes back
 * through Fail as a message without a value. ParseLanguageList runs first, because
 * ParseCategorySource relies on what it has proved: the base language is listed and has texts of
 * its own. Both readers work in two stages. The loop over the lines checks what one line can show,
 * then later passes check what needs the whole text, such as share targets and codes missing from
 * the base language. For those later messages, line indexes are kept beside the parsed data.
 */
#include "tools/errtable/error_table_source.h"
#include "tools/source_text/source_text.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "core/string/utf.h"

namespace ErrTable {
namespace {

using SourceText::IsBlank;
using SourceText::SplitLines;
using SourceText::Trim;

// The line is trimmed first, so an indented "#" starts a comment too. The emptiness test has to
// come first, as front() needs at least one character.
bool IsSkipped(std::string_view line) {
    std::string_view t = Trim(line);
    return t.empty() || t.front() == '#';
}

// Compares ASCII ranges directly, so the result does not depend on the locale and no byte of a
// multi-byte UTF-8 character passes.
bool IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The pattern of small and capital letters is not checked, and tags are compared exactly
// elsewhere: "ENUS" passes here but does not match "enUS".
bool IsTag(std::string_view s) {
    return s.size() == 4 && std::all_of(s.begin(), s.end(), IsLetter);
}

// A capital letter, then letters and digits.
bool IsCodeName(std::string_view s) {
    if (s.empty() || s.front() < 'A' || s.front() > 'Z')
        return false;
    // The first character is tested again here, harmlessly. A single capital letter such as "A" is
    // a complete name.
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return IsLetter(c) || (c >= '0' && c <= '9'); });
}

bool IsCategory(std::string_view s) {
    return s.size() == 3 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Takes the zero-based index of the loops and prints it one-based: index 2 in "c.txt" gives
// "c.txt:3: ...".
std::string Where(std::string_view name, size_t line_index, std::string_view reason) {
    return std::string(name) + ":" + std::to_string(line_index + 1) + ": " + std::string(reason);
}

constexpr std::string_view kNamesSection = "[names]";

// T appears only in the return type, so callers must spell it out. The value stays unset, and that
// is how a caller recognises a failure.
template <typename T>
Parsed<T> Fail(std::string message) {
    Parsed<T> result;
    result.error = std::move(message);
    return result;
}

}  // namespace

Parsed<LanguageList> ParseLanguageList(std::string_view text, std::string_view name) {
    LanguageList list;
    std::set<std::string> seen;
    // Runs parallel to list.entries: element k is the line of entry k, for errors found after the
    // loop.
    std::vector<size_t> entry_lines;
    size_t base_line = 0;
    std::vector<std::string_view> lines = SplitLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (IsSkipped(lines[i]))
            continue;
        std::string_view line = Trim(lines[i]);
        if (line.substr(0, 5) == "base " || line.substr(0, 5) == "base\t") {
            if (!list.base.empty())
                return Fail<LanguageList>(Where(name, i, "second base line"));
            std::string_view tag = Trim(line.substr(5));
            if (!IsTag(tag))
                return Fail<LanguageList>(Where(name, i, "base is not a 4-letter tag"));
            list.base = std::string(tag);
            base_line = i;
            continue;
        }
        LanguageEntry entry;
        size_t eq = line.find('=');
        // Without "=" eq is npos, and substr then takes the whole line, so plain and sharing
        // entries use the same path.
        std::string_view tag = Trim(line.substr(0, eq));
        if (!IsTag(tag))
            return Fail<LanguageList>(Where(name, i, "expected a 4-letter tag"));
        entry.tag = std::string(tag);
        if (eq != std::string_view::npos) {
            std::string_view target = Trim(line.substr(eq + 1));
            if (!IsTag(target)) {
                return Fail<LanguageList>(Where(name, i, "expected a 4-letter tag after '='"));
            }
            // The later pass would reject this too, but as a language that "itself shares its
            // texts"; testing here gives the clearer message.
            if (target == tag)
                return Fail<LanguageList>(Where(name, i, "a tag shares with itself"));
            entry.shares_with = std::string(target);
        }
        if (!seen.insert(entry.tag).second) {
            return Fail<LanguageList>(Where(name, i, "tag listed twice: " + entry.tag));
        }
        list.entries.push_back(std::move(entry));
        entry_lines.push_back(i);
    }
    if (list.entries.empty())
        return Fail<LanguageList>(std::string(name) + ": no languages");
    // Sharing goes one step to a language with texts of its own, never along a chain.
    for (size_t k = 0; k < list.entries.size(); ++k) {
        // Targets are looked up only now because an entry may name a language listed further down,
        // as "enGB = enUS" above "enUS" does.
        const LanguageEntry& entry = list.entries[k];
        if (entry.shares_with.empty())
            continue;
        auto target =
            std::find_if(list.entries.begin(), list.entries.end(),
                         [&](const LanguageEntry& e) { return e.tag == entry.shares_with; });
        if (target == list.entries.end()) {
            return Fail<LanguageList>(
                Where(name, entry_lines[k], "unknown tag " + entry.shares_with));
        }
        // With "enGB = enUS" and "enAU = enGB", the entry enAU fails here, since its target enGB
        // has a target too. After this pass one lookup finds the texts of a sharing language.
        if (!target->shares_with.empty()) {
            return Fail<LanguageList>(
                Where(name, entry_lines[k], entry.shares_with + " itself shares its texts"));
        }
    }
    if (list.base.empty())
        return Fail<LanguageList>(std::string(name) + ": no base line");
    auto base = std::find_if(list.entries.begin(), list.entries.end(),
                             [&](const LanguageEntry& e) { return e.tag == list.base; });
    // base_line is meaningful here because an empty list.base has already returned. The end test
    // must come first, as it guards the dereference.
    if (base == list.entries.end() || !base->shares_with.empty()) {
        return Fail<LanguageList>(
            Where(name, base_line, "base must be a listed language with texts of its own"));
    }
    Parsed<LanguageList> result;
    result.value = std::move(list);
    return result;
}

// Sections may come in any order, so a translation or a name can precede the base text it belongs
// to. Such links are checked after the loop, and only then are the gaps filled.
Parsed<CategorySource> ParseCategorySource(std::string_view text, std::string_view name,
                                           const LanguageList& languages) {
    CategorySource source;
    std::map<std::string, std::map<int32_t, std::string>> sections;
    // Has the same keys as sections and holds the line index of each text, so the checks after the
    // loop can name a line.
    std::map<std::string, std::map<int32_t, size_t>> code_lines;
    std::string current;  // tag of the section being read, empty before the first
    bool in_names = false;
    bool names_seen = false;
    std::set<std::string> names_taken;
    std::vector<std::string_view> lines = SplitLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (IsSkipped(lines[i]))
            continue;
        // The untrimmed line is kept for entries: a code must start in the first column, and
        // trailing blanks belong to the text.
        std::string_view line = lines[i];
        std::string_view trimmed = Trim(line);
        // An empty category doubles as the mark that the category line has not been read yet.
        if (source.category.empty()) {
            if (trimmed.substr(0, 9) != "category " && trimmed.substr(0, 9) != "category\t") {
                return Fail<CategorySource>(Where(name, i, "expected \"category XYZ\" first"));
            }
            std::string_view category = Trim(trimmed.substr(9));
            if (!IsCategory(category)) {
                return Fail<CategorySource>(
                    Where(name, i, "category is not three capital letters"));
            }
            source.category = std::string(category);
            continue;
        }
        // Must come before the general "[" test, which would reject this seven-character line for
        // not being six characters long.
        if (trimmed == kNamesSection) {
            if (names_seen)
                return Fail<CategorySource>(Where(name, i, "second [names] section"));
            names_seen = true;
            in_names = true;
            continue;
        }
        if (trimmed.front() == '[') {
            in_names = false;
            if (trimmed.size() != 6 || trimmed.back() != ']' || !IsTag(trimmed.substr(1, 4))) {
                return Fail<CategorySource>(Where(name, i, "expected a section \"[xxXX]\""));
            }
            current = std::string(trimmed.substr(1, 4));
            auto entry = std::find_if(languages.entries.begin(), languages.entries.end(),
                                      [&](const LanguageEntry& e) { return e.tag == current; });
            if (entry == languages.entries.end()) {
                return Fail<CategorySource>(Where(name, i, "language not in the list: " + current));
            }
            if (!entry->shares_with.empty()) {
                return Fail<CategorySource>(
                    Where(name, i, current + " shares the texts of " + entry->shares_with));
            }
            // Looks for the key and not for texts, so a repeated header is caught even when the
            // first section had no lines.
            if (sections.count(current) != 0) {
                return Fail<CategorySource>(Where(name, i, "second section for " + current));
            }
            // Creates the empty entry that the duplicate test above depends on.
            sections[current];
            continue;
        }
        // Entering [names] leaves current as it was, so in_names alone decides where an entry
        // goes. It is needed here because [names] may be the first section.
        if (current.empty() && !in_names)
            return Fail<CategorySource>(Where(name, i, "text before any section"));
        // Code: optional minus and digits at the very start of the line.
        size_t digits_end = 0;
        if (digits_end < line.size() && line[digits_end] == '-')
            ++digits_end;
        while (digits_end < line.size() && line[digits_end] >= '0' && line[digits_end] <= '9') {
            ++digits_end;
        }
        int32_t code = 0;
        // Parsing must use up exactly the scanned characters. A lone "-" fails for want of digits,
        // and 2147483648 fails as out of range, while -2147483648 is accepted.
        auto [end, ec] = std::from_chars(line.data(), line.data() + digits_end, code);
        if (digits_end == 0 || ec != std::errc() || end != line.data() + digits_end) {
            return Fail<CategorySource>(Where(name, i, "expected a signed 32-bit code"));
        }
        // "12" ends right after the digits and "12a" has no blank there; both fail. The size test
        // keeps the index in range.
        if (digits_end == line.size() || !IsBlank(line[digits_end])) {
            return Fail<CategorySource>(
                Where(name, i, "expected blanks and a text after the code"));
        }
        size_t text_start = digits_end;
        while (text_start < line.size() && IsBlank(line[text_start]))
            ++text_start;
        // Only the blanks before the text are dropped. For "12   " the start equals the line's
        // size, which substr allows, and the message is empty.
        std::string_view message = line.substr(text_start);
        if (in_names) {
            // Names are trimmed at both ends, unlike texts. A missing name becomes empty and fails
            // the next test.
            const std::string_view code_name = Trim(message);
            if (!IsCodeName(code_name)) {
                return Fail<CategorySource>(
                    Where(name, i, "expected a name: a capital letter, then letters and digits"));
            }
            if (!source.names.emplace(code, std::string(code_name)).second) {
                return Fail<CategorySource>(
                    Where(name, i, "code " + std::to_string(code) + " named twice"));
            }
            // Codes and names must each be unique. "1 One" and "2 One" have different codes but
            // would both yield the constant kOneCode.
            if (!names_taken.insert(std::string(code_name)).second) {
                return Fail<CategorySource>(
                    Where(name, i, "name " + std::string(code_name) + " given twice"));
            }
            continue;
        }
        if (message.empty())
            return Fail<CategorySource>(Where(name, i, "empty text"));
        if (!Corvalen::String::IsValidUtf8(message))
            return Fail<CategorySource>(Where(name, i, "text is not UTF-8"));
        if (!sections[current].emplace(code, std::string(message)).second) {
            return Fail<CategorySource>(Where(
                name, i, "code " + std::to_string(code) + " given twice in [" + current + "]"));
        }
        code_lines[current][code] = i;
    }
    if (source.category.empty())
        return Fail<CategorySource>(std::string(name) + ": no category line");
    auto base = sections.find(languages.base);
    // A base section with a header but no lines exists in the map, hence the second test.
    if (base == sections.end() || base->second.empty()) {
        return Fail<CategorySource>(std::string(name) + ": no texts for the base language " +
                                    languages.base);
    }
    for (const auto& [code, text] : base->second)
        source.codes.push_back(code);  // map: ascending
    // Walks tags and codes in map order, so with several unknown codes the one reported need not
    // be the earliest in the text. The base section passes trivially.
    for (const auto& [tag, texts] : sections) {
        for (const auto& [code, text] : texts) {
            if (base->second.count(code) == 0) {
                return Fail<CategorySource>(
                    Where(name, code_lines[tag][code],
                          "code " + std::to_string(code) + " has no text in the base language"));
            }
        }
    }
    if (names_seen) {
        for (int32_t code : source.codes) {
            // Checked in this direction only, which lets a name stand for a code without a text.
            // The line lookup finds an entry because source.codes was built from the base section.
            if (source.names.count(code) == 0) {
                return Fail<CategorySource>(
                    Where(name, code_lines[languages.base][code],
                          "code " + std::to_string(code) + " has no name in the [names] section"));
            }
        }
    }
    for (const LanguageEntry& entry : languages.entries) {
        if (!entry.shares_with.empty())
            continue;
        // Each list runs parallel to source.codes. With codes -1, 12, 13 and only 12 translated,
        // the list is base text, translation, base text. Languages that share get no list.
        std::vector<std::string>& out = source.texts[entry.tag];
        const std::map<int32_t, std::string>* own = nullptr;
        if (auto it = sections.find(entry.tag); it != sections.end())
            own = &it->second;
        for (int32_t code : source.codes) {
            // The base end iterator only gives both branches a common type; the test of own on the
            // next line keeps it from being compared.
            auto hit = own ? own->find(code) : base->second.end();
            out.push_back(own && hit != own->end() ? hit->second : base->second.at(code));
        }
    }
    Parsed<CategorySource> result;
    result.value = std::move(source);
    return result;
}

}  // namespace ErrTable
