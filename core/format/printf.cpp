#include "core/format/printf.h"

#include <cstdio>
#include <cstring>

namespace Corvalen::String {
namespace {

constexpr char kToken[] = "%I64";
constexpr size_t kTokenLength = sizeof(kToken) - 1;
constexpr char kReplacement[] = "%ll";
constexpr size_t kReplacementLength = sizeof(kReplacement) - 1;

// Answers the format to print with: `format` itself when it holds no "%I64", else `work`
// (kFormatCapacity bytes) holding the rewritten copy, cut so that its terminator fits. A cut
// never splits a replacement, and a cut format consumes a prefix of the arguments only.
const char* RewriteFormat(const char* format, char* work) {
    if (std::strstr(format, kToken) == nullptr) {
        return format;
    }
    const size_t room = kFormatCapacity - 1;
    size_t out = 0;
    const char* in = format;
    while (*in != '\0') {
        if (std::strncmp(in, kToken, kTokenLength) == 0) {
            if (out + kReplacementLength > room) {
                break;
            }
            std::memcpy(work + out, kReplacement, kReplacementLength);
            out += kReplacementLength;
            in += kTokenLength;
        } else {
            if (out + 1 > room) {
                break;
            }
            work[out++] = *in++;
        }
    }
    work[out] = '\0';
    return work;
}

}  // namespace

int VSNPrintf(char* dest, uint32_t size, const char* format, va_list args) {
    if (dest == nullptr || size == 0) {
        return 0;
    }
    if (format == nullptr) {
        dest[0] = '\0';
        return 0;
    }
    char work[kFormatCapacity];
    const char* effective = RewriteFormat(format, work);
    const int length = std::vsnprintf(dest, size, effective, args);
    dest[size - 1] = '\0';
    if (length < 0) {
        // An encoding failure leaves the buffer unspecified: hand back the neutral result.
        dest[0] = '\0';
        return 0;
    }
    return length;
}

int SNPrintf(char* dest, uint32_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = VSNPrintf(dest, size, format, args);
    va_end(args);
    return length;
}

int Printf(char* dest, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = VSNPrintf(dest, kPrintfCapacity, format, args);
    va_end(args);
    return length;
}

}  // namespace Corvalen::String
