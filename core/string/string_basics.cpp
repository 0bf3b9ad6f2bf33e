/*
 * Puts null checks in front of the C library's string calls, so comparisons and length queries
 * have an answer before strlen, strcmp or strcasecmp would dereference a pointer.
 */
#include "core/string/string_basics.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace Corvalen::String {

size_t Length(const char* string) {
    return string == nullptr ? 0 : std::strlen(string);
}

bool Equal(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

bool EqualNoCase(const char* a, const char* b) {
    return a != nullptr && b != nullptr && ::strcasecmp(a, b) == 0;
}

int Compare(const char* a, const char* b) {
    // Runs first so that two nulls order as 0, although Equal reports them as different; past the
    // next two checks both pointers are non-null, as strcmp needs.
    if (a == b) {
        return 0;
    }
    if (a == nullptr) {
        return -1;
    }
    if (b == nullptr) {
        return 1;
    }
    return std::strcmp(a, b);
}

int CompareNoCase(const char* a, const char* b) {
    if (a == b) {
        return 0;
    }
    if (a == nullptr) {
        return -1;
    }
    if (b == nullptr) {
        return 1;
    }
    return ::strcasecmp(a, b);
}

void* AllocBuffer(uint32_t size) {
    return std::malloc(size);
}

void FreeBuffer(void* buffer) {
    if (buffer != nullptr) {
        std::free(buffer);
    }
}

}  // namespace Corvalen::String
