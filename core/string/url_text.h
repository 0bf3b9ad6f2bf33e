// Text for URLs the program builds: percent-encoding of path segments and query values.
//
// Threads: reentrant; it touches only its arguments.
#pragma once

#include <string>
#include <string_view>

namespace Corvalen::String {

// Whether `c` is an unreserved URL character (a letter, a digit, "-", ".", "_" or "~"): the only
// bytes that stand for themselves in an encoded segment or value.
constexpr bool IsUrlUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Appends "%" and the byte's two upper-case hexadecimal digits.
void AppendPercentEscape(std::string& out, unsigned char c);

// Appends `text` with every byte but the unreserved ones percent-encoded ("/a b" gives
// "%2Fa%20b"); UTF-8 is encoded byte by byte.
void AppendPercentEncoded(std::string& out, std::string_view text);

// `text` percent-encoded as AppendPercentEncoded does.
std::string PercentEncoded(std::string_view text);

}  // namespace Corvalen::String
