/*
 * Walks up from the requested path to a folder that exists and measures free space there, so an
 * install location that has not been created yet still gets an answer.
 */
#include "bootstrapper/agent/disk_space.h"

#include "bootstrapper/update/free_space.h"
#include "core/file/file_api.h"

namespace Bootstrapper {

int64_t GetAvailableDiskSpace(const std::string& path) {
    std::string folder = path;
    while (!folder.empty() && !Corvalen::File::IsDirectory(folder.c_str())) {
        const size_t separator = folder.find_last_of("/\\");
        // With only "/Data" present, "/Data/New/App" becomes "/Data/New", then "/Data"; a missing
        // "App" without a separator becomes empty, which ends the loop.
        folder = separator == std::string::npos ? std::string() : folder.substr(0, separator + 1);
        // One trailing separator goes, so that the next pass tests the folder itself.
        if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
            folder.pop_back();
    }
    if (folder.empty() || (folder.back() != '/' && folder.back() != '\\'))
        folder += '/';
    const std::optional<int64_t> free = QueryFreeSpace(folder);
    return free && *free > 0 ? *free : 0;
}

}  // namespace Bootstrapper
