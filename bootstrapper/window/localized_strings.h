// The localised string table's free functions, as the engine and the window use them, and the
// point where the window's string table registers itself.
//
// While no table is registered the functions behave as a table whose only language is the
// default, "enUS", with no strings: every locale resolves to "enUS", the current language stays
// "enUS", and a string id shows as itself in braces. Sizes and rates in placeholders are put in
// as given, unformatted. With a table registered, each function answers what the table answers.
//
// Threads: the functions may be called on any thread; a registered table must be safe for that.
// Register (and clear) the table on the main thread while the engine's thread is not running;
// it is not owned and must stay alive while registered.
#pragma once

#include <map>
#include <string>

namespace Bootstrapper {

inline constexpr char kDefaultLanguageCode[] = "enUS";

// The window's string table, as the functions below ask it.
class StringTable {
public:
    virtual std::string GetCurrentLanguage() = 0;
    virtual void SetCurrentLanguage(const std::string& locale) = 0;
    virtual std::string GetLanguageCode(const std::string& locale) = 0;
    virtual std::string GetLanguageRegion(const std::string& locale) = 0;
    virtual std::string GetLocalizedString(const std::string& id) = 0;
    virtual bool FormatPlaceholders(std::string& text,
                                    const std::map<std::string, std::string>& values) = 0;

protected:
    ~StringTable() = default;  // never destroyed through this interface
};

// Makes `table` the one the functions below ask; null goes back to the built-in behaviour.
void SetStringTable(StringTable* table);

// The current language's code.
std::string GetCurrentLanguage();

// Makes the language the table finds for `locale` current.
void SetCurrentLanguage(const std::string& locale);

// The code of the language the table finds for `locale` (the language itself, the target of an
// alias, else the default language).
std::string GetLanguageCode(const std::string& locale);

// The region stored with that language; empty when the table stores none.
std::string GetLanguageRegion(const std::string& locale);

// The current language's string of `id`; "{id}" when the table has none.
std::string GetLocalizedString(const std::string& id);

// Replaces each "{key}", "{key:bytes}" and "{key:bps}" whose key is in `values` by its value,
// keys in map order. Always true without a table.
bool FormatPlaceholders(std::string& text, const std::map<std::string, std::string>& values);

}  // namespace Bootstrapper
