// UTF-8 <-> UTF-16 conversion, length pre-computation, single-character decode and encode, a
// validating character count, the strict well-formedness check and a middle-ellipsis shortener.
//
// Decoding is table-driven and lenient: lead bytes announce sequences of up to six bytes
// (RFC 2279 forms); overlong forms and encoded surrogates are accepted; the conversion into
// UTF-16 does not look at continuation bytes (DecodeUtf8 and CountUtf8Chars do). A continuation
// byte met as a lead is a one-byte sequence of its own value.
//
// A NUL byte always ends the text, also inside a sequence announced by its lead byte: the
// incomplete sequence is dropped and the conversion ends as at the terminator. Nothing here
// reads past the first NUL of a text, whatever its bytes, nor past a given source length.
//
// Result codes of the conversions:
//   0   the source's terminator was reached and written;
//   1   the destination is full (also when only the terminator does not fit);
//   -1  the source range ended without a terminator (UTF-16 source: or on a high surrogate);
//   -L  (UTF-8 source) a sequence of L bytes would run past the end of the range; nothing of it
//       was converted;
//   L   (UTF-16 source, 2 to 4) a character of L UTF-8 bytes did not fit; nothing of it written.
// A negative source length means: read up to the terminator. What was written before the code
// stays written, terminated only when the code is 0. Out counts may be null; when given they
// are always set: written counts include the terminator when it was written, read counts stop
// before the unit (or sequence) that ended the conversion.
//
// Threads: all reentrant. Nothing allocates, throws or sets the last error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Corvalen::String {

inline constexpr int32_t kUtfComplete = 0;
inline constexpr int32_t kUtfDestinationFull = 1;
inline constexpr int32_t kUtfSourceEnded = -1;
// The replacement character, for values that cannot be represented.
inline constexpr uint32_t kReplacementCharacter = 0xFFFD;

// `capacity` in bytes, `sourceLength` in units. A null source gives -1.
int32_t ConvertUtf16ToUtf8(char* destination, uint32_t capacity, const char16_t* source,
                           int32_t sourceLength, uint32_t* bytesWritten, uint32_t* unitsRead);
// Reads to the terminator, no counts.
int32_t ConvertUtf16ToUtf8(char* destination, uint32_t capacity, const char16_t* source);

// `capacity` in units, `sourceLength` in bytes. A null source gives -1.
int32_t ConvertUtf8ToUtf16(char16_t* destination, uint32_t capacity, const char* source,
                           int32_t sourceLength, uint32_t* unitsWritten, uint32_t* bytesRead);

// UTF-8 bytes the conversion needs, terminator included; -1 for a null source, a length of 0,
// or a range that ends (or ends on a high surrogate) before a terminator.
int32_t Utf16ToUtf8Length(const char16_t* source, int32_t sourceLength, uint32_t* unitsRead);
// UTF-16 units the conversion needs, terminator included; -1 for a null source, a length of 0 or
// a range that ends before a terminator; -L when a sequence of L bytes would run past it.
int32_t Utf8ToUtf16Length(const char* source, int32_t sourceLength, uint32_t* bytesRead);

// True when the text up to its terminator or `limit` bytes consists of well-shaped sequences
// (0xxxxxxx, or 110xxxxx / 1110xxxx / 11110xxx with their 10xxxxxx continuation bytes all within
// the limit). `count` (may be null) gets the sequences accepted before the terminator, the limit
// or the first bad one. A null string: true with count 0.
bool CountUtf8Chars(const char* string, uint32_t limit, uint32_t* count);

// Whether the whole of `text` is well-formed UTF-8 in the strict sense, unlike the shapes above:
// shortest forms only, no encoded surrogates, nothing above U+10FFFF, and no NUL byte (text kept
// or handed on as a C string would end there). For text from outside that must be real UTF-8
// (resources, embedded data, table sources); the empty text is well-formed.
bool IsValidUtf8(std::string_view text);

// 1 for 0x01-0x7F, 2 for 110xxxxx, 3 for 1110xxxx, 4 for 11110xxx; 0 for the terminator, any
// other byte and a null pointer.
int Utf8SequenceLength(const char* lead);

// The code point at *cursor; the cursor moves by the sequence length of the lead byte, but
// never past a NUL inside the sequence (it stops on it). A continuation byte not of the form
// 10xxxxxx gives U+FFFD. At the terminator: 0 and the cursor stays. Null cursor: 0.
uint32_t DecodeUtf8(const char** cursor);

// Writes the encoding (one to six bytes) and a terminator into `buffer` (at least 7 bytes);
// returns the number of encoded bytes. A code point with its top bit set is written as U+FFFD.
// Null buffer: 0.
int EncodeUtf8(char* buffer, uint32_t codePoint);

// Units before the first zero unit; 0 for null.
size_t WideLength(const char16_t* string);

// Copies `source`, shortened in the middle with "..." to at most `maxChars` characters (each dot
// one character): the head keeps (maxChars - 3) / 2 characters, the tail the rest. The output
// is kept within `capacity` bytes, terminator included, by dropping whole characters alternately
// from the longer of tail and head, never cutting a sequence (a text short enough to need no
// shortening is copied as String::Copy does). Characters are counted with CountUtf8Chars'
// shapes, up to the first bad sequence. Returns the destination, or null when maxChars exceeds
// the capacity, maxChars is below 3, a pointer is null or the capacity is 0.
char* ShortenMiddleUtf8(const char* source, char* destination, uint32_t capacity,
                        uint32_t maxChars);

}  // namespace Corvalen::String
