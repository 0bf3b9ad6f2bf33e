/*
 * Finds out which arguments a printf format would take by walking it once from left to right and
 * noting one kind per conversion. ParseConversions works on a copy in which "%I64" has become
 * "%ll", and stops at the first conversion it refuses, with the reason passed through Refuse.
 * KindNotation and DescribeKinds turn kinds back into short text for messages. No state is kept
 * between calls.
 */
#include "gui/strings/format/conversions.h"

#include <cstring>

namespace Bootstrapper::StringFormat {
namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// strchr also finds the NUL that ends `set`. Without the first test, the end of the text would
// count as a flag and the flag loop in ParseConversions would run on past it.
bool IsOneOf(char c, const char* set) {
    return c != '\0' && std::strchr(set, c) != nullptr;
}

// `at` counts bytes in the rewritten text, where each "%I64" has become one byte shorter. The
// result is false so that callers can return it directly.
bool Refuse(std::string* error, size_t at, const char* reason) {
    if (error != nullptr)
        *error = "the conversion at byte " + std::to_string(at) + " " + reason;
    return false;
}

enum class Length { kNone, kShort, kLong };  // none; h or hh; l, ll, j, z or t

}  // namespace

bool ParseConversions(std::string_view format, std::vector<ArgumentKind>* kinds,
                      std::string* error) {
    kinds->clear();
    // The formatting call reads "%I64" as "%ll" before anything else.
    std::string text;
    text.reserve(format.size());
    // The replacement looks at bytes, not at conversions: "%%I64d" becomes "%%lld", which the loop
    // below reads as a literal percent sign followed by plain text.
    for (size_t i = 0; i < format.size();) {
        if (format.compare(i, 4, "%I64") == 0) {
            text += "%ll";
            i += 4;
        } else {
            text += format[i++];
        }
    }

    // Reading past the end gives NUL, which is no flag, digit or length, so the loops below need
    // no bounds checks of their own.
    const auto at = [&text](size_t i) { return i < text.size() ? text[i] : '\0'; };
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            ++i;
            continue;
        }
        const size_t start = i++;
        if (at(i) == '%') {
            ++i;
            continue;
        }
        while (IsOneOf(at(i), "-+ #0"))
            ++i;
        while (IsDigit(at(i)))
            ++i;
        // The digits of a position have just been read as a width, so "%1$s" shows itself here by
        // its '$'.
        if (at(i) == '$')
            return Refuse(error, start, "names its argument's position");
        if (at(i) == '.') {
            ++i;
            while (IsDigit(at(i)))
                ++i;
        }
        // One test serves both forms: "%*d" arrives here with no width read, "%.*s" with its point
        // already passed.
        if (at(i) == '*')
            return Refuse(error, start, "takes a width or precision from the arguments");
        Length length = Length::kNone;
        if (at(i) == 'h') {
            length = Length::kShort;
            i += at(i + 1) == 'h' ? 2 : 1;
        } else if (at(i) == 'l') {
            length = Length::kLong;
            i += at(i + 1) == 'l' ? 2 : 1;
        } else if (IsOneOf(at(i), "jzt")) {
            length = Length::kLong;
            ++i;
        }
        const char conversion = at(i);
        if (conversion == '\0')
            return Refuse(error, start, "is cut off at the end of the text");
        ++i;
        if (IsOneOf(conversion, "diouxX") || (conversion == 'c' && length != Length::kLong)) {
            kinds->push_back(length == Length::kLong ? ArgumentKind::kInt64 : ArgumentKind::kInt);
        } else if (IsOneOf(conversion, "fFeEgGaA") && length != Length::kShort) {
            kinds->push_back(ArgumentKind::kDouble);  // "%lf" is a double as well
        } else if (conversion == 's' && length == Length::kNone) {
            kinds->push_back(ArgumentKind::kString);
        } else {
            return Refuse(error, start, "is not one the table allows");
        }
    }
    return true;
}

const char* KindNotation(ArgumentKind kind) {
    switch (kind) {
        case ArgumentKind::kInt:
            return "%d";
        case ArgumentKind::kInt64:
            return "%lld";
        case ArgumentKind::kDouble:
            return "%f";
        case ArgumentKind::kString:
            return "%s";
    }
    // Reached only by a value that is none of the enum's kinds.
    return "?";
}

std::string DescribeKinds(const std::vector<ArgumentKind>& kinds) {
    if (kinds.empty())
        return "nothing";
    std::string out;
    for (ArgumentKind kind : kinds) {
        if (!out.empty())
            out += ' ';
        out += KindNotation(kind);
    }
    return out;
}

}  // namespace Bootstrapper::StringFormat
