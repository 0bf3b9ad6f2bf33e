// Free space on a volume, for the install form and the engine's recovery rules.
//
// Threads: any thread; both ask the process-wide file-layer stack, which is safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Bootstrapper {

// The free bytes of the volume that holds `path` (or its nearest existing parent), as the file
// layers report them; nullopt when no layer could tell. A full volume is 0, which is not the
// same as not knowing.
std::optional<int64_t> MeasureFreeSpace(const std::string& path);

// The free bytes for an install location: the path's nearest existing folder (the root volume
// when none of its folders exists, a relative path included); 0 when the free space cannot be
// read or is negative. Called by the window's install form on the main thread.
int64_t GetAvailableDiskSpace(const std::string& path);

}  // namespace Bootstrapper
