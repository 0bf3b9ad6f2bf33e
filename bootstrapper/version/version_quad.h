// VersionQuad: a four-part version number (major, minor, build, revision), each part a signed
// 32-bit integer. A part below 0 means "unknown"; a default value has every part -1 and is the
// same as kInvalid.
//
// A plain value: copy it freely; it is not locked. kInvalid is a constant and may be read from
// any thread. Nothing here throws.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

class VersionQuad {
public:
    static const VersionQuad kInvalid;  // every part -1

    constexpr VersionQuad() = default;
    constexpr VersionQuad(int32_t major, int32_t minor, int32_t build, int32_t revision)
        : parts_{major, minor, build, revision} {}
    VersionQuad(const VersionQuad&) = default;
    VersionQuad& operator=(const VersionQuad&) = default;
    // Copies the parts of *other; a null `other` leaves this value unchanged.
    VersionQuad& operator=(const VersionQuad* other) {
        if (other != nullptr)
            *this = *other;
        return *this;
    }

    // Every part becomes `value`.
    void Set(int32_t value) {
        for (int32_t& part : parts_)
            part = value;
    }

    // "%d.%d.%d.%d" with scanf's rules (white space before each number skipped, a sign allowed,
    // anything after the fourth number ignored). Gives kInvalid unless `text` is present and not
    // empty, all four numbers are there, none is negative and each fits a signed 32-bit part.
    static VersionQuad Parse(const char* text);
    static VersionQuad Parse(const std::string& text) { return Parse(text.c_str()); }

    // Reads the version of the application bundle at `bundlePath` (ReadBundleFileVersion,
    // bundle_version.h) into *quad. False when quad is null, the path is empty or the bundle
    // gives no version; *quad is written only on success.
    static bool ReadFromBundle(const char* bundlePath, VersionQuad* quad);

    // All four parts are 0 or more.
    bool IsValid() const;

    // -1, 0 or 1 as this value is below, equal to or above `other`: parts are compared as signed
    // integers, major first; the first that differs decides.
    int Compare(const VersionQuad& other) const;

    bool operator==(const VersionQuad& other) const { return Compare(other) == 0; }
    bool operator!=(const VersionQuad& other) const { return Compare(other) != 0; }
    bool operator<(const VersionQuad& other) const { return Compare(other) < 0; }
    bool operator>(const VersionQuad& other) const { return Compare(other) > 0; }
    bool operator<=(const VersionQuad& other) const { return Compare(other) <= 0; }
    bool operator>=(const VersionQuad& other) const { return Compare(other) >= 0; }

    // Part 0 (major) to 3 (revision); `index` must be in that range.
    int32_t operator[](int index) const { return parts_[index]; }
    int32_t& operator[](int index) { return parts_[index]; }

    // The four parts in decimal joined by "." ("-1.-1.-1.-1" for the default value).
    std::string ToString() const;

private:
    int32_t parts_[4] = {-1, -1, -1, -1};
};

// scanf("%d.%d.%d.%d") on `text` into parts[0..3]: returns how many numbers were converted
// (0 to 4) and writes exactly those parts, leaving the others as they were. A number that does
// not fit a signed 32-bit integer ends the conversion there (it is not counted or written). A
// null text converts nothing.
int ScanVersionParts(const char* text, int32_t parts[4]);

}  // namespace Bootstrapper
