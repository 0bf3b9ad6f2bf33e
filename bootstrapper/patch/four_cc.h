// FourCC: a four-character code (a program or component name of the patch service), held as
// four bytes and a terminating zero.
//
// A plain value; copy it freely. Nothing here throws.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

class FourCC {
public:
    FourCC() = default;  // four zero bytes
    // The first four characters; a shorter text leaves the remaining bytes zero.
    explicit FourCC(const std::string& text);
    FourCC(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

    // The non-zero bytes in order (a zero byte in the middle is skipped, not an end).
    std::string Text() const;
    // The four bytes as a big-endian 32-bit value; codes are ordered by it.
    uint32_t Value() const;

    // False for a text longer than four characters; otherwise whether every byte before the
    // code's first zero byte equals the text's character at its place.
    bool Matches(const std::string& text) const;

    bool operator==(const FourCC& other) const { return Value() == other.Value(); }
    bool operator<(const FourCC& other) const { return Value() < other.Value(); }

private:
    char bytes_[5] = {};
};

}  // namespace Bootstrapper
