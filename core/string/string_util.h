// Bounded copy and append, null-safe limited comparisons and searches, and token replacement
// on NUL-terminated byte strings in fixed-size caller buffers.
//
// Conventions:
// - A capacity is the destination's size in bytes, terminator included: at most capacity - 1
//   characters are written and the result is terminated, unless the function says nothing is
//   written.
// - "Within the first n characters": no more than n characters are looked at and never past the
//   terminator. Pass kWholeString for the whole string; a negative n counts as 0.
// - Characters are bytes (no UTF-8 decoding). Caseless forms use toupper/strncasecmp of the
//   current locale (ASCII folding in the default locale).
// - Null arguments give the neutral result stated beside each function; nothing here sets the
//   last error, throws or allocates (except Duplicate).
// - Source and destination may overlap in Copy and Append (the copy is a memmove); ReplaceAll
//   needs them apart.
//
// Threads: all reentrant; they touch only their arguments.
#pragma once

#include <cstdint>

namespace Corvalen::String {

// The n that means "the whole string".
inline constexpr int32_t kWholeString = 2147483647;

// Copies at most capacity - 1 characters and terminates; returns the number copied. A null
// destination or capacity 0 writes nothing (0); a null source makes the destination "" (0).
uint32_t Copy(char* destination, const char* source, uint32_t capacity);
// Copy without a result.
void CopyBounded(char* destination, uint32_t capacity, const char* source);
// Appends so that the whole holds at most capacity - 1 characters; returns the resulting length.
// Null destination or capacity 0: 0, nothing written. No terminator within the first capacity
// bytes: nothing written, result = capacity. Null source: nothing appended, result = length.
uint32_t Append(char* destination, const char* source, uint32_t capacity);
// Heap copy (length + 1 bytes) to be released with free; null for a null source or when the
// allocation fails.
char* Duplicate(const char* source);
// Fills `size` bytes with `pattern` repeated from its first byte; no terminator. Nothing for a
// size below 1 or a null buffer or pattern; a pattern length of 0 or 1 repeats the first byte.
void FillPattern(void* buffer, int32_t size, const void* pattern, int32_t patternLength);

// strncmp over at most n characters == 0; false when either is null.
bool EqualN(const char* a, const char* b, int32_t n);
// As EqualN with strncasecmp.
bool EqualNoCaseN(const char* a, const char* b, int32_t n);
// Same pointer (both null included): 0; only a null: -1; only b null: 1; else strncmp.
int CompareN(const char* a, const char* b, int32_t n);
// As CompareN with strncasecmp.
int CompareNoCaseN(const char* a, const char* b, int32_t n);
// Caseless order with a case tie-break: toupper of the characters decides first (as signed
// bytes); among texts equal but for case, the first differing raw character decides, the
// greater code ordering first ('abc' < 'ABC' < 'abd'). Nulls as CompareN.
int CollateNoCaseN(const char* a, const char* b, int32_t n);
// toupper of every character in place; null is ignored.
void ToUpper(char* string);

// Searches return a pointer into `text`, or null.
// First occurrence lying entirely within the first n characters; `text` for an empty needle;
// null when either is null.
const char* FindN(const char* text, const char* needle, int32_t n);
const char* FindNoCaseN(const char* text, const char* needle, int32_t n);
// Last occurrence lying entirely within the first min(length, n) characters; for an empty needle
// that window's end; null when either is null or the window is shorter than the needle.
const char* FindLastN(const char* text, const char* needle, int32_t n);
const char* FindLastNoCaseN(const char* text, const char* needle, int32_t n);
// First whole-word occurrence within the first n characters: the characters before and after it
// (where there are any) are neither letters, digits nor '_'.
const char* FindWordN(const char* text, const char* word, int32_t n);
const char* FindWordNoCaseN(const char* text, const char* word, int32_t n);
// Last position within the first n characters holding `character`; null when none, for a null
// text or for character 0.
const char* FindLastCharN(const char* text, char character, int32_t n);
// First / last position whose toupper equals toupper(character); same nulls.
const char* FindCharNoCaseN(const char* text, char character, int32_t n);
const char* FindLastCharNoCaseN(const char* text, char character, int32_t n);
// First position whose character is in `set`; null for a null text or set, an empty set or n of
// 0 or below.
const char* FindFirstOfN(const char* text, const char* set, int32_t n);
// First position whose character is not in `set`; `text` itself when every examined character
// is in the set or the text ends first, and when text or set is null or empty or n is 0 or below.
const char* SkipCharsN(const char* text, const char* set, int32_t n);

// Mutable-text forms of the searches.
inline char* FindN(char* t, const char* s, int32_t n) {
    return const_cast<char*>(FindN(static_cast<const char*>(t), s, n));
}
inline char* FindNoCaseN(char* t, const char* s, int32_t n) {
    return const_cast<char*>(FindNoCaseN(static_cast<const char*>(t), s, n));
}
inline char* FindLastN(char* t, const char* s, int32_t n) {
    return const_cast<char*>(FindLastN(static_cast<const char*>(t), s, n));
}
inline char* FindLastNoCaseN(char* t, const char* s, int32_t n) {
    return const_cast<char*>(FindLastNoCaseN(static_cast<const char*>(t), s, n));
}
inline char* FindWordN(char* t, const char* w, int32_t n) {
    return const_cast<char*>(FindWordN(static_cast<const char*>(t), w, n));
}
inline char* FindWordNoCaseN(char* t, const char* w, int32_t n) {
    return const_cast<char*>(FindWordNoCaseN(static_cast<const char*>(t), w, n));
}
inline char* FindLastCharN(char* t, char c, int32_t n) {
    return const_cast<char*>(FindLastCharN(static_cast<const char*>(t), c, n));
}
inline char* FindCharNoCaseN(char* t, char c, int32_t n) {
    return const_cast<char*>(FindCharNoCaseN(static_cast<const char*>(t), c, n));
}
inline char* FindLastCharNoCaseN(char* t, char c, int32_t n) {
    return const_cast<char*>(FindLastCharNoCaseN(static_cast<const char*>(t), c, n));
}
inline char* FindFirstOfN(char* t, const char* set, int32_t n) {
    return const_cast<char*>(FindFirstOfN(static_cast<const char*>(t), set, n));
}
inline char* SkipCharsN(char* t, const char* set, int32_t n) {
    return const_cast<char*>(SkipCharsN(static_cast<const char*>(t), set, n));
}

// Writes into `destination` (capacity bytes) a copy of `source` with every occurrence of
// `token` replaced by `replacement` (null counts as ""), searching case-sensitively or not and
// for whole words or any occurrence. Output that does not fit is cut and terminated; the text
// before an occurrence is cut first so the terminator fits.
// Returns `source` when no occurrence was found (the destination still gets a bounded copy) and
// `destination` once one was. Null source or destination: nothing written, `source` returned.
// An empty token occurs nowhere. Source and destination must not overlap.
const char* ReplaceAll(const char* source, char* destination, uint32_t capacity, const char* token,
                       const char* replacement, bool caseSensitive, bool wholeWord);

}  // namespace Corvalen::String
