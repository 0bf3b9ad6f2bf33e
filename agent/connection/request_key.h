// The key under which requests, policies and product resources are filed: the 64-bit FNV-1a hash
// of a text with every character upper-cased, the text, and a flag byte that is always false.
// Keys order and compare by the hash alone.
//
// Threads: plain values; GetRequestKey changes the key it is given and needs the caller's
// exclusion for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Agent {

// Longest key text, as the text buffer of a key holds 1024 bytes with its terminator.
inline constexpr size_t kMaxRequestKeyText = 1023;

struct RequestKey {
    int64_t hash = 0;  // 0: not made yet
    std::string text;
    bool flag = false;

    friend bool operator==(const RequestKey& a, const RequestKey& b) { return a.hash == b.hash; }
    friend bool operator<(const RequestKey& a, const RequestKey& b) { return a.hash < b.hash; }
};

// FNV-1a 64 of the text upper-cased (ASCII letters only).
uint64_t HashRequestName(const char* text);
inline uint64_t HashRequestName(const std::string& text) {
    return HashRequestName(text.c_str());
}

// The key of a text: cut to kMaxRequestKeyText characters, then hashed.
RequestKey MakeRequestKey(const std::string& text);

// The key of a request (an operation or message) whose product uid and name are given: made on
// first use from "<uid> <name>" and kept in *stored; later calls return *stored as it is.
const RequestKey& GetRequestKey(RequestKey* stored, const std::string& productUid,
                                const std::string& name);

}  // namespace Agent
