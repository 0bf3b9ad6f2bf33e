// The folder that holds the application bundle.
//
// Threads: reentrant (reads the main bundle's path, which does not change while running).
#pragma once

#include <cstdint>

namespace Corvalen::File {

// The folder holding the main bundle, with its trailing separator ('/Applications/' for a
// bundle at '/Applications/Setup.app'), cut at capacity - 1 and terminated. False, with the
// destination unchanged, when the bundle path is unavailable (also for a null destination or a
// capacity below 1). A bundle path without a separator gives "".
bool GetApplicationFolder(char* destination, int32_t capacity);

namespace internal {
// The folder part of `bundlePath` as GetApplicationFolder writes it; the seam its tests use.
void FolderOfBundlePath(const char* bundlePath, char* destination, int32_t capacity);
}  // namespace internal

}  // namespace Corvalen::File
