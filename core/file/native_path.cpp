/*
 * Fills a NativePath from a caller's path. Both copy functions measure the path first and then let
 * Store write to wherever data_ points, so CopyWhole has to redirect data_ to the heap block
 * before it stores.
 */
#include "core/file/native_path.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/error/error.h"
#include "core/format/printf.h"

namespace Corvalen::File {

NativePath::~NativePath() {
    std::free(heap_);
}

// Checks no bounds: the buffer behind data_ must have room for length + 1 bytes.
void NativePath::Store(const char* path, size_t length) {
    for (size_t i = 0; i < length; ++i)
        data_[i] = path[i] == '\\' ? '/' : path[i];
    data_[length] = '\0';
    length_ = length;
}

bool NativePath::CopyWhole(const char* path) {
    if (path == nullptr)
        return false;
    const size_t length = std::strlen(path);
    // 1023 characters still fit with their terminator; 1024 need a heap block of 1025 bytes.
    if (length >= kBoundedCapacity) {
        heap_ = static_cast<char*>(std::malloc(length + 1));
        if (heap_ == nullptr) {
            Error::SetLastError(Error::ERROR_INVALID);
            return false;
        }
        data_ = heap_;
    }
    Store(path, length);
    return true;
}

bool NativePath::CopyBounded(const char* path, const char* operation) {
    if (path == nullptr)
        return false;
    const size_t length = std::strlen(path);
    if (length >= kBoundedCapacity) {
        // No system call has failed here, so the errno value is supplied by hand.
        Error::SetSavedOsError(ENAMETOOLONG);
        Error::SetLastError(Error::ERROR_OS_BASE + ENAMETOOLONG);
        char message[String::kPrintfCapacity];
        String::Printf(message, "Posix %s - Path too long - %s", operation, path);
        Error::Push(Error::ERROR_OS_BASE + ENAMETOOLONG, message, Error::CATEGORY_FILE);
        return false;
    }
    Store(path, length);
    return true;
}

}  // namespace Corvalen::File
