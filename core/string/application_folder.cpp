#include "core/string/application_folder.h"

#include <cstdlib>

namespace Corvalen::Process {
// Provided by the process-environment module: the main bundle's path, cut to length - 1
// characters; false for a null buffer, a length below 1 or a bundle without a path.
bool GetMainBundlePath(char* buffer, int32_t length);
}  // namespace Corvalen::Process

namespace Corvalen::File {

bool GetApplicationFolder(char* destination, int32_t capacity) {
    if (destination == nullptr || capacity < 1) {
        return false;
    }
    constexpr int32_t kStackSize = 1024;
    char stackBuffer[kStackSize];
    char* bundlePath = stackBuffer;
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
