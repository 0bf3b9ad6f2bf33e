// Holders of short strings that keep up to 299 characters in an inline buffer and go to the
// heap only for longer ones.
//
// Each holder owns its storage (freed in the destructor) and cannot be copied. The data is
// always terminated. When the heap allocation for a long string fails, the holder keeps the
// inline buffer and a cut copy (299 characters / units) instead.
//
// Threads: a holder belongs to the thread that uses it; nothing is shared.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Corvalen::String {

inline constexpr size_t kStackStringInline = 300;

// Holds a copy of a terminated string (empty for null).
class StackString {
public:
    explicit StackString(const char* string);
    ~StackString();
    StackString(const StackString&) = delete;
    StackString& operator=(const StackString&) = delete;

    const char* Get() const { return data_; }
    char* Get() { return data_; }
    // Bytes of storage in use: the length + 1 (or the inline size after a failed allocation).
    uint64_t Size() const { return size_; }
    bool IsInline() const { return data_ == inline_; }

private:
    uint64_t size_;
    char* data_;  // inline_ or owned heap array of size_ bytes
    char inline_[kStackStringInline];
};

// Holds the UTF-16 conversion of a UTF-8 string (empty for null). Size is the UTF-8 length + 1
// units, which is always enough.
class StackWideString {
public:
    explicit StackWideString(const char* utf8);
    ~StackWideString();
    StackWideString(const StackWideString&) = delete;
    StackWideString& operator=(const StackWideString&) = delete;

    const char16_t* Get() const { return data_; }
    char16_t* Get() { return data_; }
    uint64_t Size() const { return size_; }
    bool IsInline() const { return data_ == inline_; }

private:
    uint64_t size_;
    char16_t* data_;  // inline_ or owned heap array of size_ units
    char16_t inline_[kStackStringInline];
};

}  // namespace Corvalen::String
