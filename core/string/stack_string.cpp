/*
 * Builds char copies and UTF-16 conversions in an inline buffer when they fit and on the heap
 * otherwise. The constructors count units with the terminator, let Storage choose the buffer and
 * perhaps lower that count, then fill it; the destructors free only heap buffers.
 */
#include "core/string/stack_string.h"

#include <cstring>
#include <limits>
#include <new>

#include "core/string/utf.h"

namespace Corvalen::String {
namespace {

template <typename Unit>
Unit* Storage(uint64_t& size, Unit* inlineBuffer) {
    if (size <= kStackStringInline) {
        return inlineBuffer;
    }
    Unit* heap = nullptr;
    // Beyond this limit the array's byte count would overflow size_t.
    if (size <= std::numeric_limits<size_t>::max() / sizeof(Unit)) {
        heap = new (std::nothrow) Unit[static_cast<size_t>(size)];
    }
    if (heap == nullptr) {
        // The size is lowered as well, so the constructors cut the text to the inline buffer.
        size = kStackStringInline;
        return inlineBuffer;
    }
    return heap;
}

}  // namespace

StackString::StackString(const char* string)
    : size_(string == nullptr ? 1 : std::strlen(string) + 1), data_(nullptr) {
    data_ = Storage(size_, inline_);
    const size_t length = static_cast<size_t>(size_) - 1;
    if (string != nullptr) {
        std::memcpy(data_, string, length);
    }
    data_[length] = '\0';
}

StackString::~StackString() {
    if (data_ != inline_) {
        delete[] data_;
    }
}

// One unit per UTF-8 byte is enough: sequences of one to three bytes give one UTF-16 unit, and
// four bytes give two.
StackWideString::StackWideString(const char* utf8)
    : size_(utf8 == nullptr ? 1 : std::strlen(utf8) + 1), data_(nullptr) {
    data_ = Storage(size_, inline_);
    data_[0] = 0;
    if (utf8 == nullptr) {
        return;
    }
    const uint32_t capacity = size_ > std::numeric_limits<uint32_t>::max()
                                  ? std::numeric_limits<uint32_t>::max()
                                  : static_cast<uint32_t>(size_);
    uint32_t written = 0;
    const int32_t result = ConvertUtf8ToUtf16(data_, capacity, utf8, -1, &written, nullptr);
    if (result != kUtfComplete) {
        // Only after a failed allocation (cut storage): keep what fits, terminated.
        data_[written < capacity ? written : capacity - 1] = 0;
    }
}

StackWideString::~StackWideString() {
    if (data_ != inline_) {
        delete[] data_;
    }
}

}  // namespace Corvalen::String
