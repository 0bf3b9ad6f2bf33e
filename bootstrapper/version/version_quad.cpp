/*
 * Turns dotted version text into four integers, and compares and prints them. Parse scans into a
 * scratch array and accepts only a complete set without negative parts, while ScanVersionParts
 * itself also reports partial and negative results. Both rest on ScanInt, which reads one number
 * and moves the shared cursor.
 */
#include "bootstrapper/version/version_quad.h"

#include <cctype>
#include <limits>

namespace Bootstrapper {
namespace {

// One "%d": white space, an optional sign, at least one digit. On success *cursor moves past
// the number.
bool ScanInt(const char** cursor, int32_t* out) {
    // A local copy, so a failed scan leaves both *cursor and *out as they were.
    const char* p = *cursor;
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
    // Accumulated as a negative number, whose range includes INT32_MIN.
    int64_t value = 0;
    // The digits are summed as a magnitude of up to 2147483648, which is valid only after a minus
    // sign; without one, the check after the loop refuses it.
    constexpr int64_t kLimit = -int64_t{std::numeric_limits<int32_t>::min()};
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        value = value * 10 + (*p - '0');
        // Checked after each digit, so the 64-bit sum cannot overflow however long the number is.
        if (value > kLimit)
            return false;
        ++p;
    }
    if (negative)
        value = -value;
    else if (value > std::numeric_limits<int32_t>::max())
        return false;
    *out = static_cast<int32_t>(value);
    *cursor = p;
    return true;
}

}  // namespace

// constinit guarantees compile-time initialisation, so static initialisers elsewhere can read it.
constinit const VersionQuad VersionQuad::kInvalid;

int ScanVersionParts(const char* text, int32_t parts[4]) {
    if (text == nullptr)
        return 0;
    const char* cursor = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            // The dot must follow the number directly: "1 .2" stops after one number, while "1. 2"
            // goes on because ScanInt skips the space.
            if (*cursor != '.')
                return i;
            ++cursor;
        }
        int32_t value = 0;
        if (!ScanInt(&cursor, &value))
            return i;
        parts[i] = value;
    }
    return 4;
}

VersionQuad VersionQuad::Parse(const char* text) {
    if (text == nullptr || text[0] == '\0')
        return kInvalid;
    int32_t parts[4] = {-1, -1, -1, -1};
    if (ScanVersionParts(text, parts) != 4)
        return kInvalid;
    for (int32_t part : parts) {
        if (part < 0)
            return kInvalid;
    }
    return VersionQuad(parts[0], parts[1], parts[2], parts[3]);
}

bool VersionQuad::IsValid() const {
    for (int32_t part : parts_) {
        if (part < 0)
            return false;
    }
    return true;
}

int VersionQuad::Compare(const VersionQuad& other) const {
    for (int i = 0; i < 4; ++i) {
        if (parts_[i] < other.parts_[i])
            return -1;
        if (parts_[i] > other.parts_[i])
            return 1;
    }
    return 0;
}

std::string VersionQuad::ToString() const {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            text += '.';
        text += std::to_string(parts_[i]);
    }
    return text;
}

}  // namespace Bootstrapper
