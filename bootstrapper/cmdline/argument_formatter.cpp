/*
 * Converts option text to string, 32-bit integer and bool fields and writes the fields back as
 * arguments. Each Parse strips double quotes through TrimValue, checks what is left and stores it
 * only on success. Format reads the field at the time of the call, so it shows the latest value
 * whoever wrote it.
 */
#include "bootstrapper/cmdline/argument_formatter.h"

#include <limits>

namespace Bootstrapper {

namespace {

constexpr char kDoubleQuote[] = "\"";

std::string TrimWith(std::string_view text, std::string_view set) {
    size_t end = text.find_last_not_of(set);
    // Covers empty text and text made only of trimmed characters. Past this point one other
    // character remains, so the search for the start below cannot fail.
    if (end == std::string_view::npos)
        return std::string();
    text = text.substr(0, end + 1);
    size_t start = text.find_first_not_of(set);
    return std::string(text.substr(start));
}

}  // namespace

ArgumentFormatterBase::ArgumentFormatterBase(std::string name)
    : name(std::move(name)), trimSet(kDoubleQuote) {}

std::string ArgumentFormatterBase::TrimValue(std::string_view value) const {
    return TrimWith(value, trimSet);
}

bool ParseInt32(std::string_view text, int32_t* out) {
    if (!out || text.empty())
        return false;
    bool negative = false;
    size_t at = 0;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        at = 1;
    }
    // A sign with no digit after it is not a number.
    if (at == text.size())
        return false;
    // Accumulated as a magnitude in 64 bits and stopped as soon as it leaves the range, so a
    // long run of digits cannot overflow.
    const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                   : std::numeric_limits<int32_t>::max();
    int64_t magnitude = 0;
    for (; at < text.size(); ++at) {
        char c = text[at];
        if (c < '0' || c > '9')
            return false;
        magnitude = magnitude * 10 + (c - '0');
        // The negative limit is one larger than the positive one: "-2147483648" is accepted, while
        // "2147483648" is refused at its last digit.
        if (magnitude > limit)
            return false;
    }
    *out = static_cast<int32_t>(negative ? -magnitude : magnitude);
    return true;
}

template <>
bool ArgumentFormatter<std::string>::Parse(const std::string& text) {
    std::string trimmed = TrimValue(text);
    // "--game=" therefore cannot clear a field that already holds text.
    if (trimmed.empty())
        return false;
    *value = std::move(trimmed);
    return true;
}

template <>
void ArgumentFormatter<std::string>::Format(std::string& output) const {
    output = "--" + name + "=" + *value;
}

template <>
bool ArgumentFormatter<int32_t>::Parse(const std::string& text) {
    return ParseInt32(TrimValue(text), value);
}

template <>
void ArgumentFormatter<int32_t>::Format(std::string& output) const {
    output = "--" + name + "=" + std::to_string(*value);
}

template <>
bool ArgumentFormatter<bool>::Parse(const std::string& text) {
    if (!TrimValue(text).empty())
        return false;
    *value = true;
    return true;
}

template <>
void ArgumentFormatter<bool>::Format(std::string& output) const {
    if (*value) {
        output = "--" + name;
    } else {
        // BuildArguments reuses one string for all options, so without clearing it the previous
        // option's text would be written again.
        output.clear();
    }
}

}  // namespace Bootstrapper
