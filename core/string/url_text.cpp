/*
 * Percent-encodes text by appending to a string the caller owns, byte by byte; PercentEncoded runs
 * the same walk on a fresh string.
 */
#include "core/string/url_text.h"

namespace Corvalen::String {

void AppendPercentEscape(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
}

void AppendPercentEncoded(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size());
    for (const char ch : text) {
        // Where char is signed, 0xC3 would be negative and index outside kHex.
        const auto c = static_cast<unsigned char>(ch);
        if (IsUrlUnreserved(c))
            out.push_back(ch);
        else
            AppendPercentEscape(out, c);
    }
}

std::string PercentEncoded(std::string_view text) {
    std::string out;
    AppendPercentEncoded(out, text);
    return out;
}

}  // namespace Corvalen::String
