/*
 * Holds the null rules and byte work behind the key function objects, which first reduce their key
 * forms to a terminated string. A hashed container needs equality and hash to agree, so
 * HashKeyNoCase folds case before mixing, just as EqualKeysNoCase ignores it.
 */
#include "core/string/comparators.h"

#include <strings.h>

#include <cctype>

#include "core/hash/fnv.h"

namespace Corvalen::String::internal {

bool LessKeys(const char* a, const char* b) {
    // Also catches two nulls: neither may sort before the other, or the order would not be strict.
    if (a == b) {
        return false;
    }
    if (a == nullptr) {
        return true;
    }
    if (b == nullptr) {
        return false;
    }
    return std::strcmp(a, b) < 0;
}

bool LessKeysNoCase(const char* a, const char* b) {
    if (a == b) {
        return false;
    }
    if (a == nullptr) {
        return true;
    }
    if (b == nullptr) {
        return false;
    }
    return ::strcasecmp(a, b) < 0;
}

bool EqualKeys(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

bool EqualKeysNoCase(const char* a, const char* b) {
    return a != nullptr && b != nullptr && ::strcasecmp(a, b) == 0;
}

uint32_t HashKey(const char* key) {
    return Corvalen::Hash::FNV1a32String(key, Corvalen::Hash::kFNV32OffsetBasis);
}

uint32_t HashKeyNoCase(const char* key) {
    uint32_t hash = Corvalen::Hash::kFNV32OffsetBasis;
    if (key == nullptr) {
        return hash;
    }
    for (const char* p = key; *p != '\0'; ++p) {
        // toupper accepts only unsigned char values and EOF, so a negative char has to be
        // converted first.
        const auto byte = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(*p)));
        hash = (hash ^ byte) * Corvalen::Hash::kFNV32Prime;
    }
    return hash;
}

}  // namespace Corvalen::String::internal
