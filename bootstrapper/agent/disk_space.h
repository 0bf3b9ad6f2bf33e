// Free space on a volume, for the install form and the engine's recovery rules.
//
// Threads: any thread; it asks the process-wide file-layer stack, which is safe on any thread.
// The bare measurement (nullopt when it cannot be told) is QueryFreeSpace in
// bootstrapper/update/free_space.h.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

// The free bytes for an install location: the path's nearest existing folder (the root volume
// when none of its folders exists, a relative path included); 0 when the free space cannot be
// read or is negative. Called by the window's install form on the main thread.
int64_t GetAvailableDiskSpace(const std::string& path);

}  // namespace Bootstrapper
