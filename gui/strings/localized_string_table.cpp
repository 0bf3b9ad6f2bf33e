/*
 * Answers lookups of strings, languages, fonts and size texts from table bytes that the
 * constructor checks and indexes once. ReadTable fills contents_ with views into data_, and the
 * maps built from it hold copies, except languages_, whose values point at the records inside
 * contents_. The starting language is then settled in a fixed order: the preferred code, the
 * current record, and the filter list read in that current language. Most lookups by locale go
 * through FindLanguage. After construction only currentRecord_ and currentCode_ change, both under
 * currentLock_.
 */
#include "gui/strings/localized_string_table.h"

#include <boost/container_hash/hash.hpp>

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <stdexcept>
#include <string_view>

#include "bootstrapper/errors/placeholders.h"
#include "core/format/printf.h"
#include "core/string/ascii.h"
#include "gui/resources/bundle_resources.h"
#include "platform/bundle/preferred_localizations.h"

namespace Bootstrapper {
namespace internal {

// Must agree with UpperCaseEqual: keys that differ only in letter case have to give the same hash,
// or the map would search the wrong bucket. "enUS" and "ENUS" both mix in E, N, U, S.
size_t UpperCaseHash::operator()(const std::string& key) const {
    size_t seed = 0;
    for (char c : key)
        boost::hash_combine(seed, Corvalen::String::Ascii::ToUpper(c));
    return seed;
}

bool UpperCaseEqual::operator()(const std::string& a, const std::string& b) const {
    return Corvalen::String::Ascii::EqualNoCase(a, b);
}

// The size test has to come before std::equal, which reads wanted.size() entries of `kinds`.
// Arguments beyond those the format asks for are allowed: a format wanting one int passes with an
// int and a string given.
std::string FormatChecked(const char* format, const char* id,
                          const StringFormat::ArgumentKind* kinds, size_t count, ...) {
    std::vector<StringFormat::ArgumentKind> wanted;
    if (!StringFormat::ParseConversions(format, &wanted, nullptr) || wanted.size() > count ||
        !std::equal(wanted.begin(), wanted.end(), kinds)) {
        return std::string("{") + id + "}";
    }
    // One byte more than the longest result, for the NUL; longer text is cut.
    char buffer[kMaxFormattedLength + 1];
    va_list args;
    va_start(args, count);
    Corvalen::String::VSNPrintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

}  // namespace internal

namespace {

// Indexed by how often FormatSize divided by 1000, so the order matters, and the last index, 4, is
// the limit in its loop.
constexpr const char* kUnitIds[] = {"Bytes", "Kilobytes", "Megabytes", "Gigabytes", "Terabytes"};
constexpr char kFilteredLanguagesId[] = "Filtered_Languages";

}  // namespace

LocalizedStringTable::SystemHooks LocalizedStringTable::PlatformHooks() {
    SystemHooks hooks;
    hooks.preferredLocalization = [](const std::vector<std::string>& names) {
        return Platform::Bundle::PreferredLocalization(names);
    };
    hooks.isFontFamilyAvailable = &IsFontFamilyAvailable;
    return hooks;
}

LocalizedStringTable::LocalizedStringTable(const uint8_t* data, size_t size, SystemHooks hooks)
    : data_(data), size_(size), hooks_(std::move(hooks)) {
    aliases_.max_load_factor(1.0f);
    fonts_.max_load_factor(1.0f);
    languages_.max_load_factor(1.0f);
    if (data_ == nullptr) {
        loadError_ = "there is no string table";
        return;
    }
    std::string error;
    // Load can fail after it has filled the maps, so Clear has to bring back the empty state.
    if (!Load(&error)) {
        Clear();
        loadError_ = error;
    }
}

bool LocalizedStringTable::Load(std::string* error) {
    if (!StringFormat::ReadTable(data_, size_, &contents_, error))
        return false;
    for (size_t i = 0; i < contents_.languages.size(); ++i) {
        const LanguageRecord& record = contents_.languages[i];
        const std::string code(record.code);
        // The pointer stays good only while contents_.languages is neither resized nor replaced.
        languages_[code] = &record;
        availableCodes_.push_back(code);
        displayNames_[code] = std::string(contents_.displayNames[i]);
        localisationNameCount_ += record.nameCount;
    }
    for (const auto& [alias, target] : contents_.aliases)
        aliases_[std::string(alias)] = std::string(target);
    // An id's position doubles as its index into each language's string table, which is what
    // StringOf takes.
    for (size_t i = 0; i < contents_.idNames.size(); ++i)
        stringIds_[std::string(contents_.idNames[i])] = static_cast<int32_t>(i);
    for (const StringFormat::FontGroup& group : contents_.fontGroups)
        fonts_[std::string(group.code)] =
            std::vector<std::string>(group.families.begin(), group.families.end());

    // Has to be set before the calls below: FindLanguage answers null until then, and
    // PickPreferredLanguage dereferences the answer.
    loaded_ = true;
    try {
        PickPreferredLanguage();
        SetCurrentRecord(FindLanguage(preferredCode_));
        // This too can end in the catch: if the list filters the preferred language, the new
        // choice is "enUS", which the table may lack.
        FilterLanguages();
    } catch (const std::out_of_range&) {
        *error = "no starting language can be chosen: the table has no \"enUS\" to fall back on";
        return false;
    }
    return true;
}

void LocalizedStringTable::Clear() {
    loaded_ = false;
    contents_ = StringFormat::TableContents();
    stringIds_.clear();
    aliases_.clear();
    fonts_.clear();
    languages_.clear();
    preferredCode_.clear();
    availableCodes_.clear();
    filteredCodes_.clear();
    displayNames_.clear();
    localisationNameCount_ = 0;
    // currentRecord_ pointed into the contents_ replaced above, so it must not survive.
    std::lock_guard<std::mutex> hold(currentLock_);
    currentRecord_ = nullptr;
    currentCode_ = kDefaultLanguageCode;
}

const LocalizedStringTable::LanguageRecord& LocalizedStringTable::At(
    const std::string& code) const {
    const auto found = languages_.find(code);
    // Said explicitly: the standard library's own text for this differs between libraries.
    if (found == languages_.end())
        throw std::out_of_range(kLanguageNotFound);
    return *found->second;
}

const LocalizedStringTable::LanguageRecord* LocalizedStringTable::FindLanguage(
    const std::string& code) const {
    if (!loaded_)
        return nullptr;
    // Comes first because a filtered language keeps its record in languages_. At skips the filter,
    // so "enUS" is found even when it is itself filtered. This set compares letter case, unlike
    // the maps below.
    if (filteredCodes_.count(code) != 0)
        return &At(kDefaultLanguageCode);
    if (languages_.count(code) != 0)
        return &At(code);
    const auto alias = aliases_.find(code);
    if (alias != aliases_.end())
        return &At(alias->second);
    // The preferred code is empty only during the first choice at load; afterwards it is the code
    // of an existing record.
    return &At(preferredCode_.empty() ? std::string(kDefaultLanguageCode) : preferredCode_);
}

std::string LocalizedStringTable::GetString(const std::string& id) const {
    const auto found = stringIds_.find(id);
    if (found == stringIds_.end())
        return "{" + id + "}";
    // Held until the text is copied, so that the record cannot be switched halfway. The id map
    // needs no lock.
    std::lock_guard<std::mutex> hold(currentLock_);
    if (currentRecord_ == nullptr)
        return "{" + id + "}";
    return std::string(
        StringFormat::StringOf(data_, *currentRecord_, static_cast<uint32_t>(found->second)));
}

std::string LocalizedStringTable::GetSystemLanguage() const {
    if (!loaded_)
        return std::string();
    const std::vector<std::string> names(contents_.localisationNames.begin(),
                                         contents_.localisationNames.end());
    const std::string match =
        hooks_.preferredLocalization ? hooks_.preferredLocalization(names) : std::string();
    if (match.empty())
        return std::string();
    // When two languages list the same name, the first record wins.
    for (const LanguageRecord& record : contents_.languages) {
        // ReadTable has refused records whose names run past the list, so names[i] is in range.
        // With firstName 2 and nameCount 1, only names[2] is compared.
        for (size_t i = record.firstName; i < size_t{record.firstName} + record.nameCount; ++i) {
            if (names[i] == match)
                return std::string(record.code);
        }
    }
    return std::string();
}

void LocalizedStringTable::PickPreferredLanguage() {
    preferredCode_ = std::string(FindLanguage(GetSystemLanguage())->code);
}

// Needs the current record to be set, since GetString reads the list in that language.
void LocalizedStringTable::FilterLanguages() {
    if (stringIds_.count(kFilteredLanguagesId) == 0)
        return;
    const std::string list = GetString(kFilteredLanguagesId);
    size_t start = 0;
    while (true) {
        const size_t bar = list.find('|', start);
        // For "koKR||deDE" the parts are "koKR", an empty one and "deDE". In the last round `bar`
        // is npos, and substr cuts the oversized length to what is left.
        filteredCodes_.insert(list.substr(start, bar - start));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    std::erase_if(availableCodes_,
                  [this](const std::string& code) { return filteredCodes_.count(code) != 0; });
    // The preferred code is now filtered, so FindLanguage leads to "enUS". The list is not read
    // again in the new language.
    if (filteredCodes_.count(preferredCode_) != 0) {
        PickPreferredLanguage();
        SetCurrentRecord(FindLanguage(preferredCode_));
    }
}

// Record and code change under one lock, so they always belong together. Null comes from the empty
// table and leaves "enUS" in place.
void LocalizedStringTable::SetCurrentRecord(const LanguageRecord* record) {
    if (record == nullptr)
        return;
    std::lock_guard<std::mutex> hold(currentLock_);
    currentRecord_ = record;
    currentCode_ = std::string(record->code);
}

std::string LocalizedStringTable::GetLanguageFont(const std::string& code) const {
    const auto found = fonts_.find(code);
    if (found == fonts_.end() || !hooks_.isFontFamilyAvailable)
        return std::string();
    for (const std::string& family : found->second) {
        if (hooks_.isFontFamilyAvailable(family))
            return family;
    }
    return std::string();
}

std::string LocalizedStringTable::FormatSize(int64_t bytes, bool dashForZero) const {
    if (bytes == 0 && dashForZero)
        return "--";
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    // Counts below 1000, negative ones included, stay in bytes.
    if (bytes >= 1000) {
        do {
            value /= 1000;
            ++unit;
        } while (unit < 4 && value >= 1000);
    }
    // Independent of the C locale, which a toolkit may have set to write a decimal comma itself.
    char number[64];
    const auto printed =
        std::to_chars(number, number + sizeof number, value, std::chars_format::fixed, 2);
    std::string text(number, printed.ec == std::errc() ? printed.ptr : number);
    // Cuts after rounding to two decimals: "1.23" stays, "12.35" becomes "12.3", "123.46" becomes
    // "123". 999999 prints as "1000.00" and becomes "1000" without moving to the next unit.
    if (text.size() == 5)
        text.pop_back();
    else if (text.size() >= 6)
        text.resize(text.size() - 3);

    std::string result = FormatLocalized(kUnitIds[unit], text);
    bool decimalComma = false;
    {
        // Taken only after FormatLocalized has returned, because GetString inside it takes the
        // same non-recursive mutex.
        std::lock_guard<std::mutex> hold(currentLock_);
        decimalComma = currentRecord_ != nullptr && currentRecord_->decimalComma;
    }
    if (decimalComma) {
        const size_t point = result.find('.');
        if (point != std::string::npos)
            result[point] = ',';
    }
    return result;
}

std::string LocalizedStringTable::GetCurrentLanguage() {
    std::lock_guard<std::mutex> hold(currentLock_);
    return currentCode_;
}

// FindLanguage runs first, so when it throws the current language is unchanged.
void LocalizedStringTable::SetCurrentLanguage(const std::string& locale) {
    SetCurrentRecord(FindLanguage(locale));
}

std::string LocalizedStringTable::GetLanguageCode(const std::string& locale) {
    const LanguageRecord* record = FindLanguage(locale);
    return record != nullptr ? std::string(record->code) : std::string(kDefaultLanguageCode);
}

std::string LocalizedStringTable::GetLanguageRegion(const std::string& locale) {
    const LanguageRecord* record = FindLanguage(locale);
    return record != nullptr ? std::string(record->region) : std::string();
}

bool LocalizedStringTable::FormatPlaceholders(std::string& text,
                                              const std::map<std::string, std::string>& values) {
    // Keys go in map order, so a value put in for "a" may hold "{b}", which the later key "b" then
    // fills.
    for (const auto& [key, value] : values)
        ReplacePlaceholder(text, key, value);
    return true;
}

void ReplacePlaceholder(std::string& text, const std::string& key, const std::string& value) {
    // The engine's error texts are filled by the same rule.
    ReplaceErrorPlaceholder(text, key, value);
}

}  // namespace Bootstrapper
