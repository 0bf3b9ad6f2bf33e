// The localised string table: every text the setup program shows, by language and string id,
// read in place from the bytes of the bundle resource "Strings" of type "bin" (the layout is in
// gui/strings/format/string_table_layout.h).
//
// The table holds the languages (code, region, display name, decimal comma, localisation names),
// language aliases, the font families of each language and one string per string id and
// language. Language codes are four letters, language then region ("enUS"); lookups by code and
// alias ignore letter case.
//
// Construction reads the bytes once and checks every count, offset and string against their
// size. Missing or refused bytes give the empty table: no languages and no strings; every locale
// resolves to "enUS" (the code, without a record), the current language stays "enUS", a string
// id shows as itself in braces and a language has no font, as without any table
// (bootstrapper/window/localized_strings.h). So a missing table never stops the program.
//
// Threads: every member may be called on any thread once the table is constructed. The current
// language is guarded by the table's own lock; everything else is fixed by construction and read
// without one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "bootstrapper/window/localized_strings.h"
#include "gui/strings/format/conversions.h"
#include "gui/strings/format/string_table_layout.h"

namespace Bootstrapper {

// Longest result of FormatLocalized, in bytes.
inline constexpr size_t kMaxFormattedLength = 1023;

// The text FindLanguage's failure carries.
inline constexpr char kLanguageNotFound[] = "unordered_map::at: key not found";

namespace internal {

// Hashes and compares keys by their characters upper-cased with the global locale's character
// classification; the hash is boost's hash_combine over those characters, from 0.
struct UpperCaseHash {
    size_t operator()(const std::string& key) const;
};
struct UpperCaseEqual {
    bool operator()(const std::string& a, const std::string& b) const;
};
template <typename Value>
using CaseInsensitiveMap = std::unordered_map<std::string, Value, UpperCaseHash, UpperCaseEqual>;

// The argument kinds FormatLocalized passes on, by C++ type.
template <typename T>
struct FormatArgument {
    static_assert(sizeof(T) == 0,
                  "FormatLocalized takes int, unsigned, long, long long (signed or unsigned), "
                  "double, float, const char* and std::string arguments");
};
template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
         sizeof(T) >= sizeof(int)) struct FormatArgument<T> {
    static constexpr StringFormat::ArgumentKind kKind = sizeof(T) > sizeof(int)
                                                            ? StringFormat::ArgumentKind::kInt64
                                                            : StringFormat::ArgumentKind::kInt;
    static auto Pass(T value) {
        if constexpr (sizeof(T) > sizeof(int))
            return static_cast<
                std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(value);
        else
            return value;
    }
};
template <typename T>
requires std::is_floating_point_v<T> &&(sizeof(T) <= sizeof(double)) struct FormatArgument<T> {
    static constexpr StringFormat::ArgumentKind kKind = StringFormat::ArgumentKind::kDouble;
    static double Pass(T value) { return value; }
};
template <>
struct FormatArgument<const char*> {
    static constexpr StringFormat::ArgumentKind kKind = StringFormat::ArgumentKind::kString;
    static const char* Pass(const char* value) { return value; }
};
template <>
struct FormatArgument<char*> : FormatArgument<const char*> {};
template <>
struct FormatArgument<std::string> {
    static constexpr StringFormat::ArgumentKind kKind = StringFormat::ArgumentKind::kString;
    static const char* Pass(const std::string& value) { return value.c_str(); }
};

// `format` filled with the arguments after `count`, whose kinds are `kinds`, into at most
// kMaxFormattedLength bytes; "{id}" when the format's conversions are refused or ask for more
// arguments, or other kinds, than are given.
std::string FormatChecked(const char* format, const char* id,
                          const StringFormat::ArgumentKind* kinds, size_t count, ...);

}  // namespace internal

class LocalizedStringTable final : public StringTable {
public:
    using LanguageRecord = StringFormat::LanguageRecord;

    // What the table asks of the system. An empty function answers "" or false.
    struct SystemHooks {
        // The element of `names` that best matches the user's language preferences; "" when
        // none does.
        std::function<std::string(const std::vector<std::string>& names)> preferredLocalization;
        // Whether a font family is installed.
        std::function<bool(const std::string& family)> isFontFamilyAvailable;
    };
    // The platform's answers (platform/bundle, gui/resources).
    static SystemHooks PlatformHooks();

    // Reads the table in `data` (`size` bytes; not owned: they must stay valid and unchanged for
    // the table's life), then chooses the starting language from the user's preferences and
    // filters the languages that must not be offered. Null or refused bytes, or a table whose
    // rules cannot choose a starting language (no "enUS" to fall back on), give the empty table.
    LocalizedStringTable(const uint8_t* data, size_t size, SystemHooks hooks = PlatformHooks());
    LocalizedStringTable(const LocalizedStringTable&) = delete;
    LocalizedStringTable& operator=(const LocalizedStringTable&) = delete;

    // False for the empty table; GetLoadError then says why.
    bool IsLoaded() const { return loaded_; }
    const std::string& GetLoadError() const { return loadError_; }

    // The record for `code`, the first of: "enUS" when code is filtered; code's own record
    // (letter case ignored); the record of its alias's target; "enUS" while no preferred language
    // is known, else the preferred language. Throws std::out_of_range with kLanguageNotFound when
    // the record that step names does not exist (the later steps are not tried). The empty table
    // answers null and never throws.
    const LanguageRecord* FindLanguage(const std::string& code) const;

    // The current language's string of `id` (ids compare case-sensitively); "{id}" when the table
    // has no such id.
    std::string GetString(const std::string& id) const;

    // The code of the language whose localisation names hold the platform's best match for the
    // user's preferences; "" when none does.
    std::string GetSystemLanguage() const;
    const std::string& GetPreferredLanguage() const { return preferredCode_; }
    // The language codes in record order, less the filtered ones.
    const std::vector<std::string>& GetAvailableLanguages() const { return availableCodes_; }
    // Language code to display name.
    const std::map<std::string, std::string>& GetLanguageNames() const { return displayNames_; }
    // The first of `code`'s font families that is installed; "" when it has none installed.
    std::string GetLanguageFont(const std::string& code) const;

    // A byte count for people: "--" for 0 when dashForZero is set; otherwise the count in the
    // largest decimal unit (1000) up to terabytes that keeps it below 1000, with at most four
    // significant digits (1.23, 12.3, 123, 1000 and up unchanged), put into the unit's string
    // ("Bytes", "Kilobytes", "Megabytes", "Gigabytes", "Terabytes", each with one "%s"); in a
    // language that writes a decimal comma the first "." of the result becomes ",".
    std::string FormatSize(int64_t bytes, bool dashForZero) const;

    // The string of `id` used as a printf format for `args` (see internal::FormatArgument for
    // the types taken), at most kMaxFormattedLength bytes. The format's conversions are checked
    // against the arguments first: a format that asks for more arguments, or others, than are
    // given yields "{id}" rather than reading what is not there.
    template <typename... Args>
    std::string FormatLocalized(const std::string& id, const Args&... args) const {
        const std::array<StringFormat::ArgumentKind, sizeof...(Args)> kinds = {
            internal::FormatArgument<std::decay_t<Args>>::kKind...};
        return internal::FormatChecked(GetString(id).c_str(), id.c_str(), kinds.data(),
                                       kinds.size(),
                                       internal::FormatArgument<std::decay_t<Args>>::Pass(args)...);
    }

    // ---- StringTable, as the engine asks ----

    std::string GetCurrentLanguage() override;
    // Makes FindLanguage's record for `locale` current (it may throw as FindLanguage does). The
    // empty table stays at "enUS".
    void SetCurrentLanguage(const std::string& locale) override;
    // The code and the region of FindLanguage's record for `locale`; "enUS" and "" for the empty
    // table.
    std::string GetLanguageCode(const std::string& locale) override;
    std::string GetLanguageRegion(const std::string& locale) override;
    std::string GetLocalizedString(const std::string& id) override { return GetString(id); }
    // ReplacePlaceholder for each entry in key order; always true.
    bool FormatPlaceholders(std::string& text,
                            const std::map<std::string, std::string>& values) override;

private:
    bool Load(std::string* error);
    void Clear();
    // preferredCode_ = the code of FindLanguage's record for the system language.
    void PickPreferredLanguage();
    // Drops the codes listed in the current language's "Filtered_Languages" (separated by "|")
    // from the available ones, and picks the preferred language again when it was one of them.
    void FilterLanguages();
    void SetCurrentRecord(const LanguageRecord* record);
    const LanguageRecord& At(const std::string& code) const;  // throws as FindLanguage

    const uint8_t* data_;  // not owned
    size_t size_;
    SystemHooks hooks_;
    bool loaded_ = false;
    std::string loadError_;
    StringFormat::TableContents contents_;  // views into data_

    std::map<std::string, int32_t> stringIds_;
    internal::CaseInsensitiveMap<std::string> aliases_;
    internal::CaseInsensitiveMap<std::vector<std::string>> fonts_;
    internal::CaseInsensitiveMap<const LanguageRecord*> languages_;  // into contents_
    std::string preferredCode_;
    std::vector<std::string> availableCodes_;
    std::set<std::string> filteredCodes_;
    std::map<std::string, std::string> displayNames_;
    uint64_t localisationNameCount_ = 0;

    mutable std::mutex currentLock_;                 // guards the two below
    const LanguageRecord* currentRecord_ = nullptr;  // null only in the empty table
    std::string currentCode_ = kDefaultLanguageCode;
};

// Puts `value` in place of each "{key}", "{key:bytes}" and "{key:bps}" of `text` (the suffixes
// mark sizes and rates, which the caller has already formatted). Only the placeholder at hand is
// replaced: a "{key" followed by anything else is left alone, and the search goes on after each
// inserted value, so a value is never searched again for the same key.
void ReplacePlaceholder(std::string& text, const std::string& key, const std::string& value);

}  // namespace Bootstrapper
