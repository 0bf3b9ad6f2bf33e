// Ordering, equality and hash function objects for string keys of ordered and hashed containers.
//
// Each object takes three key forms: a terminated string, a standard string (compared through
// its c_str(), so up to its first NUL) and a pointer to a string pointer (the key stored in a
// container entry, dereferenced first; a null pointer-to-key counts as a null key). Null keys are
// allowed everywhere: they sort first, equal nothing (not even another null) and hash as "".
// The caseless forms fold ASCII letters (strcasecmp / toupper in the default locale).
//
// Equality objects are named EqualTo and EqualToNoCase: the names Equal and EqualNoCase are the
// module's plain functions (string_basics.h).
//
// Threads: stateless, reentrant.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace Corvalen::String {

namespace internal {
inline const char* Deref(const char* const* key) {
    return key == nullptr ? nullptr : *key;
}
bool LessKeys(const char* a, const char* b);
bool LessKeysNoCase(const char* a, const char* b);
bool EqualKeys(const char* a, const char* b);
bool EqualKeysNoCase(const char* a, const char* b);
uint32_t HashKey(const char* key);
uint32_t HashKeyNoCase(const char* key);
}  // namespace internal

// Strict weak order: same pointer false; a null a true; a null b false; else strcmp < 0.
struct Less {
    bool operator()(const char* a, const char* b) const { return internal::LessKeys(a, b); }
    bool operator()(const std::string& a, const std::string& b) const {
        return internal::LessKeys(a.c_str(), b.c_str());
    }
    bool operator()(const char* const* a, const char* const* b) const {
        return internal::LessKeys(internal::Deref(a), internal::Deref(b));
    }
};

// As Less with strcasecmp.
struct LessNoCase {
    bool operator()(const char* a, const char* b) const { return internal::LessKeysNoCase(a, b); }
    bool operator()(const std::string& a, const std::string& b) const {
        return internal::LessKeysNoCase(a.c_str(), b.c_str());
    }
    bool operator()(const char* const* a, const char* const* b) const {
        return internal::LessKeysNoCase(internal::Deref(a), internal::Deref(b));
    }
};

// False when either is null; else strcmp == 0.
struct EqualTo {
    bool operator()(const char* a, const char* b) const { return internal::EqualKeys(a, b); }
    bool operator()(const std::string& a, const std::string& b) const {
        return internal::EqualKeys(a.c_str(), b.c_str());
    }
    bool operator()(const char* const* a, const char* const* b) const {
        return internal::EqualKeys(internal::Deref(a), internal::Deref(b));
    }
};

// False when either is null; else strcasecmp == 0.
struct EqualToNoCase {
    bool operator()(const char* a, const char* b) const { return internal::EqualKeysNoCase(a, b); }
    bool operator()(const std::string& a, const std::string& b) const {
        return internal::EqualKeysNoCase(a.c_str(), b.c_str());
    }
    bool operator()(const char* const* a, const char* const* b) const {
        return internal::EqualKeysNoCase(internal::Deref(a), internal::Deref(b));
    }
};

// 32-bit FNV-1a of the key's bytes from 0x811C9DC5 (Corvalen::Hash::FNV1a32String with that
// start); 0x811C9DC5 for null or "".
struct Hash {
    uint32_t operator()(const char* key) const { return internal::HashKey(key); }
    uint32_t operator()(const std::string& key) const { return internal::HashKey(key.c_str()); }
    uint32_t operator()(const char* const* key) const {
        return internal::HashKey(internal::Deref(key));
    }
};

// As Hash over toupper of each byte, so HashNoCase("abc") == Hash("ABC").
struct HashNoCase {
    uint32_t operator()(const char* key) const { return internal::HashKeyNoCase(key); }
    uint32_t operator()(const std::string& key) const {
        return internal::HashKeyNoCase(key.c_str());
    }
    uint32_t operator()(const char* const* key) const {
        return internal::HashKeyNoCase(internal::Deref(key));
    }
};

// Key accessor of container entries whose first pointer-sized member is their string key.
struct EntryKey {
    template <typename Entry>
    const char* operator()(const Entry& entry) const {
        static_assert(sizeof(Entry) >= sizeof(const char*));
        const char* key;
        std::memcpy(&key, static_cast<const void*>(&entry), sizeof(key));
        return key;
    }
};

}  // namespace Corvalen::String
