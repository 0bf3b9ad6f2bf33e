/*
 * Puts libuuid behind plain 16-byte arrays. Making and parsing go through a local uuid_t, and
 * formatting through a local text, so the caller's memory is written after the library call has
 * finished. The hashes are built on the text form, not on the raw bytes.
 */
#include "bootstrapper/platform/uuid.h"

#include <uuid/uuid.h>

#include <cstdio>
#include <cstring>

#include "core/hash/fnv.h"

namespace Bootstrapper {

void GenerateUuid(uint8_t (&uuid)[16]) {
    uuid_t value;
    uuid_generate_random(value);
    std::memcpy(uuid, value, sizeof value);
}

void WriteNewUuidText(char* buffer, size_t size) {
    uint8_t uuid[16];
    GenerateUuid(uuid);
    FormatUuidText(buffer, size, uuid);
}

bool FormatUuidText(char* buffer, size_t size, const uint8_t (&uuid)[16]) {
    // uuid_unparse_upper takes no size and produces 37 bytes, so 36 is refused and 37 is the least
    // accepted.
    if (buffer == nullptr || size <= kUuidTextLength)
        return false;
    uuid_t value;
    std::memcpy(value, uuid, sizeof value);
    char text[kUuidTextLength + 1];
    uuid_unparse_upper(value, text);
    std::memcpy(buffer, text, sizeof text);
    return true;
}

bool ParseUuidText(const char* text, uint8_t (&uuid)[16]) {
    if (text == nullptr || std::strlen(text) != kUuidTextLength)
        return false;
    uuid_t value;
    if (uuid_parse(text, value) != 0)
        return false;
    std::memcpy(uuid, value, sizeof value);
    return true;
}

uint64_t NewUuidHash() {
    char text[kUuidTextLength + 1];
    // Exactly 37 bytes: a smaller buffer would be left unwritten, and the hash would read
    // uninitialised characters.
    WriteNewUuidText(text, sizeof text);
    return Corvalen::Hash::FNV1a64StringUpper(text);
}

void FormatNewUuidHash(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return;
    std::snprintf(buffer, size, "%llu", static_cast<unsigned long long>(NewUuidHash()));
}

}  // namespace Bootstrapper
