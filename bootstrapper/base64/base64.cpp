/*
 * Converts bytes to padded Base64 text and back, three bytes to four characters. In both
 * directions *length comes in as the room in `out` and goes back as the amount written. No
 * terminating zero is added to the text, so callers must go by the length.
 */
#include "bootstrapper/base64/base64.h"

#include <cstdint>

namespace Bootstrapper {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// The 6-bit value of an alphabet character; -1 for anything else ("=" included).
int DecodeChar(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

size_t Base64EncodedSize(size_t count) {
    // Rounds up without adding to count first, which could wrap near SIZE_MAX; 4 bytes make 2
    // groups and so 8 characters.
    const size_t groups = count / 3 + (count % 3 != 0 ? 1 : 0);
    // SIZE_MAX marks a size that does not fit. It is odd, so it cannot be confused with a real
    // result, which is a multiple of 4.
    if (groups > SIZE_MAX / 4)
        return SIZE_MAX;
    return groups * 4;
}

bool Base64Encode(char* out, size_t* length, const uint8_t* in, size_t count) {
    if (length == nullptr)
        return false;
    const size_t needed = Base64EncodedSize(count);
    // A refusal leaves *length as it was; it does not report the size needed.
    if (needed == SIZE_MAX || *length < needed)
        return false;
    if (needed > 0 && (out == nullptr || in == nullptr))
        return false;

    size_t written = 0;
    size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        // Packs 24 bits and cuts them into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5
        // and 46, or "TWFu".
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out[written++] = kAlphabet[(v >> 18) & 0x3F];
        out[written++] = kAlphabet[(v >> 12) & 0x3F];
        out[written++] = kAlphabet[(v >> 6) & 0x3F];
        out[written++] = kAlphabet[v & 0x3F];
    }
    const size_t rest = count - i;
    if (rest == 1) {
        // The missing bytes count as zero bits: "M" gives 19 and 16, or "TQ==".
        const uint32_t v = uint32_t{in[i]} << 16;
        out[written++] = kAlphabet[(v >> 18) & 0x3F];
        out[written++] = kAlphabet[(v >> 12) & 0x3F];
        out[written++] = kPad;
        out[written++] = kPad;
    } else if (rest == 2) {
        // Two bytes fill three characters: "Ma" becomes "TWE=".
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
        out[written++] = kAlphabet[(v >> 18) & 0x3F];
        out[written++] = kAlphabet[(v >> 12) & 0x3F];
        out[written++] = kAlphabet[(v >> 6) & 0x3F];
        out[written++] = kPad;
    }
    *length = written;
    return true;
}

bool Base64Decode(uint8_t* out, size_t* length, const char* in, size_t count) {
    // Room is asked for as if no group were padded, so "TQ==" needs 3 bytes although it yields 1.
    // Refusals up to this point leave *length untouched.
    if (length == nullptr || count % 4 != 0 || *length < count / 4 * 3)
        return false;
    if (count > 0 && (out == nullptr || in == nullptr))
        return false;

    // *length follows every whole group, so a failure leaves the earlier groups counted; a
    // malformed group writes nothing.
    *length = 0;
    for (size_t i = 0; i < count; i += 4) {
        const int a = DecodeChar(in[i]);
        const int b = DecodeChar(in[i + 1]);
        if (a < 0 || b < 0)
            return false;
        uint8_t* group = out + *length;
        if (in[i + 2] == kPad) {
            // One byte; the group must end in "==" and ends the text.
            if (in[i + 3] != kPad)
                return false;
            group[0] = static_cast<uint8_t>((a << 2) | (b >> 4));
            *length += 1;
            return true;
        }
        const int c = DecodeChar(in[i + 2]);
        if (c < 0)
            return false;
        if (in[i + 3] == kPad) {
            group[0] = static_cast<uint8_t>((a << 2) | (b >> 4));
            group[1] = static_cast<uint8_t>(((b & 0x0F) << 4) | (c >> 2));
            *length += 2;
            return true;
        }
        const int d = DecodeChar(in[i + 3]);
        if (d < 0)
            return false;
        // Reverses the packing: 19, 22, 5 and 46 give 77, 97 and 110, which is "Man".
        group[0] = static_cast<uint8_t>((a << 2) | (b >> 4));
        group[1] = static_cast<uint8_t>(((b & 0x0F) << 4) | (c >> 2));
        group[2] = static_cast<uint8_t>(((c & 0x03) << 6) | d);
        *length += 3;
    }
    return true;
}

}  // namespace Bootstrapper
