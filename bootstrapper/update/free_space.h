// The free space of a volume as the file layers report it, with "cannot tell" kept apart from a
// full volume (the file API's GetFreeSpace answers 0 for both).
//
// Threads: any thread; it asks the process-wide file-layer stack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Bootstrapper {

// The free bytes of the volume holding `path` (or its nearest existing parent); nullopt when no
// layer could tell. A full volume is 0, which is not the same as not knowing.
std::optional<int64_t> QueryFreeSpace(const std::string& path);

}  // namespace Bootstrapper
