// A path as the POSIX layer hands it to the system: a copy with every "\" turned into "/".
//
// Two kinds of copy: a whole copy (in the object up to 1023 characters, on the heap above), and
// a bounded copy into a 1024-byte buffer for the operations that work in fixed buffers. A path
// that does not fit a bounded copy is never cut: the copy fails with last error
// ERROR_OS_BASE + ENAMETOOLONG and pushes "Posix <operation> - Path too long - <path>".
//
// Threads: an object is used by one thread. Nothing throws.
#pragma once

#include <cstddef>

namespace Corvalen::File {

class NativePath {
public:
    static constexpr size_t kBoundedCapacity = 1024;  // terminator included

    NativePath() = default;
    ~NativePath();
    NativePath(const NativePath&) = delete;
    NativePath& operator=(const NativePath&) = delete;

    // False for a null path or when no memory could be had (last error 8 then).
    bool CopyWhole(const char* path);
    // False for a null path (no last error) or a path longer than kBoundedCapacity - 1.
    bool CopyBounded(const char* path, const char* operation);

    const char* c_str() const { return data_; }
    char* data() { return data_; }
    size_t length() const { return length_; }

private:
    void Store(const char* path, size_t length);

    char local_[kBoundedCapacity] = {};
    char* heap_ = nullptr;  // owned (malloc) when the whole copy did not fit local_
    char* data_ = local_;
    size_t length_ = 0;
};

}  // namespace Corvalen::File
