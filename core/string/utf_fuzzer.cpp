// libFuzzer target of the UTF-8 -> UTF-16 conversion and its length pre-computation.
//
// The first input byte picks the destination capacity (0 to 63 units) and whether the source
// is read to its terminator or as a bounded range; the rest is the source. Sources live in heap
// blocks of exactly their size, so ASan reports any read past the range or the terminator.
// Besides memory errors, the target checks the result codes and counts against each other and
// the round trip back to UTF-8, which gives strictly well-formed text (IsValidUtf8) back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "core/string/utf.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Corvalen::String;
    if (size < 1 || size > 4096) {
        return 0;
    }
    const uint32_t capacity = data[0] & 0x3F;
    const bool bounded = (data[0] & 0x40) != 0;
    const size_t length = size - 1;

    std::unique_ptr<char[]> source(new char[length + 1]);
    std::memcpy(source.get(), data + 1, length);
    const size_t sourceSize = bounded ? length : length + 1;
    if (!bounded) {
        source[length] = '\0';
    }
    // Re-home the source in a block of exactly its size.
    std::unique_ptr<char[]> exact(new char[sourceSize == 0 ? 1 : sourceSize]);
    std::memcpy(exact.get(), source.get(), sourceSize);
    const int32_t sourceLength = bounded ? static_cast<int32_t>(length) : -1;
    const size_t textEnd = bounded ? length : std::strlen(exact.get());

    // The strict check reads the range (or the text up to its terminator) and nothing past it.
    const bool valid = IsValidUtf8(std::string_view(exact.get(), textEnd));

    std::unique_ptr<char16_t[]> destination(new char16_t[capacity == 0 ? 1 : capacity]);
    uint32_t written = 0;
    uint32_t read = 0;
    const int32_t result =
        ConvertUtf8ToUtf16(destination.get(), capacity, exact.get(), sourceLength, &written, &read);
    Check(result >= -6 && result <= 1);
    Check(written <= capacity);
    Check(read <= textEnd);
    if (result == kUtfComplete) {
        Check(written >= 1 && destination[written - 1] == 0);
    }

    uint32_t lengthRead = 0;
    const int32_t needed = Utf8ToUtf16Length(exact.get(), sourceLength, &lengthRead);
    Check(lengthRead <= textEnd);
    if (result == kUtfComplete) {
        Check(needed == static_cast<int32_t>(written));
    }
    if (result < 0) {
        Check(needed == result);
    }
    if (needed > 0) {
        // With room for everything the conversion completes with exactly that many units.
        std::vector<char16_t> full(static_cast<size_t>(needed));
        uint32_t fullWritten = 0;
        Check(ConvertUtf8ToUtf16(full.data(), static_cast<uint32_t>(needed), exact.get(),
                                 sourceLength, &fullWritten, nullptr) == kUtfComplete);
        Check(fullWritten == static_cast<uint32_t>(needed));

        // And the UTF-16 text converts back into the size its own pre-computation gives.
        const int32_t bytes = Utf16ToUtf8Length(full.data(), needed, nullptr);
        Check(bytes > 0);
        std::unique_ptr<char[]> back(new char[static_cast<size_t>(bytes)]);
        uint32_t backWritten = 0;
        Check(ConvertUtf16ToUtf8(back.get(), static_cast<uint32_t>(bytes), full.data(), needed,
                                 &backWritten, nullptr) == kUtfComplete);
        Check(backWritten == static_cast<uint32_t>(bytes));
        // Text that is strictly well-formed comes back byte for byte.
        if (valid) {
            Check(backWritten == textEnd + 1);
            Check(std::memcmp(back.get(), exact.get(), textEnd + 1) == 0);
        }
    }

    if (!bounded) {
        // The single-character decoder walks the same text without passing its terminator.
        const char* cursor = exact.get();
        const char* end = exact.get() + textEnd;
        while (*cursor != '\0') {
            DecodeUtf8(&cursor);
            Check(cursor <= end);
        }
        uint32_t count = 0;
        CountUtf8Chars(exact.get(), static_cast<uint32_t>(length), &count);
        if (capacity >= 3) {
            std::unique_ptr<char[]> shortened(new char[capacity]);
            if (ShortenMiddleUtf8(exact.get(), shortened.get(), capacity, capacity) != nullptr) {
                Check(std::strlen(shortened.get()) < capacity);
            }
        }
    }
    return 0;
}
