/*
 * Implements the caseless comparisons and searches on one byte loop, SameFolded, which the callers
 * enter only after comparing lengths. That loop has no bounds of its own, so the callers' checks
 * keep it inside both views.
 */
#include "core/string/ascii.h"

namespace Corvalen::String::Ascii {
namespace {

// Whether the first `length` bytes of a and b agree once folded.
bool SameFolded(const char* a, const char* b, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (ToLower(a[i]) != ToLower(b[i]))
            return false;
    }
    return true;
}

}  // namespace

std::string ToLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ToLower(c);
    return out;
}

std::string ToUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ToUpper(c);
    return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && SameFolded(a.data(), b.data(), a.size());
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && SameFolded(text.data(), prefix.data(), prefix.size());
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           SameFolded(text.data() + text.size() - suffix.size(), suffix.data(), suffix.size());
}

size_t FindNoCase(std::string_view text, std::string_view needle, size_t from) {
    // `from` is tested first because the subtraction would wrap: 3 - 4 is a huge size_t and would
    // pass as enough room.
    if (from > text.size() || text.size() - from < needle.size())
        return std::string_view::npos;
    const size_t last = text.size() - needle.size();
    for (size_t at = from; at <= last; ++at) {
        if (SameFolded(text.data() + at, needle.data(), needle.size()))
            return at;
    }
    return std::string_view::npos;
}

size_t FindLastNoCase(std::string_view text, std::string_view needle) {
    if (text.size() < needle.size())
        return std::string_view::npos;
    // Starts one past the last candidate and decrements while testing, so position 0 is still
    // tried: sizes 4 and 2 give 2, 1, 0.
    for (size_t at = text.size() - needle.size() + 1; at-- > 0;) {
        if (SameFolded(text.data() + at, needle.data(), needle.size()))
            return at;
    }
    return std::string_view::npos;
}

}  // namespace Corvalen::String::Ascii
