/*
 * Has Process::GetMainBundlePath fill a scratch buffer, then passes that to
 * internal::FolderOfBundlePath with the caller's buffer as output.
 */
#include "core/string/application_folder.h"

#include <cstdlib>

#include "core/process/process_environment.h"

namespace Corvalen::File {

bool GetApplicationFolder(char* destination, int32_t capacity) {
    if (destination == nullptr || capacity < 1) {
        return false;
    }
    constexpr int32_t kStackSize = 1024;
    char stackBuffer[kStackSize];
    char* bundlePath = stackBuffer;
    // The scratch must really hold `capacity` bytes, since the query is given that size: 1024
    // stays on the stack, 1025 goes to the heap.
    if (capacity > kStackSize) {
        bundlePath = static_cast<char*>(std::malloc(static_cast<size_t>(capacity)));
        if (bundlePath == nullptr) {
            return false;
        }
    }
    const bool ok = Process::GetMainBundlePath(bundlePath, capacity);
    if (ok) {
        internal::FolderOfBundlePath(bundlePath, destination, capacity);
    }
    if (bundlePath != stackBuffer) {
        std::free(bundlePath);
    }
    return ok;
}

}  // namespace Corvalen::File
