// Case mapping and caseless comparison of ASCII letters in byte texts: header names, file
// extensions, locale codes, product uids, bundle and folder names.
//
// Only 'A'-'Z' and 'a'-'z' are folded; every other byte, NUL and bytes above 0x7F included,
// compares as itself. The process's locale plays no part, so a Turkish or Latin-1 locale cannot
// change what matches. Texts are views with a length: an embedded NUL is a byte like any other
// and ends nothing. (The terminated-string forms of string_basics.h and string_util.h stop at
// the first NUL and fold as strcasecmp does.)
//
// Threads: all reentrant; nothing allocates except the two string-returning forms.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Corvalen::String::Ascii {

constexpr char ToLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ToUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The text with every ASCII letter lower-cased (upper-cased).
std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);

// Same length and the same bytes once ASCII letters are folded.
bool EqualNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
bool EndsWithNoCase(std::string_view text, std::string_view suffix);

// Position of the first occurrence of `needle` at or after `from` (the last occurrence), folding
// ASCII letters; npos when there is none. An empty needle is found at `from` (at the end), as
// std::string_view::find and rfind find it.
size_t FindNoCase(std::string_view text, std::string_view needle, size_t from = 0);
size_t FindLastNoCase(std::string_view text, std::string_view needle);

}  // namespace Corvalen::String::Ascii
