/*
 * Decodes the binary string table and checks it before anything is looked up in it. ReadTable
 * loads the header's counts and offsets, then the language records, aliases, id names, string
 * tables, display names, localisation names and fonts, and gives up at the first part that does
 * not fit. Reader answers whether a string ends within the bytes. StringOf relies on those checks
 * and makes none itself. The string views handed out point into the caller's bytes, which must
 * stay alive and unchanged for as long as the views are used.
 */
#include "gui/strings/format/string_table_layout.h"

#include <algorithm>
#include <cstring>

namespace Bootstrapper::StringFormat {
namespace {

// Bounds-checked access to NUL-terminated strings in bytes it does not own. One backward scan
// finds the last NUL, after which asking whether a string ends takes constant time. In the five
// bytes "ab", NUL, "cd" the last NUL is at 2: strings starting at 0 to 2 end, those at 3 and 4 do
// not.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {
        // A string starting at p ends inside the bytes exactly when some NUL lies at or after p.
        for (size_t i = size; i > 0; --i) {
            if (data[i - 1] == 0) {
                lastNul_ = i - 1;
                hasNul_ = true;
                break;
            }
        }
    }

    // hasNul_ tells a NUL at position 0 from no NUL at all. Offsets at or beyond the size fail
    // too, as lastNul_ lies below the size.
    bool IsTerminated(uint64_t offset) const { return hasNul_ && offset <= lastNul_; }

    // The string at `offset`, whose NUL must come within `limit` bytes of its start.
    bool StringAt(uint64_t offset, uint64_t limit, std::string_view* out) const {
        // This also ensures that offset is below size_, so the subtraction below cannot wrap.
        if (!IsTerminated(offset))
            return false;
        const auto* start = reinterpret_cast<const char*>(data_ + offset);
        // The limit includes the NUL: a text of n bytes needs a limit of at least n + 1.
        const size_t room = static_cast<size_t>(std::min<uint64_t>(size_ - offset, limit));
        const void* nul = std::memchr(start, 0, room);
        if (nul == nullptr)
            return false;
        *out = std::string_view(start, static_cast<size_t>(static_cast<const char*>(nul) - start));
        return true;
    }

    // `count` consecutive strings from `*offset` on; moves it past the last NUL. Linear in the
    // bytes read, since the strings do not overlap.
    bool StringRun(uint64_t* offset, uint64_t count, std::vector<std::string_view>* out) const {
        // After the last string the offset may equal the size; asking for one more string then
        // fails in StringAt. On failure `out` keeps the strings read so far.
        for (uint64_t i = 0; i < count; ++i) {
            std::string_view text;
            if (!StringAt(*offset, size_, &text))
                return false;
            out->push_back(text);
            *offset += text.size() + 1;
        }
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t lastNul_ = 0;
    bool hasNul_ = false;
};

// A fixed field holding a NUL-terminated text.
bool FieldText(const uint8_t* field, size_t fieldSize, std::string_view* out) {
    // The text may be shorter than its field; bytes after the first NUL are ignored.
    const auto* start = reinterpret_cast<const char*>(field);
    const void* nul = std::memchr(start, 0, fieldSize);
    if (nul == nullptr)
        return false;
    *out = std::string_view(start, static_cast<size_t>(static_cast<const char*>(nul) - start));
    return true;
}

bool Fail(std::string* error, std::string reason) {
    if (error != nullptr)
        *error = std::move(reason);
    return false;
}

}  // namespace

// Returns false at the first check that fails. `out` is left alone when the data is null or
// shorter than the header; after any later failure it holds the parts read so far and must not be
// used.
bool ReadTable(const uint8_t* data, size_t size, TableContents* out, std::string* error) {
    if (data == nullptr || size < kHeaderSize)
        return Fail(error, "shorter than its header");
    *out = TableContents();
    const Reader reader(data, size);
    const uint64_t localisationNames = LoadU32(data + kLocalisationNamesField);
    const uint64_t displayNames = LoadU32(data + kDisplayNamesField);
    const uint64_t fontBlock = LoadU32(data + kFontBlockField);
    const uint64_t stringCount = LoadU32(data + kStringCountField);
    const uint64_t languageCount = LoadU16(data + kLanguageCountField);
    const uint64_t aliasCount = LoadU16(data + kAliasCountField);

    // 64-bit arithmetic throughout: none of these sums can wrap.
    const uint64_t records = kHeaderSize;
    // Records, aliases and name offsets follow the header without gaps. Checking the end of the
    // last block therefore covers all three, and the loops below can index them without further
    // tests.
    const uint64_t aliases = records + kRecordSize * languageCount;
    const uint64_t nameOffsets = aliases + kAliasSize * aliasCount;
    if (nameOffsets + 2 * stringCount > size)
        return Fail(error, "its records, aliases and name offsets run past its end");

    // The length of the localisation name list is not stored as such; it is the sum of the
    // languages' name counts.
    uint64_t totalNames = 0;
    out->languages.reserve(static_cast<size_t>(languageCount));
    for (uint64_t i = 0; i < languageCount; ++i) {
        const uint8_t* record = data + records + kRecordSize * i;
        LanguageRecord language;
        language.tableOffset = LoadU32(record + kRecordTableField);
        if (!FieldText(record + kRecordCodeField, kRecordCodeSize, &language.code) ||
            !FieldText(record + kRecordRegionField, kRecordRegionSize, &language.region)) {
            return Fail(error, "language record " + std::to_string(i) +
                                   " has a code or region without its NUL");
        }
        language.decimalComma = record[kRecordDecimalCommaField] != 0;
        language.firstName = record[kRecordFirstNameField];
        language.nameCount = record[kRecordNameCountField];
        totalNames += language.nameCount;
        out->languages.push_back(language);
    }

    out->aliases.reserve(static_cast<size_t>(aliasCount));
    for (uint64_t i = 0; i < aliasCount; ++i) {
        // The two codes of an alias stand side by side without a NUL, so their views are cut by
        // length.
        const auto* pair = reinterpret_cast<const char*>(data + aliases + kAliasSize * i);
        out->aliases.emplace_back(std::string_view(pair, kCodeLength),
                                  std::string_view(pair + kCodeLength, kCodeLength));
    }

    out->idNames.reserve(static_cast<size_t>(stringCount));
    for (uint64_t i = 0; i < stringCount; ++i) {
        std::string_view name;
        // The extra byte is for the NUL, so a name of exactly kMaxIdNameLength bytes is accepted.
        if (!reader.StringAt(LoadU16(data + nameOffsets + 2 * i), kMaxIdNameLength + 1, &name)) {
            return Fail(
                error, "string-id name " + std::to_string(i) + " runs past its end or is too long");
        }
        out->idNames.push_back(name);
    }

    // Each distinct string table is checked once; distinct tables may not overlap, so the checks
    // add up to at most the table's size.
    std::vector<uint32_t> tables;
    tables.reserve(out->languages.size());
    for (const LanguageRecord& language : out->languages) {
        // Covers the table's offsets, two bytes per string. The strings they lead to are checked
        // further down.
        if (language.tableOffset + 2 * stringCount > size) {
            return Fail(error,
                        "the string table of " + std::string(language.code) + " runs past its end");
        }
        // A language's names are a slice of the common list. With 2 and 3 names the list has 5, so
        // a slice of 3 names starting at index 3 would end at 6 and is refused.
        if (static_cast<uint64_t>(language.firstName) + language.nameCount > totalNames) {
            return Fail(error, "the localisation names of " + std::string(language.code) +
                                   " lie beyond the list");
        }
        tables.push_back(language.tableOffset);
    }
    // Languages may share one table, so equal offsets are merged first. Once sorted, comparing
    // each table with the next is enough to find an overlap: with 10 strings a table takes 20
    // bytes, so tables at 100 and 120 pass, while 100 and 119 do not.
    std::sort(tables.begin(), tables.end());
    tables.erase(std::unique(tables.begin(), tables.end()), tables.end());
    for (size_t i = 0; i < tables.size(); ++i) {
        const uint64_t table = tables[i];
        if (i + 1 < tables.size() && table + 2 * stringCount > tables[i + 1])
            return Fail(error, "two languages' string tables overlap");
        for (uint64_t id = 0; id < stringCount; ++id) {
            // String offsets count from the start of their own table, not of the data. Walking
            // each string here could be slow, since many ids may point at one long string;
            // IsTerminated takes constant time.
            if (!reader.IsTerminated(table + LoadU16(data + table + 2 * id))) {
                return Fail(error, "string " + std::to_string(id) + " of the table at " +
                                       std::to_string(table) + " runs past its end");
            }
        }
    }

    // One display name per language, as consecutive strings.
    uint64_t cursor = displayNames;
    if (!reader.StringRun(&cursor, languageCount, &out->displayNames))
        return Fail(error, "the display names run past its end");
    cursor = localisationNames;
    // Must read the same total that the slices were checked against; otherwise a language's slice
    // could reach beyond the names read.
    if (!reader.StringRun(&cursor, totalNames, &out->localisationNames))
        return Fail(error, "the localisation names run past its end");

    // A group is a code, its families and an empty string; an empty string in place of a code ends
    // the block. So "koKR", "A", "B", "", "" is one group with two families. Every string read
    // moves the cursor by at least one byte, so a block without its end runs into the end of the
    // data and is refused instead of looping.
    cursor = fontBlock;
    while (true) {
        std::string_view code;
        if (!reader.StringAt(cursor, size, &code))
            return Fail(error, "the font block has no end");
        cursor += code.size() + 1;
        if (code.empty())
            break;
        FontGroup group;
        group.code = code;
        while (true) {
            std::string_view family;
            if (!reader.StringAt(cursor, size, &family))
                return Fail(error, "the font block has no end");
            cursor += family.size() + 1;
            if (family.empty())
                break;
            group.families.push_back(family);
        }
        out->fontGroups.push_back(std::move(group));
    }
    return true;
}

// Needs the same bytes and a language from a successful ReadTable, and an index below the table's
// string count; nothing is checked here. The length is found by searching for the NUL on each
// call.
std::string_view StringOf(const uint8_t* data, const LanguageRecord& language, uint32_t index) {
    const uint8_t* table = data + language.tableOffset;
    return std::string_view(reinterpret_cast<const char*>(table + LoadU16(table + 2 * index)));
}

}  // namespace Bootstrapper::StringFormat
