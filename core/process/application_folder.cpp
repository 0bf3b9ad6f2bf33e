/*
 * Derives the folder part of the main bundle's path and writes it to the caller's buffer.
 * GetApplicationFolder fetches the bundle path into scratch memory, then FolderOfBundlePath cuts
 * it after the last separator.
 */
#include "core/process/application_folder.h"

#include <cstdlib>

#include "core/process/process_environment.h"
#include "core/string/path.h"
#include "core/string/string_util.h"

namespace Corvalen::File {
namespace internal {

void FolderOfBundlePath(const char* bundlePath, char* destination, int32_t capacity) {
    if (destination == nullptr || capacity < 1) {
        return;
    }
    const char* last = FindLastSeparator(bundlePath, String::kWholeString);
    // Index plus one keeps the separator: in "/Applications/Setup.app" it sits at index 13, so
    // keep is 14 and bound 15 with the terminator. No separator gives keep 0, which leaves just
    // the terminator.
    const size_t keep = last == nullptr ? 0 : static_cast<size_t>(last - bundlePath) + 1;
    const size_t bound =
        keep + 1 < static_cast<size_t>(capacity) ? keep + 1 : static_cast<size_t>(capacity);
    String::Copy(destination, bundlePath, static_cast<uint32_t>(bound));
}

}  // namespace internal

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
    // Only a capacity above 1024 took heap memory; the stack buffer must not reach free.
    if (bundlePath != stackBuffer) {
        std::free(bundlePath);
    }
    return ok;
}

}  // namespace Corvalen::File
