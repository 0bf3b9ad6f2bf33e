/*
 * Builds hashed keys from texts and caches them in storage the caller provides, with hash 0
 * marking a key still to be made.
 */
#include "agent/connection/request_key.h"

#include "core/hash/fnv.h"

namespace Agent {

uint64_t HashRequestName(const char* text) {
    return Corvalen::Hash::FNV1a64StringUpper(text);
}

RequestKey MakeRequestKey(const std::string& text) {
    RequestKey key;
    // Cut before hashing, so texts that share their first 1023 characters get equal keys.
    key.text = text.substr(0, kMaxRequestKeyText);
    key.hash = static_cast<int64_t>(HashRequestName(key.text));
    key.flag = false;
    return key;
}

const RequestKey& GetRequestKey(RequestKey* stored, const std::string& productUid,
                                const std::string& name) {
    if (stored->hash == 0) {
        *stored = MakeRequestKey(productUid + " " + name);
    }
    return *stored;
}

}  // namespace Agent
