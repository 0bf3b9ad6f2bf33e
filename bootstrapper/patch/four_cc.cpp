/*
 * Packs up to four characters into fixed, zero-padded bytes and gives them back as text or as a
 * number for comparing.
 */
#include "bootstrapper/patch/four_cc.h"

namespace Bootstrapper {

FourCC::FourCC(const std::string& text) {
    for (size_t i = 0; i < 4 && i < text.size(); ++i)
        bytes_[i] = text[i];
}

FourCC::FourCC(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    bytes_[0] = static_cast<char>(a);
    bytes_[1] = static_cast<char>(b);
    bytes_[2] = static_cast<char>(c);
    bytes_[3] = static_cast<char>(d);
}

std::string FourCC::Text() const {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (bytes_[i] != '\0')
            text += bytes_[i];
    }
    return text;
}

uint32_t FourCC::Value() const {
    uint32_t value = 0;
    // The cast to uint8_t keeps a byte above 0x7F from being sign-extended over the bytes already
    // shifted in. "Mac" gives 0x4D616300.
    for (int i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<uint8_t>(bytes_[i]);
    return value;
}

bool FourCC::Matches(const std::string& text) const {
    if (text.size() > 4)
        return false;
    // A code of four zero bytes checks nothing and matches any text that passed the length test.
    for (size_t i = 0; i < 4 && bytes_[i] != '\0'; ++i) {
        if (i >= text.size() || text[i] != bytes_[i])
            return false;
    }
    return true;
}

}  // namespace Bootstrapper
