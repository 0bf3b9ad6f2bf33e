// The binary string table, the bundle resource "Strings" of type "bin": its layout, and the
// reader that checks every count, offset and string of a table against the table's size before
// any of it is used.
//
// All integers are little-endian; offsets count from the start of the file unless said otherwise.
//
//   offset  size     field
//   0       8        tag, not read ("OSTVSTR" and a format byte 1 when we write it)
//   8       u32      offset of the localisation-name list
//   12      u32      offset of the display-name list
//   16      u32      offset of the font block
//   20      u32      number of string ids, N
//   24      u16      number of languages, L
//   26      u16      number of alias pairs, A
//   28      16 x L   language records
//           8 x A    alias pairs: alias code, then the code it stands for (4 bytes each, no NUL)
//           2 x N    u16 offsets of the string-id names, in id order
//
// Language record (16 bytes): u32 offset of the language's string table; the code (5 bytes,
// four ASCII letters and a NUL); the region (3 bytes, NUL-terminated); a byte that is non-zero
// when the language writes decimal numbers with a comma; the index of its first localisation
// name; the number of its localisation names; one byte not read.
//
// String-id names are NUL-terminated; their offsets are 16-bit, so they lie in the first 64 KiB.
// A language's string table is N u16 offsets, relative to the table's start, of NUL-terminated
// UTF-8 strings. The display-name list is L NUL-terminated strings in record order; the
// localisation-name list as many NUL-terminated strings as the records' counts add up to. The
// font block is a sequence of groups (a code, its font families, then an empty string) ended by
// an empty code.
//
// Pure functions over caller-owned bytes: safe on any thread; nothing here throws or allocates
// beyond the output vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Bootstrapper::StringFormat {

inline constexpr size_t kHeaderSize = 28;
inline constexpr size_t kTagSize = 8;
inline constexpr size_t kLocalisationNamesField = 8;
inline constexpr size_t kDisplayNamesField = 12;
inline constexpr size_t kFontBlockField = 16;
inline constexpr size_t kStringCountField = 20;
inline constexpr size_t kLanguageCountField = 24;
inline constexpr size_t kAliasCountField = 26;

inline constexpr size_t kRecordSize = 16;
inline constexpr size_t kRecordTableField = 0;
inline constexpr size_t kRecordCodeField = 4;
inline constexpr size_t kRecordCodeSize = 5;
inline constexpr size_t kRecordRegionField = 9;
inline constexpr size_t kRecordRegionSize = 3;
inline constexpr size_t kRecordDecimalCommaField = 12;
inline constexpr size_t kRecordFirstNameField = 13;
inline constexpr size_t kRecordNameCountField = 14;

inline constexpr size_t kAliasSize = 8;
inline constexpr size_t kCodeLength = 4;

// Largest offset a u16 can give: the reach of the name offsets and of a language's strings.
inline constexpr size_t kMaxShortOffset = 0xFFFF;
// Longest string-id name, NUL excluded. Ids are short ASCII names; the bound keeps reading the
// names of a hostile table linear in its size.
inline constexpr size_t kMaxIdNameLength = 255;

// One language record, as read.
struct LanguageRecord {
    uint32_t tableOffset = 0;  // of its string table
    std::string_view code;     // up to the field's NUL
    std::string_view region;   // up to the field's NUL
    bool decimalComma = false;
    uint8_t firstName = 0;  // index into the localisation-name list
    uint8_t nameCount = 0;
};

struct FontGroup {
    std::string_view code;
    std::vector<std::string_view> families;  // in preference order
};

// Every part of a table, as views into its bytes (which must outlive the views).
struct TableContents {
    std::vector<LanguageRecord> languages;                               // record order
    std::vector<std::pair<std::string_view, std::string_view>> aliases;  // alias, target
    std::vector<std::string_view> idNames;                               // id order
    std::vector<std::string_view> displayNames;                          // record order
    std::vector<std::string_view> localisationNames;                     // list order
    std::vector<FontGroup> fontGroups;                                   // block order
};

// Reads the table in `data` (`size` bytes). False, with the reason in `error` and `out` left in
// an unspecified state, when the header is short, a block does not fit, an offset or a string
// (its NUL included) runs past the end, a record's code or region has no NUL, a string-id name
// is longer than kMaxIdNameLength, two languages' string tables overlap without being the same
// table, a record's localisation names lie beyond the list, or the font block has no end. On
// success every string of every language (StringOf) is known to be terminated inside the bytes.
// The work is linear in `size`.
bool ReadTable(const uint8_t* data, size_t size, TableContents* out, std::string* error);

// The string of id `index` (< the table's N) of a language that ReadTable accepted in `data`.
std::string_view StringOf(const uint8_t* data, const LanguageRecord& language, uint32_t index);

// Little-endian fields, unchecked: the caller knows the bytes are there.
inline uint16_t LoadU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t LoadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace Bootstrapper::StringFormat
