/*
 * Lays out a string source as one block of bytes. BuildStringTable sizes the fixed areas first and
 * zero-fills them, then appends the variable parts, using the end of the vector as its write
 * position. Each part's position is stored back into the area reserved for it just before the part
 * is appended. Any limit exceeded ends the run through Fail, and the partial bytes are dropped.
 */
#include "tools/strtable/string_table_writer.h"

#include <cstring>
#include <limits>

#include "gui/strings/format/string_table_layout.h"

namespace StrTable {
namespace {

namespace Layout = Bootstrapper::StringFormat;

// Low byte first: 0x1234 becomes 34 12. Higher bits are cut silently, so callers check the range
// beforehand, and the two bytes must already exist.
void StoreU16(std::vector<uint8_t>& out, size_t at, uint64_t value) {
    out[at] = static_cast<uint8_t>(value);
    out[at + 1] = static_cast<uint8_t>(value >> 8);
}

void StoreU32(std::vector<uint8_t>& out, size_t at, uint64_t value) {
    for (int i = 0; i < 4; ++i)
        out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

// The terminator gives even an empty text one byte and an offset of its own.
void AppendString(std::vector<uint8_t>& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

std::vector<uint8_t> Fail(std::string* error, std::string reason) {
    if (error != nullptr)
        *error = std::move(reason);
    return {};
}

}  // namespace

// Expects one text per id in every language and alias codes of at least kCodeLength bytes; neither
// is checked here.
std::vector<uint8_t> BuildStringTable(const StringSource& source, std::string* error) {
    const size_t languageCount = source.languages.size();
    const size_t aliasCount = source.aliases.size();
    const size_t idCount = source.ids.size();
    if (languageCount > 0xFFFF || aliasCount > 0xFFFF)
        return Fail(error, "more than 65535 languages or aliases");

    const size_t records = Layout::kHeaderSize;
    const size_t aliases = records + Layout::kRecordSize * languageCount;
    const size_t nameOffsets = aliases + Layout::kAliasSize * aliasCount;
    // The zeros matter later: they terminate the code and region fields, which are copied without
    // a terminator.
    std::vector<uint8_t> out(nameOffsets + 2 * idCount, 0);

    static constexpr char kTag[Layout::kTagSize] = {'O', 'S', 'T', 'V', 'S', 'T', 'R', 1};
    std::memcpy(out.data(), kTag, sizeof kTag);
    StoreU32(out, Layout::kStringCountField, idCount);
    StoreU16(out, Layout::kLanguageCountField, languageCount);
    StoreU16(out, Layout::kAliasCountField, aliasCount);

    for (size_t i = 0; i < aliasCount; ++i) {
        const auto& [alias, target] = source.aliases[i];
        std::memcpy(&out[aliases + Layout::kAliasSize * i], alias.data(), Layout::kCodeLength);
        std::memcpy(&out[aliases + Layout::kAliasSize * i + Layout::kCodeLength], target.data(),
                    Layout::kCodeLength);
    }

    for (size_t i = 0; i < idCount; ++i) {
        // These offsets count from the start of the whole table, so records and aliases use up
        // part of the range. Only a name's start is limited, not its end.
        if (out.size() > Layout::kMaxShortOffset)
            return Fail(error, "the string-id names reach past the first 64 KiB");
        if (source.ids[i].size() > Layout::kMaxIdNameLength)
            return Fail(error, "the string id " + source.ids[i] + " is too long");
        StoreU16(out, nameOffsets + 2 * i, out.size());
        AppendString(out, source.ids[i]);
    }

    // Index of the next language's first name in the shared list, valid only while the names are
    // appended in this same language order below.
    size_t firstName = 0;
    for (size_t l = 0; l < languageCount; ++l) {
        const LanguageSource& language = source.languages[l];
        const size_t record = records + Layout::kRecordSize * l;
        const size_t table = out.size();
        StoreU32(out, record + Layout::kRecordTableField, table);
        std::memcpy(&out[record + Layout::kRecordCodeField], language.code.data(),
                    std::min(language.code.size(), Layout::kRecordCodeSize - 1));
        std::memcpy(&out[record + Layout::kRecordRegionField], language.region.data(),
                    std::min(language.region.size(), Layout::kRecordRegionSize - 1));
        out[record + Layout::kRecordDecimalCommaField] = language.decimalComma ? 1 : 0;
        // After languages with 200 and 100 names the next one would start at 300 and is refused,
        // even if it has no names itself.
        if (firstName > 0xFF || language.localisationNames.size() > 0xFF)
            return Fail(error, language.code + ": more localisation names than a record can index");
        out[record + Layout::kRecordFirstNameField] = static_cast<uint8_t>(firstName);
        out[record + Layout::kRecordNameCountField] =
            static_cast<uint8_t>(language.localisationNames.size());
        firstName += language.localisationNames.size();

        out.resize(table + 2 * idCount, 0);
        for (size_t i = 0; i < idCount; ++i) {
            // Counted from this language's own table, so each language has the full range. With 4
            // ids the first text is at 8, right behind the offsets.
            const size_t offset = out.size() - table;
            if (offset > Layout::kMaxShortOffset)
                return Fail(error, language.code + ": its strings reach past 64 KiB");
            StoreU16(out, table + 2 * i, offset);
            AppendString(out, language.texts[i]);
        }
    }

    StoreU32(out, Layout::kDisplayNamesField, out.size());
    for (const LanguageSource& language : source.languages)
        AppendString(out, language.displayName);
    StoreU32(out, Layout::kLocalisationNamesField, out.size());
    for (const LanguageSource& language : source.languages) {
        for (const std::string& name : language.localisationNames)
            AppendString(out, name);
    }
    StoreU32(out, Layout::kFontBlockField, out.size());
    for (const LanguageSource& language : source.languages) {
        if (language.fonts.empty())
            continue;
        AppendString(out, language.code);
        for (const std::string& family : language.fonts)
            AppendString(out, family);
        // An empty string ends the group, and another one after the loop ends the block: "enUS",
        // its families, 0, 0.
        out.push_back(0);
    }
    out.push_back(0);

    // Checking last is enough: the vector only grows, so any 32-bit position cut earlier implies a
    // final size that fails here.
    if (out.size() > std::numeric_limits<uint32_t>::max())
        return Fail(error, "the table is larger than 4 GiB");
    return out;
}

}  // namespace StrTable
