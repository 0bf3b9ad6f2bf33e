/*
 * Implements bounded copying, limited comparison, searching and token replacement on top of C
 * library calls and plain byte loops. The substring and word searches are written once, in FindIn,
 * FindLastIn and FindWordIn, and take a CompareFn, so a public function and its caseless twin
 * differ only in passing StrNCmp or StrNCaseCmp. A signed limit n goes through Window before it
 * becomes a size_t, except in the two set searches, which turn away n of 0 or below themselves.
 * ReplaceAll calls one of the forward searches repeatedly, each time from the end of the previous
 * match.
 */
#include "core/string/string_util.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace Corvalen::String {
namespace {

using CompareFn = int (*)(const char*, const char*, size_t);

// Clamps a negative limit to 0; cast directly, -1 would become the largest size_t and lift the
// limit altogether.
size_t Window(int32_t n) {
    return n < 0 ? 0 : static_cast<size_t>(n);
}

// toupper is defined only for unsigned char values and EOF, so a byte such as 0xC3, negative where
// char is signed, has to be converted first.
int Upper(char c) {
    return std::toupper(static_cast<unsigned char>(c));
}

bool IsWordChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || c == '_';
}

// The first occurrence starting before the terminator and ending within `window` characters.
// `compare` stops at the text's terminator as a mismatch, so nothing past it is read.
const char* FindIn(const char* text, const char* needle, size_t window, CompareFn compare) {
    if (text == nullptr || needle == nullptr) {
        return nullptr;
    }
    const size_t length = std::strlen(needle);
    // Answered before the loop, so an empty needle matches even with a window of 0 or at the
    // terminator; FindWordIn depends on this to test one position after another.
    if (length == 0) {
        return text;
    }
    // Adding length to i, rather than subtracting it from window, avoids wrapping when the needle
    // is longer than the window. For "ab" in "xxab" with a window of 3, i = 1 is the last start
    // tried, so the match at 2 is left out.
    for (size_t i = 0; i + length <= window && text[i] != '\0'; ++i) {
        if (compare(text + i, needle, length) == 0) {
            return text + i;
        }
    }
    return nullptr;
}

const char* FindLastIn(const char* text, const char* needle, int32_t n, CompareFn compare) {
    if (text == nullptr || needle == nullptr) {
        return nullptr;
    }
    const size_t window = ::strnlen(text, Window(n));
    const size_t length = std::strlen(needle);
    // Also keeps the unsigned window - length below from wrapping.
    if (window < length) {
        return nullptr;
    }
    if (length == 0) {
        return text + window;
    }
    // The condition tests i before decrementing it, so the body sees window - length down to 0 and
    // the loop ends without using a wrapped index. For "ab" in "abXabxab" with n = 7, the first
    // start tried is 5 and the match is found at 3.
    for (size_t i = window - length + 1; i-- > 0;) {
        if (compare(text + i, needle, length) == 0) {
            return text + i;
        }
    }
    return nullptr;
}

// Checks the neighbours of each FindIn hit and, after a rejected one, resumes one character
// further on rather than behind the word, so overlapping candidates are still seen. In "foo_bar
// bar" the hit at 4 fails because of the '_' before it; the search resumes at 5 and accepts 8.
const char* FindWordIn(const char* text, const char* word, int32_t n, CompareFn compare) {
    if (text == nullptr || word == nullptr) {
        return nullptr;
    }
    const size_t window = Window(n);
    const size_t length = std::strlen(word);
    size_t start = 0;
    while (start <= window) {
        const char* hit = FindIn(text + start, word, window - start, compare);
        if (hit == nullptr) {
            return nullptr;
        }
        // Both neighbour reads stay inside the string: the hit matched length characters before
        // the terminator, so hit[length] is at most the terminator, and hit[-1] is skipped when
        // the hit is at the start of text.
        const bool afterOk = !IsWordChar(hit[length]);
        const bool beforeOk = hit == text || !IsWordChar(hit[-1]);
        if (afterOk && beforeOk) {
            return hit;
        }
        if (*hit == '\0') {
            return nullptr;  // an empty word rejected at the terminator: nothing is left
        }
        start = static_cast<size_t>(hit - text) + 1;
    }
    return nullptr;
}

int CompareNImpl(const char* a, const char* b, int32_t n, CompareFn compare) {
    if (a == b) {
        return 0;
    }
    if (a == nullptr) {
        return -1;
    }
    if (b == nullptr) {
        return 1;
    }
    return compare(a, b, Window(n));
}

int StrNCmp(const char* a, const char* b, size_t n) {
    return std::strncmp(a, b, n);
}

int StrNCaseCmp(const char* a, const char* b, size_t n) {
    return ::strncasecmp(a, b, n);
}

}  // namespace

uint32_t Copy(char* destination, const char* source, uint32_t capacity) {
    if (destination == nullptr || capacity == 0) {
        return 0;
    }
    if (source == nullptr) {
        destination[0] = '\0';
        return 0;
    }
    // capacity is at least 1 here, so the subtraction cannot wrap, and one byte stays free for the
    // terminator: "hello" into 3 bytes copies 2 characters.
    const size_t length = ::strnlen(source, capacity - 1);
    std::memmove(destination, source, length);
    destination[length] = '\0';
    return static_cast<uint32_t>(length);
}

void CopyBounded(char* destination, uint32_t capacity, const char* source) {
    Copy(destination, source, capacity);
}

uint32_t Append(char* destination, const char* source, uint32_t capacity) {
    if (destination == nullptr || capacity == 0) {
        return 0;
    }
    const size_t length = ::strnlen(destination, capacity);
    // A length equal to capacity means that no terminator was found. Past this check length is at
    // most capacity - 1, so the subtraction below cannot wrap.
    if (length == capacity) {
        return capacity;
    }
    if (source == nullptr) {
        return static_cast<uint32_t>(length);
    }
    // Measured before anything is written, because the move may overwrite the old terminator,
    // which also ends source when the two overlap.
    const size_t added = ::strnlen(source, capacity - 1 - length);
    std::memmove(destination + length, source, added);
    destination[length + added] = '\0';
    return static_cast<uint32_t>(length + added);
}

char* Duplicate(const char* source) {
    if (source == nullptr) {
        return nullptr;
    }
    const size_t size = std::strlen(source) + 1;
    char* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr) {
        std::memcpy(copy, source, size);
    }
    return copy;
}

void FillPattern(void* buffer, int32_t size, const void* pattern, int32_t patternLength) {
    if (buffer == nullptr || pattern == nullptr || size < 1) {
        return;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    const auto* in = static_cast<const unsigned char*>(pattern);
    // Keeps 0 away from the modulo below, where it would be a division by zero. in[0] is read even
    // then, so pattern must hold at least one byte.
    if (patternLength <= 1) {
        std::memset(out, in[0], static_cast<size_t>(size));
        return;
    }
    for (int32_t i = 0; i < size; ++i) {
        out[i] = in[i % patternLength];
    }
}

bool EqualN(const char* a, const char* b, int32_t n) {
    return a != nullptr && b != nullptr && std::strncmp(a, b, Window(n)) == 0;
}

bool EqualNoCaseN(const char* a, const char* b, int32_t n) {
    return a != nullptr && b != nullptr && ::strncasecmp(a, b, Window(n)) == 0;
}

int CompareN(const char* a, const char* b, int32_t n) {
    return CompareNImpl(a, b, n, StrNCmp);
}

int CompareNoCaseN(const char* a, const char* b, int32_t n) {
    return CompareNImpl(a, b, n, StrNCaseCmp);
}

int CollateNoCaseN(const char* a, const char* b, int32_t n) {
    if (a == b) {
        return 0;
    }
    if (a == nullptr) {
        return -1;
    }
    if (b == nullptr) {
        return 1;
    }
    // Holds the case decision while the walk goes on, because a later difference between
    // uppercased characters outranks it: "ABC" against "abd" records 1 at the first letter, yet
    // returns -1 at 'C' against 'D'.
    int tieBreak = 0;
    const size_t window = Window(n);
    for (size_t i = 0; i < window; ++i) {
        const char ca = a[i];
        const char cb = b[i];
        if (ca == '\0' && cb == '\0') {
            break;
        }
        // A terminator on one side differs from the other side's character, so the walk stops
        // here at the latest and never reads past either terminator.
        const auto ua = static_cast<signed char>(Upper(ca));
        const auto ub = static_cast<signed char>(Upper(cb));
        // As signed bytes, values from 0x80 up sort before ASCII and even before the terminator.
        if (ua < ub) {
            return -1;
        }
        if (ua > ub) {
            return 1;
        }
        if (tieBreak == 0 && ca != cb) {
            tieBreak = static_cast<signed char>(ca) > static_cast<signed char>(cb) ? -1 : 1;
        }
    }
    return tieBreak;
}

void ToUpper(char* string) {
    if (string == nullptr) {
        return;
    }
    for (char* p = string; *p != '\0'; ++p) {
        *p = static_cast<char>(Upper(*p));
    }
}

const char* FindN(const char* text, const char* needle, int32_t n) {
    return FindIn(text, needle, Window(n), StrNCmp);
}

const char* FindNoCaseN(const char* text, const char* needle, int32_t n) {
    return FindIn(text, needle, Window(n), StrNCaseCmp);
}

const char* FindLastN(const char* text, const char* needle, int32_t n) {
    return FindLastIn(text, needle, n, StrNCmp);
}

const char* FindLastNoCaseN(const char* text, const char* needle, int32_t n) {
    return FindLastIn(text, needle, n, StrNCaseCmp);
}

const char* FindWordN(const char* text, const char* word, int32_t n) {
    return FindWordIn(text, word, n, StrNCmp);
}

const char* FindWordNoCaseN(const char* text, const char* word, int32_t n) {
    return FindWordIn(text, word, n, StrNCaseCmp);
}

const char* FindLastCharN(const char* text, char character, int32_t n) {
    if (text == nullptr || character == '\0') {
        return nullptr;
    }
    const char* last = nullptr;
    const size_t window = Window(n);
    for (size_t i = 0; i < window && text[i] != '\0'; ++i) {
        if (text[i] == character) {
            last = text + i;
        }
    }
    return last;
}

const char* FindCharNoCaseN(const char* text, char character, int32_t n) {
    if (text == nullptr || character == '\0') {
        return nullptr;
    }
    const int wanted = Upper(character);
    const size_t window = Window(n);
    for (size_t i = 0; i < window && text[i] != '\0'; ++i) {
        if (Upper(text[i]) == wanted) {
            return text + i;
        }
    }
    return nullptr;
}

const char* FindLastCharNoCaseN(const char* text, char character, int32_t n) {
    if (text == nullptr || character == '\0') {
        return nullptr;
    }
    const int wanted = Upper(character);
    const char* last = nullptr;
    const size_t window = Window(n);
    for (size_t i = 0; i < window && text[i] != '\0'; ++i) {
        if (Upper(text[i]) == wanted) {
            last = text + i;
        }
    }
    return last;
}

const char* FindFirstOfN(const char* text, const char* set, int32_t n) {
    if (text == nullptr || set == nullptr || set[0] == '\0' || n <= 0) {
        return nullptr;
    }
    // The terminator is tested before strchr, which would find it in every set, as strchr counts a
    // string's own terminator as part of it.
    for (int32_t i = 0; i < n && text[i] != '\0'; ++i) {
        if (std::strchr(set, text[i]) != nullptr) {
            return text + i;
        }
    }
    return nullptr;
}

const char* SkipCharsN(const char* text, const char* set, int32_t n) {
    if (text == nullptr || set == nullptr || text[0] == '\0' || set[0] == '\0' || n <= 0) {
        return text;
    }
    for (int32_t i = 0; i < n && text[i] != '\0'; ++i) {
        if (std::strchr(set, text[i]) == nullptr) {
            return text + i;
        }
    }
    return text;
}

// Alternates between finding the next token and writing the text before it plus the replacement,
// while remaining counts the bytes left in destination, terminator included. The search resumes in
// source behind the token, so a replacement that contains the token is not replaced again.
const char* ReplaceAll(const char* source, char* destination, uint32_t capacity, const char* token,
                       const char* replacement, bool caseSensitive, bool wholeWord) {
    if (source == nullptr || destination == nullptr) {
        return source;
    }
    if (token == nullptr) {
        token = "";
    }
    if (replacement == nullptr) {
        replacement = "";
    }
    using SearchFn = const char* (*)(const char*, const char*, int32_t);
    // The casts pick the const char* overloads; the header also declares char* forms, so the bare
    // names would leave the conditional unresolved.
    const SearchFn search = wholeWord ? (caseSensitive ? static_cast<SearchFn>(FindWordN)
                                                       : static_cast<SearchFn>(FindWordNoCaseN))
                                      : (caseSensitive ? static_cast<SearchFn>(FindN)
                                                       : static_cast<SearchFn>(FindNoCaseN));
    const size_t tokenLength = std::strlen(token);
    const size_t replacementLength = std::strlen(replacement);

    const char* result = source;
    size_t remaining = capacity;
    const char* read = source;
    char* write = destination;
    // An empty token would match everywhere without consuming anything: it occurs nowhere.
    while (tokenLength > 0) {
        const char* hit = search(read, token, kWholeString);
        if (hit == nullptr) {
            break;
        }
        // Set before the size checks, so a match reports destination even when nothing fits.
        result = destination;
        const size_t segment = static_cast<size_t>(hit - read);
        // Strictly greater, so at least one byte is left for the terminator after a full
        // replacement. Turning "a" into "bb" in "aaa" with 6 bytes takes remaining to 4, then 2,
        // where the test fails and the cut below adds one last 'b'.
        if (remaining > segment + replacementLength) {
            std::memcpy(write, read, segment);
            write += segment;
            std::memcpy(write, replacement, replacementLength);
            write += replacementLength;
            remaining -= segment + replacementLength;
            read = hit + tokenLength;
            continue;
        }
        // The text before the token fits but the whole replacement does not. For "aXb" into 4
        // bytes with "1234", room is 4 - 1 - 1 = 2, which gives "a12".
        if (segment < remaining) {
            std::memcpy(write, read, segment);
            write += segment;
            const size_t room = remaining - segment - 1;
            const size_t part = replacementLength < room ? replacementLength : room;
            std::memcpy(write, replacement, part);
            write[part] = '\0';
            return result;
        }
        // remaining is 0 here only for a capacity of 0. Otherwise the segment alone is cut:
        // "wxyzAB" with token "AB" into 4 bytes gives "wxy".
        if (remaining > 0) {
            std::memcpy(write, read, remaining - 1);
            write[remaining - 1] = '\0';
        }
        return result;
    }
    if (remaining > 0) {
        const size_t rest = ::strnlen(read, remaining - 1);
        std::memcpy(write, read, rest);
        write[rest] = '\0';
    }
    return result;
}

}  // namespace Corvalen::String
