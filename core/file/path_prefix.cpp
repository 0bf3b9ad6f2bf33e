/*
 * Packs path prefixes end to end into one static array and finds the first that a given path
 * starts with. Adding makes the path absolute, compares its end with the suffix and appends what
 * is left in front. Lookup walks the strings up to the used count, so the order of adding decides
 * between overlapping prefixes.
 */
#include "core/file/path_prefix.h"

#include <strings.h>

#include <cstring>

#include "core/file/file_api.h"

namespace Corvalen::File {
namespace {

constexpr size_t kWorkSize = 256;  // suffix and absolute path, terminator included

char gPool[kPathPrefixPoolSize];
size_t gUsed = 0;

// Copies at most kWorkSize - 1 characters turning '\' into '/'; returns the length.
size_t CopyForward(char* destination, const char* source) {
    size_t i = 0;
    for (; source != nullptr && i < kWorkSize - 1 && source[i] != '\0'; ++i) {
        destination[i] = source[i] == '\\' ? '/' : source[i];
    }
    destination[i] = '\0';
    return i;
}

}  // namespace

void AddPathPrefix(const char* suffix, const char* path) {
    if (path == nullptr) {
        return;
    }
    const size_t pathLength = std::strlen(path);
    if (gUsed + pathLength + 1 > kPathPrefixPoolSize) {
        return;
    }
    char absolute[kWorkSize];
    if (!GetAbsolutePath(path, absolute, static_cast<int32_t>(kWorkSize), false)) {
        // An empty absolute path fails the comparison with any non-empty suffix, so nothing is
        // added for it.
        absolute[0] = '\0';
    }
    absolute[kWorkSize - 1] = '\0';
    internal::AddPrefixOfAbsolutePath(suffix, pathLength, absolute);
}

namespace internal {

void AddPrefixOfAbsolutePath(const char* suffix, size_t pathLength, const char* absolutePath) {
    if (gUsed + pathLength + 1 > kPathPrefixPoolSize) {
        return;
    }
    char wantedSuffix[kWorkSize];
    const size_t suffixLength = CopyForward(wantedSuffix, suffix);
    char absolute[kWorkSize];
    const size_t absoluteLength = CopyForward(absolute, absolutePath);

    // The length test comes first because the unsigned subtraction would wrap. For "/build/x.c"
    // and "x.c" the comparison starts at 10 - 3 = 7, leaving "/build/".
    if (suffixLength > absoluteLength ||
        ::strcasecmp(absolute + absoluteLength - suffixLength, wantedSuffix) != 0) {
        return;
    }
    const size_t prefixLength = absoluteLength - suffixLength;
    // Needed besides the first check: a short relative path can have a much longer absolute form.
    if (gUsed + prefixLength + 1 > kPathPrefixPoolSize) {
        return;
    }
    std::memcpy(gPool + gUsed, absolute, prefixLength);
    gPool[gUsed + prefixLength] = '\0';
    gUsed += prefixLength + 1;
}

}  // namespace internal

size_t MatchPathPrefix(const char* path) {
    if (path == nullptr) {
        return 0;
    }
    for (size_t at = 0; at < gUsed;) {
        const char* prefix = gPool + at;
        const size_t length = std::strlen(prefix);
        if (::strncasecmp(path, prefix, length) == 0) {
            return length;
        }
        at += length + 1;
    }
    return 0;
}

size_t PathPrefixPoolUsed() {
    return gUsed;
}

}  // namespace Corvalen::File
