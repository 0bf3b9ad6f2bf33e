/*
 * Works out the language of an installed game from the game's own files. The settings select one
 * detector, which gets the game folder and either fills in a locale such as "deDE" and returns
 * true, or returns false and leaves the caller's string as it was. Where a game has several
 * sources, they are tried in a fixed order and the first usable one wins. Codes read from text are
 * mostly looked up in a table of known locales, which also settles their spelling.
 */
#include "bootstrapper/locale/game_locale.h"

// Must stand before the include: it maps the generic pcre2 names to the 8-bit functions, which
// match the char text used here.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "bootstrapper/archive_files/archive_files.h"
#include "core/file/directory_utils.h"
#include "core/file/file_api.h"
#include "core/file/file_utils.h"
#include "core/file/path_forms.h"
#include "core/string/ascii.h"
#include "core/string/path.h"
#include "core/string/utf.h"

namespace Bootstrapper {
namespace {

// The order matters as well as the content: when several locales are installed, the asset search
// returns the first entry that has a file, so "enGB" wins over "enUS".
constexpr const char* kQx5Locales[] = {"enGB", "enUS", "koKR", "zhCN", "zhTW",
                                       "deDE", "enSG", "esES", "esMX", "frFR",
                                       "itIT", "plPL", "ptBR", "ptPT", "ruRU"};
// Also searched in order, for the data folders.
constexpr const char* kZuqLocales[] = {"enGB", "enUS", "koKR", "zhCN", "zhTW",
                                       "deDE", "enCN", "enTW", "esES", "esMX",
                                       "frFR", "itIT", "ptBR", "ptPT", "ruRU"};
// The position is the meaning here: the byte stored in the game's archive indexes this table, so 2
// gives "deDE". Entries must not be moved or removed.
constexpr const char* kXz4Locales[] = {"enUS", "esES", "deDE", "frFR", "ptBR", "itIT", "jaJP",
                                       "koKR", "zhCN", "zhTW", "plPL", "ruRU", "enKR"};

constexpr const char* kQx5DataArchive = "Mods/Core.QX5Mod/Base.QX5Data";
constexpr const char* kQx5ModFolder = "Mods/Core.QX5Mod";
constexpr const char* kQx5ProductLocaleFile = "ProductLocale.txt";
constexpr const char* kQx5AssetsExtension = ".QX5Assets";
constexpr const char* kZuqConfigFolder = "KVF";
constexpr const char* kZuqDataFolder = "Data";
constexpr const char* kXz4Archive = "/xz4data.zqv";
constexpr const char* kXz4LocaleFile = "data/local/use";
constexpr const char* kVq9Archive = "/QorxLocal.zqv";
constexpr const char* kVq9ConfigFile = "config.txt";
// The leading newline ties the match to the start of a line.
constexpr char kVq9Section[] = "\n[Ostravel]";
// Includes the opening quote, so the value starts right after the match.
constexpr char kVq9LanguageKey[] = "\nLANGID='";

constexpr int32_t kPathCapacity = 1024;

std::string Join(const std::string& folder, const std::string& name) {
    char path[kPathCapacity];
    Corvalen::File::CombinePath(path, kPathCapacity, folder.c_str(), name.c_str());
    return path;
}

// The table's spelling of `code` (compared without case), or null.
template <size_t N>
const char* FindInTable(const char* const (&table)[N], const std::string& code) {
    // The result points into a constant table, so it stays valid for the whole run, and it has the
    // table's spelling: "dede" gives "deDE".
    for (const char* entry : table) {
        if (Corvalen::String::Ascii::EqualNoCase(code, entry))
            return entry;
    }
    return nullptr;
}

// The first characters of "ProductLocale.txt": four bytes of 8-bit text, or after a UTF-16
// little-endian byte-order mark the first four bytes of the text converted to UTF-8; either ends
// early at the data's end or its first zero.
std::string ProductLocaleText(const uint8_t* data, uint32_t size) {
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
        // One unit more than the data needs, so the text ends in a zero. An odd last byte is
        // dropped by the division.
        std::vector<char16_t> units(size / 2 + 1, 0);
        // The low byte comes first: 0x64 0x00 becomes the unit 0x0064, "d".
        for (uint32_t i = 0; i < size / 2; ++i)
            units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        // The mark's three bytes and a four-letter code take 7 of the 10 bytes offered; the
        // eleventh keeps a zero at the end.
        char converted[11] = {};
        Corvalen::String::ConvertUtf16ToUtf8(converted, 10, units.data(),
                                             static_cast<int32_t>(size / 2), nullptr, nullptr);
        // The mark itself converts to three bytes.
        return std::string(converted + 3, strnlen(converted + 3, 4));
    }
    // The data need not end in a zero, so the length search is limited to the bytes present, at
    // most four.
    const size_t limit = std::min<size_t>(size, 4);
    return std::string(reinterpret_cast<const char*>(data),
                       strnlen(reinterpret_cast<const char*>(data), limit));
}

// What the directory walk carries through its user pointer: the pattern to compare with and the
// names found so far. The pattern is borrowed and must outlive the walk.
struct MatchingFiles {
    const char* pattern;
    std::vector<std::string> names;
};

bool CollectMatchingFile(Corvalen::File::DirEntry* entry) {
    auto* files = static_cast<MatchingFiles*>(entry->userData);
    // Keeps the bare name; the reader joins it to the folder again.
    if (!entry->isDirectory && Corvalen::File::WildcardMatch(entry->name, files->pattern))
        files->names.emplace_back(entry->name);
    return true;
}

// The compiled locale-line pattern, made once; null when it cannot be compiled.
pcre2_code* LocaleLinePattern() {
    // Initialised on the first call, which C++ makes safe between threads. A failed compile is
    // remembered as null and not tried again, and the pattern is kept until the process ends.
    static pcre2_code* const pattern = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        // Matching ignores case throughout, so "ENus" also fits the two letter classes; the table
        // lookup afterwards restores the spelling.
        return pcre2_compile(
            reinterpret_cast<PCRE2_SPTR>("SET\\s+locale\\s+\"([a-z]{2}[A-Z]{2})\""),
            PCRE2_ZERO_TERMINATED, PCRE2_CASELESS, &error, &offset, nullptr);
    }();
    return pattern;
}

// The first locale code the text's locale line names, or "".
std::string MatchLocaleLine(const char* text, size_t length) {
    pcre2_code* pattern = LocaleLinePattern();
    if (pattern == nullptr)
        return {};
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(pattern, nullptr), &pcre2_match_data_free);
    if (!match)
        return {};
    // The result is the highest captured group plus one, so a match with its code gives 2. No
    // match and errors are negative.
    if (pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(text), length, 0, 0, match.get(),
                    nullptr) < 2) {
        return {};
    }
    // Offsets come in pairs, the whole match first and then the code. For the text SET locale
    // "deDE" the second pair is 12 and 16, which gives the four letters.
    const PCRE2_SIZE* groups = pcre2_get_ovector_pointer(match.get());
    return std::string(text + groups[2], groups[3] - groups[2]);
}

}  // namespace

// The configured type is checked before the product, so "qx5" or "zuq" decides whatever the
// product is. Null means that there is no detector for this combination.
GameLocaleDetector SelectGameLocaleDetector(const std::string& determineLocaleType,
                                            const std::string& productUid) {
    if (determineLocaleType == "qx5")
        return &DetectQx5Locale;
    if (determineLocaleType == "zuq")
        return &DetectZuqLocale;
    if (productUid == "jq7")
        return &DetectJq7Locale;
    if (productUid == "xz3" || productUid == "xz4")
        return &DetectXz4Locale;
    if (productUid == "vq8")
        return &DetectVq8Locale;
    if (productUid == "vq9")
        return &DetectVq9Locale;
    return nullptr;
}

bool DetectGameLocale(const Settings& settings, const std::string& gameFolder,
                      std::string& locale) {
    const GameLocaleDetector detector =
        SelectGameLocaleDetector(settings.DetermineLocaleType, settings.ProductUid);
    return detector != nullptr && detector(gameFolder, locale);
}

// The archive's own locale file comes first; the asset files are searched only when it gives no
// known locale.
bool DetectQx5Locale(const std::string& gameFolder, std::string& locale) {
    return ReadQx5ProductLocale(gameFolder, locale) || FindQx5LocaleAssets(gameFolder, locale);
}

bool ReadQx5ProductLocale(const std::string& gameFolder, std::string& locale) {
    const std::string path = Join(gameFolder, kQx5DataArchive);
    if (Corvalen::File::GetFileType(path.c_str()) != Corvalen::File::FILE_TYPE_FILE)
        return false;
    ArchiveFiles& files = GetArchiveFiles();
    ScopedArchive archive;
    if (!files.OpenArchive(path.c_str(), 0, 0, archive.out()))
        return false;

    void* data = nullptr;
    uint32_t size = 0;
    if (!files.LoadFile(archive.get(), kQx5ProductLocaleFile, &data, &size, 0, 0))
        return false;
    // Copied into a string before the loaded data is released, so nothing points into it
    // afterwards.
    const std::string text = ProductLocaleText(static_cast<const uint8_t*>(data), size);
    files.UnloadFile(data);

    // A code outside the table counts as a failure, which lets the caller go on to the asset
    // files.
    const char* found = text.empty() ? nullptr : FindInTable(kQx5Locales, text);
    if (found == nullptr)
        return false;
    locale = found;
    return true;
}

bool HasQx5LocaleAssets(const std::string& gameFolder, const std::string& localeName) {
    std::string path = Join(Join(gameFolder, kQx5ModFolder), localeName) + kQx5AssetsExtension;
    // The extension is added after the join, so the path can outgrow the buffer size. It is cut to
    // 1023 characters, the most that fit beside a terminating zero.
    if (path.size() > static_cast<size_t>(kPathCapacity - 1))
        path.resize(kPathCapacity - 1);
    return Corvalen::File::IsRegularFile(path.c_str());
}

bool FindQx5LocaleAssets(const std::string& gameFolder, std::string& locale) {
    for (const char* entry : kQx5Locales) {
        if (HasQx5LocaleAssets(gameFolder, entry)) {
            locale = entry;
            return true;
        }
    }
    return false;
}

// Tries three sources from the most to the least specific: the run-once files in ranked order,
// then the config files in the order the directory walk gives them, then the data folders.
bool DetectZuqLocale(const std::string& gameFolder, std::string& locale) {
    return FindZuqConfigLocale(gameFolder, "RunOnce*.kvf", locale, &CompareRunOnceFiles) ||
           FindZuqConfigLocale(gameFolder, "Config*.kvf", locale, nullptr) ||
           FindZuqDataLocale(gameFolder, locale);
}

std::string GetZuqConfigFolder(const std::string& gameFolder) {
    return Join(gameFolder, kZuqConfigFolder);
}

// Sorts known names by rank and puts unknown ones after them. Two unknown names compare false both
// ways, so they count as equal, as a sort's ordering requires. The map's keys are lower case
// because the names are lowered before the search.
bool CompareRunOnceFiles(const std::string& a, const std::string& b) {
    static const std::map<std::string, int> order = {
        {"runonce-qel.kvf", 0},       {"runonce-vyx.kvf", 1}, {"runonce-launcher.kvf", 2},
        {"runonce-installer.kvf", 3}, {"runonce.kvf", 4},
    };
    const auto rankA = order.find(Corvalen::String::Ascii::ToLower(a));
    if (rankA == order.end())
        return false;
    const auto rankB = order.find(Corvalen::String::Ascii::ToLower(b));
    return rankB == order.end() || rankA->second < rankB->second;
}

bool FindZuqConfigLocale(const std::string& gameFolder, const char* pattern, std::string& locale,
                         RunOnceOrdering ordering) {
    const std::string folder = GetZuqConfigFolder(gameFolder);
    MatchingFiles files{pattern, {}};
    Corvalen::File::EnumerateDirectoryRecursive(folder.c_str(), &files, &CollectMatchingFile, 0);
    // A stable sort keeps files with unknown names in the order they were found.
    if (ordering != nullptr)
        std::stable_sort(files.names.begin(), files.names.end(), ordering);
    for (const std::string& name : files.names) {
        // A file that cannot be read, has no locale line or names an unknown locale is passed
        // over, and the next one is tried.
        if (ReadZuqConfigLocale(folder, name, locale))
            return true;
    }
    return false;
}

bool ReadZuqConfigLocale(const std::string& folder, const std::string& name, std::string& locale) {
    std::string text;
    if (Corvalen::File::ReadSmallFile(Join(folder, name).c_str(), kMaxGameConfigSize, &text) !=
        Corvalen::File::SmallFileResult::kRead)
        return false;

    // When there is no locale line the code is empty. That equals no table entry, so it needs no
    // check of its own.
    const char* found = FindInTable(kZuqLocales, MatchLocaleLine(text.data(), text.size()));
    if (found == nullptr)
        return false;
    locale = found;
    return true;
}

bool HasZuqDataFolder(const std::string& gameFolder, const std::string& name) {
    return Corvalen::File::IsDirectory(Join(Join(gameFolder, kZuqDataFolder), name).c_str());
}

// Goes by the presence of a folder named after the locale; with several present, the table's order
// decides.
bool FindZuqDataLocale(const std::string& gameFolder, std::string& locale) {
    for (const char* entry : kZuqLocales) {
        if (HasZuqDataFolder(gameFolder, entry)) {
            locale = entry;
            return true;
        }
    }
    return false;
}

bool DetectXz4Locale(const std::string& gameFolder, std::string& locale) {
    ArchiveFiles& files = GetArchiveFiles();
    ScopedArchive archive;
    // Joined by plain concatenation, as the constant brings its own slash.
    const std::string path = gameFolder + kXz4Archive;
    if (!files.OpenArchive(path.c_str(), 0, 0, archive.out()))
        return false;
    ScopedArchiveFile file;
    if (files.OpenFile(archive.get(), kXz4LocaleFile, 0, file.out()) == 0)
        return false;
    uint8_t index = 0;
    uint32_t count = 0;
    // Exactly one byte must arrive, and it must lie inside the table: with 13 entries, 12 is the
    // last index accepted.
    if (!files.ReadFile(file.get(), &index, 1, &count) || count != 1 ||
        index >= std::size(kXz4Locales)) {
        return false;
    }
    locale = kXz4Locales[index];
    return true;
}

bool DetectVq9Locale(const std::string& gameFolder, std::string& locale) {
    ArchiveFiles& files = GetArchiveFiles();
    ScopedArchive archive;
    const std::string path = gameFolder + kVq9Archive;
    if (!files.OpenArchive(path.c_str(), 0, 0, archive.out()))
        return false;
    ScopedArchiveFile file;
    if (files.OpenFile(archive.get(), kVq9ConfigFile, 0, file.out()) == 0)
        return false;
    const int64_t size = files.GetFileSize(file.get());
    // Leaves out the literal's terminating zero: 11 characters, not 12.
    const size_t sectionLength = sizeof kVq9Section - 1;
    // Checked while still signed, so a negative size is refused before it could turn into a huge
    // buffer length.
    if (size < static_cast<int64_t>(sectionLength) || size > kMaxGameConfigSize)
        return false;
    std::string text(static_cast<size_t>(size), '\0');
    uint32_t count = 0;
    // A short read is a failure too; the rest of the buffer would be zeros rather than text.
    if (!files.ReadFile(file.get(), text.data(), static_cast<uint32_t>(size), &count) ||
        count != static_cast<uint32_t>(size)) {
        return false;
    }

    const size_t section = text.find(std::string_view(kVq9Section, sectionLength));
    if (section == std::string::npos)
        return false;
    const std::string_view key(kVq9LanguageKey, sizeof kVq9LanguageKey - 1);
    // Starts just after the section's own newline, so the newline that ends the section line can
    // serve as the start of the key.
    const size_t found = text.find(key, section + 1);
    if (found == std::string::npos)
        return false;
    const size_t value = found + key.size();
    // The code must be exactly four characters followed by the closing quote. With the key found
    // at 40 and 9 characters long, the value starts at 49 and the quote must be at 53. The bounds
    // test comes first so that the quote is not looked for beyond the text.
    if (value + 4 >= text.size() || text[value + 4] != '\'')
        return false;
    locale = text.substr(value, 4);
    // The one spelling that is rewritten; other codes are returned as they stand in the file,
    // without a table check.
    if (locale == "jaJA")
        locale = "jaJP";
    return true;
}

// Reports no locale for any folder, so the caller's string stays unchanged.
bool DetectJq7Locale(const std::string&, std::string&) {
    return false;
}

bool DetectVq8Locale(const std::string&, std::string&) {
    return false;
}

// Shares the detectors' signature but ignores the folder and cannot fail. The selection above does
// not return it, so a caller has to name it directly.
bool DefaultGameLocale(const std::string&, std::string& locale) {
    locale = "enUS";
    return true;
}

}  // namespace Bootstrapper
