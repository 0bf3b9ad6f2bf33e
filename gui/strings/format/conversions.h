// The printf conversions of a text that is used as a format, so that a text read from the string
// table is only ever formatted with arguments of the kinds it asks for.
//
// The format is read as the formatting call reads it: every "%I64" is first taken as "%ll". A
// conversion is "%", optional flags ("-", "+", " ", "#", "0"), an optional decimal width, an
// optional precision ("." and decimal digits), an optional length ("hh", "h", "l", "ll", "j",
// "z", "t") and one of "diouxXc" (an integer), "fFeEgGaA" (a double) or "s" (a text, with no
// length). "%%" is a literal percent sign. Everything else after a "%" is refused: "%n", "%p",
// "*" widths and precisions, positional arguments ("%1$s"), wide and long-double conversions,
// and a "%" at the end of the text. Texts without a "%" have no conversions.
//
// Pure functions: safe on any thread; they throw nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Bootstrapper::StringFormat {

// What one conversion takes from the argument list.
enum class ArgumentKind {
    kInt,     // int or unsigned (hh, h or no length)
    kInt64,   // a 64-bit integer (l, ll, j, z, t)
    kDouble,  // a double (a float is promoted)
    kString,  // a NUL-terminated text
};

// The conversions of `format` in order. False, with the reason in `error` and `kinds` left in an
// unspecified state, for a format with a refused conversion.
bool ParseConversions(std::string_view format, std::vector<ArgumentKind>* kinds,
                      std::string* error);

// "%d", "%lld", "%f" or "%s": how a kind is written in messages and in the callers' list.
const char* KindNotation(ArgumentKind kind);
// The notations of `kinds` joined by blanks; "nothing" for none.
std::string DescribeKinds(const std::vector<ArgumentKind>& kinds);

}  // namespace Bootstrapper::StringFormat
