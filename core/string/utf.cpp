/*
 * Converts text between UTF-8 and UTF-16, measures the result beforehand, checks, counts and
 * decodes UTF-8, and shortens it in the middle. In the converting and measuring functions a step
 * function classifies what stands at `pos` as end, cut or value, and the caller's loop decides
 * what to do and advances. A converter and its length twin must treat each value alike, or a
 * buffer sized by one will not suit the other. DecodeUtf8 shares the lenient lead lengths and
 * offsets, while CountUtf8Chars and ShortenMiddleUtf8 use the stricter ShapedLength. IsValidUtf8
 * has its own range checks.
 */
#include "core/string/utf.h"

#include <cstring>

#include "core/string/string_util.h"

namespace Corvalen::String {
namespace {

// Sequence length announced by a lead byte: 0 for the terminator, 1 for 0x01-0xBF (continuation
// bytes met as a lead stand alone), 2 for 0xC0-0xDF, 3 for 0xE0-0xEF, 4 for 0xF0-0xF7, 5 for
// 0xF8-0xFB, 6 for 0xFC-0xFF.
constexpr int LeadLength(uint8_t byte) {
    // The bounds are tested in rising order, so each test needs only its upper limit; reordering
    // them would change the answers.
    if (byte == 0)
        return 0;
    if (byte < 0xC0)
        return 1;
    if (byte < 0xE0)
        return 2;
    if (byte < 0xF0)
        return 3;
    if (byte < 0xF8)
        return 4;
    if (byte < 0xFC)
        return 5;
    return 6;
}

// Subtracted after summing a sequence of L bytes (sum = sum * 64 + byte): removes the lead
// marks and the continuation bits in one go. Arithmetic wraps at 32 bits.
constexpr uint32_t kOffsets[7] = {0, 0, 0x3080u, 0xE2080u, 0x3C82080u, 0xFA082080u, 0x82082080u};
constexpr uint8_t kLeadMarks[7] = {0, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

// Goes through uint8_t because a signed char of 0x80 or more would be negative, failing the lead
// comparisons and spoiling the sums.
uint8_t Byte(const char* p, size_t i) {
    return static_cast<uint8_t>(p[i]);
}

// One step of a UTF-8 source walk.
struct Utf8Step {
    enum Kind { kEnd, kCut, kValue } kind;
    int length;      // bytes consumed for kValue; announced length for kCut
    uint32_t value;  // kValue only
};

// Looks at the sequence at `pos`. A NUL anywhere in it (lead included) is the end of the text;
// the bytes after a NUL are never read, so an unbounded source is safe whatever it holds.
Utf8Step StepUtf8(const char* source, size_t pos, bool bounded, size_t end) {
    // Callers must ensure pos < end for a bounded source: the lead is read before any range check,
    // and `end - pos` below would wrap.
    const int length = LeadLength(Byte(source, pos));
    if (length == 0) {
        return {Utf8Step::kEnd, 0, 0};
    }
    const size_t available = bounded ? end - pos : static_cast<size_t>(length);
    const size_t look =
        available < static_cast<size_t>(length) ? available : static_cast<size_t>(length);
    // Looks for a NUL before the range is judged, so an end wins over a cut: 0xE2 0x00 at the end
    // of a range is kEnd, not a three-byte kCut.
    for (size_t k = 1; k < look; ++k) {
        if (Byte(source, pos + k) == 0) {
            return {Utf8Step::kEnd, 0, 0};
        }
    }
    if (look < static_cast<size_t>(length)) {
        return {Utf8Step::kCut, length, 0};
    }
    uint32_t sum = 0;
    for (int k = 0; k < length; ++k) {
        sum = (sum << 6) + Byte(source, pos + static_cast<size_t>(k));
    }
    // For 0xC3 0xA9 the sum is 0xC3 * 64 + 0xA9 = 0x3169, and taking off 0x3080 leaves 0xE9.
    // Continuation bytes are not checked, so a malformed sequence yields whatever the arithmetic
    // gives, possibly a wrapped, very large value.
    return {Utf8Step::kValue, length, sum - kOffsets[length]};
}

// Four bytes are enough here because StepUtf16 yields at most 0x10FFFF. A lone surrogate falls
// below 0x10000 and takes three.
int Utf8LengthOf(uint32_t value) {
    if (value < 0x80)
        return 1;
    if (value < 0x800)
        return 2;
    if (value < 0x10000)
        return 3;
    return 4;
}

// Writes `length` bytes of `value`: continuation bytes of six bits each, least significant
// last, and the lead with the mark for `length`.
void PutUtf8(char* out, uint32_t value, int length) {
    // Filled from the back, so that what remains of `value` belongs to the lead. U+20AC in three
    // bytes gives 0xAC, then 0x82, and leaves 2 for the lead: 0xE0 | 2 = 0xE2. `length` must be
    // large enough for the value, or leftover bits would spill into the mark.
    for (int i = length - 1; i > 0; --i) {
        out[i] = static_cast<char>(0x80 | (value & 0x3F));
        value >>= 6;
    }
    out[0] = static_cast<char>(kLeadMarks[length] | value);
}

bool IsHighSurrogate(uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool IsLowSurrogate(uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// One step of a UTF-16 source walk.
struct Utf16Step {
    enum Kind { kEnd, kCutSurrogate, kValue } kind;
    // Units consumed for kValue: 2 for a surrogate pair, otherwise 1. The other kinds carry 0, as
    // the walk stops on them.
    int units;
    uint32_t value;
};

Utf16Step StepUtf16(const char16_t* source, size_t pos, bool bounded, size_t end) {
    const uint32_t unit = source[pos];
    if (unit == 0) {
        return {Utf16Step::kEnd, 0, 0};
    }
    if (IsHighSurrogate(unit)) {
        // Tested before the next unit is read, which would lie outside the range. The high
        // surrogate stays unconsumed, so the read count stops before it.
        if (bounded && pos + 1 == end) {
            return {Utf16Step::kCutSurrogate, 0, 0};
        }
        // Unbounded: the unit is not the terminator, so the next one exists.
        const uint32_t next = source[pos + 1];
        if (IsLowSurrogate(next)) {
            // Each half carries ten bits: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            return {Utf16Step::kValue, 2, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00)};
        }
    }
    // Unpaired surrogates also end up here and pass through as plain values. After a high
    // surrogate without its partner only one unit is consumed, so the following unit, perhaps the
    // terminator, gets its own step.
    return {Utf16Step::kValue, 1, unit};
}

void SetCount(uint32_t* out, size_t value) {
    if (out != nullptr) {
        *out = static_cast<uint32_t>(value);
    }
}

// Shape check of one sequence for CountUtf8Chars: its length, or 0 when it is malformed or
// runs past `limit` bytes from `pos`.
int ShapedLength(const char* text, size_t pos, size_t limit) {
    // `limit` is compared with an index from the start of `text`, just as `pos` is; SIZE_MAX
    // leaves the terminator as the only bound. The lead itself is not checked against `limit`, so
    // callers do that first.
    const uint8_t lead = Byte(text, pos);
    int length;
    if (lead < 0x80) {
        length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
    } else {
        return 0;
    }
    for (int k = 1; k < length; ++k) {
        const size_t at = pos + static_cast<size_t>(k);
        // A NUL is not a continuation byte, so the check stops on it.
        if (at >= limit || (Byte(text, at) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

bool IsContinuation(uint8_t byte) {
    return (byte & 0xC0) == 0x80;
}

}  // namespace

int32_t ConvertUtf8ToUtf16(char16_t* destination, uint32_t capacity, const char* source,
                           int32_t sourceLength, uint32_t* unitsWritten, uint32_t* bytesRead) {
    size_t written = 0;
    size_t pos = 0;
    int32_t result = kUtfSourceEnded;
    // With no capacity the loop stops at the full check before its first write, so a null
    // destination is never dereferenced.
    if (destination == nullptr) {
        capacity = 0;
    }
    const bool bounded = sourceLength >= 0;
    const size_t end = bounded ? static_cast<size_t>(sourceLength) : 0;
    if (source != nullptr) {
        while (!bounded || pos < end) {
            const Utf8Step step = StepUtf8(source, pos, bounded, end);
            if (step.kind == Utf8Step::kCut) {
                result = -step.length;
                break;
            }
            // The end becomes the value 0 and takes the ordinary path below, so the terminator
            // needs room like any other unit.
            const uint32_t value = step.kind == Utf8Step::kEnd ? 0 : step.value;
            if (written >= capacity) {
                result = kUtfDestinationFull;
                break;
            }
            // Encoded surrogates are below 0x10000 and are written unchanged as single units.
            if (value < 0x10000) {
                destination[written++] = static_cast<char16_t>(value);
                // Tests the value, not the step kind, so an overlong zero such as 0xC0 0x80
                // (0x3080 - 0x3080) ends the conversion too. Leaving before `pos` moves keeps the
                // ending sequence out of the read count.
                if (value == 0) {
                    result = kUtfComplete;
                    break;
                }
            } else if (value <= 0x10FFFF) {
                // A pair is written whole or not at all. The subtraction cannot wrap, since
                // `written` is below `capacity` here.
                if (capacity - written < 2) {
                    result = kUtfDestinationFull;
                    break;
                }
                // Splits the value into two ten-bit halves: 0x1F600 gives offset 0xF600, hence
                // 0xD800 + 0x3D and 0xDC00 + 0x200.
                const uint32_t offset = value - 0x10000;
                destination[written++] = static_cast<char16_t>(0xD800 + (offset >> 10));
                destination[written++] = static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
            } else {
                destination[written++] = static_cast<char16_t>(kReplacementCharacter);
            }
            pos += static_cast<size_t>(step.length);
        }
    }
    SetCount(unitsWritten, written);
    SetCount(bytesRead, pos);
    return result;
}

int32_t Utf8ToUtf16Length(const char* source, int32_t sourceLength, uint32_t* bytesRead) {
    size_t pos = 0;
    int64_t units = 0;
    int32_t result = kUtfSourceEnded;
    const bool bounded = sourceLength >= 0;
    const size_t end = bounded ? static_cast<size_t>(sourceLength) : 0;
    if (source != nullptr) {
        while (!bounded || pos < end) {
            const Utf8Step step = StepUtf8(source, pos, bounded, end);
            if (step.kind == Utf8Step::kCut) {
                result = -step.length;
                break;
            }
            const uint32_t value = step.kind == Utf8Step::kEnd ? 0 : step.value;
            // Ends on a zero value as ConvertUtf8ToUtf16 does, overlong zeros included; the added
            // 1 is the terminator.
            if (value == 0) {
                result = static_cast<int32_t>(units + 1);
                break;
            }
            // Mirrors the converter's branches: a pair counts 2, while a value above 0x10FFFF
            // counts 1 because a single replacement unit is written for it.
            units += (value >= 0x10000 && value <= 0x10FFFF) ? 2 : 1;
            pos += static_cast<size_t>(step.length);
        }
    }
    SetCount(bytesRead, pos);
    return result;
}

int32_t ConvertUtf16ToUtf8(char* destination, uint32_t capacity, const char16_t* source,
                           int32_t sourceLength, uint32_t* bytesWritten, uint32_t* unitsRead) {
    size_t written = 0;
    size_t pos = 0;
    int32_t result = kUtfSourceEnded;
    if (destination == nullptr) {
        capacity = 0;
    }
    const bool bounded = sourceLength >= 0;
    const size_t end = bounded ? static_cast<size_t>(sourceLength) : 0;
    if (source != nullptr) {
        while (!bounded || pos < end) {
            const Utf16Step step = StepUtf16(source, pos, bounded, end);
            if (step.kind == Utf16Step::kCutSurrogate) {
                result = kUtfSourceEnded;
                break;
            }
            if (step.kind == Utf16Step::kEnd) {
                // `written` never exceeds `capacity`, so the difference is the true free space and
                // cannot wrap.
                if (capacity - written >= 1) {
                    destination[written++] = '\0';
                    result = kUtfComplete;
                } else {
                    result = kUtfDestinationFull;
                }
                break;
            }
            const int length = Utf8LengthOf(step.value);
            if (capacity - written < static_cast<size_t>(length)) {
                // The code is the length that did not fit: U+20AC with two bytes free returns 3.
                // For a one-byte character this equals kUtfDestinationFull.
                result = length;
                break;
            }
            PutUtf8(destination + written, step.value, length);
            written += static_cast<size_t>(length);
            pos += static_cast<size_t>(step.units);
        }
    }
    SetCount(bytesWritten, written);
    SetCount(unitsRead, pos);
    return result;
}

int32_t ConvertUtf16ToUtf8(char* destination, uint32_t capacity, const char16_t* source) {
    // The length of -1 selects the walk up to the terminator.
    return ConvertUtf16ToUtf8(destination, capacity, source, -1, nullptr, nullptr);
}

int32_t Utf16ToUtf8Length(const char16_t* source, int32_t sourceLength, uint32_t* unitsRead) {
    size_t pos = 0;
    int64_t bytes = 0;
    int32_t result = kUtfSourceEnded;
    const bool bounded = sourceLength >= 0;
    const size_t end = bounded ? static_cast<size_t>(sourceLength) : 0;
    if (source != nullptr) {
        while (!bounded || pos < end) {
            const Utf16Step step = StepUtf16(source, pos, bounded, end);
            // `result` still holds kUtfSourceEnded, so a range cut after a high surrogate reports
            // -1, the same code as one without a terminator.
            if (step.kind == Utf16Step::kCutSurrogate) {
                break;
            }
            if (step.kind == Utf16Step::kEnd) {
                result = static_cast<int32_t>(bytes + 1);
                break;
            }
            // Uses the same length function as the converter, so lone surrogates count three bytes
            // in both.
            bytes += Utf8LengthOf(step.value);
            pos += static_cast<size_t>(step.units);
        }
    }
    SetCount(unitsRead, pos);
    return result;
}

bool IsValidUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        if (lead == 0)
            return false;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // The lead byte's range already refuses the overlong two-byte forms (0xC0, 0xC1) and
        // anything past U+13FFFF (0xF5 up); the second byte's range below does the rest.
        size_t length;
        // The second byte's default range is that of any continuation byte; four leads narrow it.
        // With 0xE0, for example, 0x9F 0xBF would spell U+07FF, which has a two-byte form, so
        // `low` rises to 0xA0.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;  // below U+0800: overlong
            else if (lead == 0xED)
                high = 0x9F;  // U+D800 to U+DFFF: surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;  // below U+10000: overlong
            else if (lead == 0xF4)
                high = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        // The size test must come first: it is what keeps `bytes[i + 1]` inside the text when a
        // lead is the last byte.
        if (size - i < length || bytes[i + 1] < low || bytes[i + 1] > high)
            return false;
        // Starts at 2 because the second byte has already passed its narrower range.
        for (size_t k = 2; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80)
                return false;
        }
        i += length;
    }
    return true;
}

bool CountUtf8Chars(const char* string, uint32_t limit, uint32_t* count) {
    size_t characters = 0;
    bool ok = true;
    if (string != nullptr) {
        size_t pos = 0;
        // The limit is tested before the byte is read, so a limit of 0 reads nothing and gives
        // true with count 0.
        while (pos < limit && string[pos] != '\0') {
            const int length = ShapedLength(string, pos, limit);
            if (length == 0) {
                ok = false;
                break;
            }
            ++characters;
            pos += static_cast<size_t>(length);
        }
    }
    SetCount(count, characters);
    return ok;
}

// Judges the lead byte alone and reads nothing after it. Unlike LeadLength, it gives 0 for
// continuation bytes and for 0xF8 and up, so a caller stepping by the result must handle 0 or it
// will not advance.
int Utf8SequenceLength(const char* lead) {
    if (lead == nullptr) {
        return 0;
    }
    const uint8_t byte = static_cast<uint8_t>(*lead);
    if (byte == 0)
        return 0;
    if (byte < 0x80)
        return 1;
    if ((byte & 0xE0) == 0xC0)
        return 2;
    if ((byte & 0xF0) == 0xE0)
        return 3;
    if ((byte & 0xF8) == 0xF0)
        return 4;
    return 0;
}

uint32_t DecodeUtf8(const char** cursor) {
    if (cursor == nullptr || *cursor == nullptr) {
        return 0;
    }
    const char* p = *cursor;
    const int length = LeadLength(Byte(p, 0));
    if (length == 0) {
        return 0;
    }
    if (length == 1) {
        *cursor = p + 1;
        // This covers 0x80 to 0xBF as well: a stray continuation byte is returned as its own
        // value, not as U+FFFD.
        return Byte(p, 0);
    }
    bool bad = false;
    uint32_t sum = Byte(p, 0);
    // Each byte is read only after the one before proved non-zero, so the walk cannot pass the
    // terminator. For 0xE2 0x82 0x00 the cursor ends at offset 2, on the NUL.
    for (int k = 1; k < length; ++k) {
        const uint8_t byte = Byte(p, static_cast<size_t>(k));
        if (byte == 0) {
            *cursor = p + k;  // stop on the terminator, never past it
            return kReplacementCharacter;
        }
        if (!IsContinuation(byte)) {
            bad = true;  // keep walking only to find a NUL that must stop the cursor
        }
        sum = (sum << 6) + byte;
    }
    *cursor = p + length;
    // Only the shape was checked: overlong forms, surrogates and values above 0x10FFFF come back
    // as decoded.
    return bad ? kReplacementCharacter : sum - kOffsets[length];
}

int EncodeUtf8(char* buffer, uint32_t codePoint) {
    if (buffer == nullptr) {
        return 0;
    }
    // Six bytes hold 31 bits, one in the lead and 30 in the rest, so a value with bit 31 set has
    // no encoding here.
    if ((codePoint & 0x80000000u) != 0) {
        codePoint = kReplacementCharacter;
    }
    int length;
    if (codePoint <= 0x7F) {
        length = 1;
    } else if (codePoint <= 0x7FF) {
        length = 2;
    } else if (codePoint <= 0xFFFF) {
        length = 3;
    } else if (codePoint <= 0x1FFFFF) {
        length = 4;
    } else if (codePoint <= 0x3FFFFFF) {
        length = 5;
    } else {
        length = 6;
    }
    PutUtf8(buffer, codePoint, length);
    buffer[length] = '\0';
    return length;
}

size_t WideLength(const char16_t* string) {
    if (string == nullptr) {
        return 0;
    }
    size_t length = 0;
    while (string[length] != 0) {
        ++length;
    }
    return length;
}

char* ShortenMiddleUtf8(const char* source, char* destination, uint32_t capacity,
                        uint32_t maxChars) {
    if (source == nullptr || destination == nullptr || capacity == 0 || maxChars > capacity ||
        maxChars < 3) {
        return nullptr;
    }
    // Count the well-shaped characters up to the terminator or the first bad sequence.
    size_t count = 0;
    size_t countedEnd = 0;
    while (source[countedEnd] != '\0') {
        const int length = ShapedLength(source, countedEnd, SIZE_MAX);
        if (length == 0) {
            break;
        }
        ++count;
        countedEnd += static_cast<size_t>(length);
    }
    // Counting stops at the first bad sequence, so what follows it does not help to make a text
    // too long.
    if (count <= maxChars) {
        Copy(destination, source, capacity);
        return destination;
    }

    // The three dots use up part of maxChars, and an odd remainder goes to the tail: with maxChars
    // 10, the head gets 3 and the tail 4.
    size_t headChars = (maxChars - 3) / 2;
    size_t tailChars = headChars + (maxChars - 3) % 2;
    // Byte end of the head and byte start of the tail (counted text is well shaped, so
    // sequence lengths step forward and continuation bytes step back).
    size_t headEnd = 0;
    for (size_t i = 0; i < headChars; ++i) {
        headEnd += static_cast<size_t>(ShapedLength(source, headEnd, SIZE_MAX));
    }
    size_t tailStart = 0;
    // `count` exceeds maxChars here, so the subtraction cannot wrap and the tail starts beyond the
    // end of the head.
    for (size_t i = 0; i < count - tailChars; ++i) {
        tailStart += static_cast<size_t>(ShapedLength(source, tailStart, SIZE_MAX));
    }

    constexpr size_t kDots = 3;
    const size_t room = capacity - 1;
    // Characters were limited above; this limits bytes. Twelve ASCII letters with maxChars 10 and
    // capacity 10 need 3 + 3 + 4 = 10 bytes but have room for 9, so the tail loses one and
    // "abcdefghijkl" becomes "abc...jkl". On a tie the tail gives way first.
    while (headEnd + kDots + (countedEnd - tailStart) > room && (headChars + tailChars) > 0) {
        if (tailChars >= headChars && tailChars > 0) {
            tailStart += static_cast<size_t>(ShapedLength(source, tailStart, SIZE_MAX));
            --tailChars;
        } else {
            // Steps back over continuation bytes to the lead of the last head character. As
            // headEnd is exclusive, stopping on that lead drops the whole character.
            do {
                --headEnd;
            } while (headEnd > 0 && IsContinuation(Byte(source, headEnd)));
            --headChars;
        }
    }
    const size_t tailBytes = countedEnd - tailStart;
    size_t out = 0;
    std::memcpy(destination, source, headEnd);
    out += headEnd;
    // The dots themselves may be cut: with capacity 3 the head and tail are empty, room is 2 and
    // the output is "..".
    const size_t dots = room - out < kDots ? room - out : kDots;
    std::memcpy(destination + out, "...", dots);
    out += dots;
    if (out + tailBytes <= room) {
        std::memcpy(destination + out, source + tailStart, tailBytes);
        out += tailBytes;
    }
    // `out` is at most `room`, which is capacity - 1, so the terminator has its byte.
    destination[out] = '\0';
    return destination;
}

}  // namespace Corvalen::String
