// LocalizedErrorTable: the in-memory view of one built-in table of localised error messages.
//
// Table bytes (little-endian, offsets signed 32-bit):
//   0        category code, three letters and a NUL ("AGT", "BTS")
//   4        L, the number of language entries
//   8        N, the number of codes
//   12       N codes, ascending
//   12 + 4N  L directory entries: a 4-byte language tag without NUL ("enUS") and the offset of
//            that language's text block from the start of the table
//   block    N offsets relative to the block, one per code in code-list order, each leading to
//            the code's NUL-terminated UTF-8 text inside the table
// Languages that share their texts (enGB and enUS, ptBR and ptPT) point at the same block.
//
// The constructor checks every count and offset against the table's size and that every text is
// terminated inside it; a table that fails (truncated or inconsistent) is kept as an empty one:
// IsValid() is false and every lookup finds nothing. Nothing is read outside the table, ever.
//
// Threads: construct on one thread before sharing. SetLanguage may run on one thread while
// others call GetText: the selected block is swapped atomically, and readers see either the old
// or the new language. The table's bytes are borrowed (not owned) and must outlive the view;
// returned text pointers point into them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <span>
#include <string_view>

namespace Bootstrapper {

class LocalizedErrorTable {
public:
    // Selects the first "enUS" entry's block, or none when the table has no such entry.
    explicit LocalizedErrorTable(std::span<const unsigned char> table);
    LocalizedErrorTable(const LocalizedErrorTable&) = delete;
    LocalizedErrorTable& operator=(const LocalizedErrorTable&) = delete;

    bool IsValid() const { return valid_; }

    // Selects the block of the first directory entry whose tag equals the first four characters
    // of `tag` (a shorter tag never matches) and returns true; returns false and keeps the
    // selection when none does. Comparison is case-sensitive.
    bool SetLanguage(std::string_view tag);

    // The text block of `tag`, matched as SetLanguage does, or null.
    const unsigned char* FindLanguage(std::string_view tag) const;

    // The text of `code` in the selected language, or in `tag`'s language; null when that
    // language is not in the table, nothing is selected, or the table has no such code.
    const char* GetText(int32_t code) const;
    const char* GetText(int32_t code, std::string_view tag) const;

    // The bytes given to the constructor.
    std::span<const unsigned char> GetTable() const { return table_; }
    // The category code from the header ("AGT", "BTS"); empty for an invalid table.
    std::string_view GetCategory() const;
    // Directory size and the tag of entry `index` (0 <= index < count), in directory order.
    int32_t GetLanguageCount() const { return languageCount_; }
    int32_t GetCodeCount() const { return codeCount_; }
    std::string_view GetLanguageTag(int32_t index) const;

private:
    const char* TextIn(const unsigned char* block, int32_t code) const;

    std::span<const unsigned char> table_;                // not owned
    std::map<uint32_t, int32_t> indexByCode_;             // code -> position in the code list
    std::atomic<const unsigned char*> current_{nullptr};  // selected block, or null
    const unsigned char* directory_ = nullptr;            // first directory entry, or null
    int32_t languageCount_ = 0;                           // L (0 when invalid)
    int32_t codeCount_ = 0;                               // N (0 when invalid)
    bool valid_ = false;
};

}  // namespace Bootstrapper
