/*
 * Reads localised messages straight out of a borrowed byte table, without copying any text. The
 * constructor checks all counts and offsets once and builds an index from code to position; the
 * lookups rely on that and check no offsets again. A lookup first finds a language's block, either
 * the selected one or one found by tag, and then follows the code's offset inside it. Only the
 * selected block changes after construction, through an atomic pointer.
 */
#include "bootstrapper/errors/localized_error_table.h"

#include <cstring>

namespace Bootstrapper {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kDirectoryEntrySize = 8;
constexpr std::size_t kTagSize = 4;

// Builds the value byte by byte, so it depends neither on alignment nor on the host's byte order.
// The casts to unsigned keep the shift by 24 out of the sign bit of an int. Bytes F4 FF FF FF give
// -12.
int32_t ReadI32(const unsigned char* p) {
    uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                 static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    return static_cast<int32_t>(v);
}

// The length test comes first because memcmp reads four bytes of tag; "deDEXX" matches "deDE",
// "de" does not.
bool TagMatches(const unsigned char* entry, std::string_view tag) {
    return tag.size() >= kTagSize && std::memcmp(entry, tag.data(), kTagSize) == 0;
}

}  // namespace

LocalizedErrorTable::LocalizedErrorTable(std::span<const unsigned char> table) : table_(table) {
    const unsigned char* base = table.data();
    const uint64_t size = table.size();
    // The size test must precede the reads of the header. The NUL at byte 3 later ends both the
    // backward scan below and the string in GetCategory.
    if (base == nullptr || size < kHeaderSize || base[3] != 0)
        return;
    const int32_t languages = ReadI32(base + 4);
    const int32_t codes = ReadI32(base + 8);
    if (languages < 0 || codes < 0)
        return;
    // Needs 64 bits: 0x7FFFFFFF codes give 8589934600, which would wrap to 8 in 32 bits and pass
    // the size test.
    const uint64_t directory = kHeaderSize + 4 * static_cast<uint64_t>(codes);
    if (directory + kDirectoryEntrySize * static_cast<uint64_t>(languages) > size)
        return;

    // Every text must end inside the table: it does exactly when it starts at or before the last
    // NUL byte of the table.
    uint64_t last_nul_at = size - 1;
    while (base[last_nul_at] != 0)
        --last_nul_at;  // stops at byte 3 at the latest
    for (int32_t k = 0; k < languages; ++k) {
        const int32_t block = ReadI32(base + directory + kDirectoryEntrySize * k + kTagSize);
        // Checked before the loop below reads the offset list. With no codes, a block may start
        // exactly at the table's end.
        if (block < 0 || static_cast<uint64_t>(block) + 4 * static_cast<uint64_t>(codes) > size) {
            return;
        }
        for (int32_t i = 0; i < codes; ++i) {
            const int32_t offset = ReadI32(base + block + 4 * static_cast<uint64_t>(i));
            if (offset < 0 || static_cast<uint64_t>(block) + offset > last_nul_at)
                return;
        }
    }

    for (int32_t i = 0; i < codes; ++i) {
        // Assignment lets a later duplicate win: codes 5, 5 leave 5 at position 1.
        indexByCode_[static_cast<uint32_t>(ReadI32(base + kHeaderSize + 4 * i))] = i;
    }
    // Set only after all checks have passed, and before FindLanguage, which walks these members.
    directory_ = base + directory;
    languageCount_ = languages;
    codeCount_ = codes;
    valid_ = true;
    current_.store(FindLanguage("enUS"), std::memory_order_release);
}

bool LocalizedErrorTable::SetLanguage(std::string_view tag) {
    const unsigned char* block = FindLanguage(tag);
    if (block == nullptr)
        return false;
    current_.store(block, std::memory_order_release);
    return true;
}

const unsigned char* LocalizedErrorTable::FindLanguage(std::string_view tag) const {
    for (int32_t k = 0; k < languageCount_; ++k) {
        const unsigned char* entry = directory_ + kDirectoryEntrySize * k;
        if (TagMatches(entry, tag))
            return table_.data() + ReadI32(entry + kTagSize);
    }
    return nullptr;
}

const char* LocalizedErrorTable::GetText(int32_t code) const {
    // Loads the pointer once, so a concurrent SetLanguage cannot mix two blocks within one lookup;
    // the acquire pairs with the release in SetLanguage.
    return TextIn(current_.load(std::memory_order_acquire), code);
}

const char* LocalizedErrorTable::GetText(int32_t code, std::string_view tag) const {
    return TextIn(FindLanguage(tag), code);
}

const char* LocalizedErrorTable::TextIn(const unsigned char* block, int32_t code) const {
    // An empty index also covers a block that starts at the table's end, where no offset may be
    // read.
    if (block == nullptr || indexByCode_.empty())
        return nullptr;
    auto it = indexByCode_.find(static_cast<uint32_t>(code));
    if (it == indexByCode_.end())
        return nullptr;
    // Offsets count from the block, not from the table. With three codes and five-letter texts
    // they are 12, 18 and 24, so position 1 reads 18 at block + 4.
    return reinterpret_cast<const char*>(block + ReadI32(block + 4 * it->second));
}

std::string_view LocalizedErrorTable::GetCategory() const {
    if (!valid_)
        return {};
    return std::string_view(reinterpret_cast<const char*>(table_.data()));
}

std::string_view LocalizedErrorTable::GetLanguageTag(int32_t index) const {
    if (index < 0 || index >= languageCount_)
        return {};
    // The length is given because tags have no NUL; the block offset follows directly.
    return std::string_view(reinterpret_cast<const char*>(directory_ + kDirectoryEntrySize * index),
                            kTagSize);
}

}  // namespace Bootstrapper
