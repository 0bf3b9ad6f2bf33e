/*
 * Wraps the file layer's C-style path calls in std::string for the Locator, so that buffer sizes
 * and the treatment of empty paths are settled in one place.
 */
#include "bootstrapper/locator/locator_paths.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "core/file/file_api.h"
#include "core/string/path.h"

namespace Bootstrapper::locator {

std::string Join(const std::string& folder, const std::string& name) {
    char path[kPathCapacity];
    Corvalen::File::CombinePath(path, kPathCapacity, folder.c_str(), name.c_str());
    return path;
}

std::string JoinBelow(const std::string& folder, const std::string& name) {
    return folder.empty() ? std::string() : Join(folder, name);
}

void Split(const std::string& path, std::string& folder, std::string& name) {
    // Neither part can be longer than the whole path, so its length plus one for the terminator is
    // enough for each, even for an empty path.
    std::vector<char> folderPart(path.size() + 1), namePart(path.size() + 1);
    Corvalen::File::SplitPath(path.c_str(), folderPart.data(),
                              static_cast<int32_t>(path.size() + 1), namePart.data(),
                              static_cast<int32_t>(path.size() + 1));
    folder = folderPart.data();
    name = namePart.data();
}

std::string TrimTrailingBlanks(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\\'))
        text.pop_back();
    return text;
}

// An empty path, such as JoinBelow gives for an unknown folder, is answered without asking the
// file system.
bool IsRegularFile(const std::string& path) {
    return !path.empty() && Corvalen::File::IsRegularFile(path.c_str());
}

bool IsFolder(const std::string& path) {
    return !path.empty() && Corvalen::File::IsDirectory(path.c_str());
}

}  // namespace Bootstrapper::locator
