/*
 * Turns a resource name into a path inside the main bundle, then tests or reads the file there. An
 * empty path means no bundle was found, and both users check for it before touching the file.
 */
#include "bootstrapper/settings/bundle_resources.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/file/file_utils.h"
#include "platform/bundle/bundle.h"

namespace Bootstrapper {

std::string GetJsonResourcePath(const std::string& name) {
    std::string bundle;
    if (!Platform::Bundle::GetMainBundlePath(&bundle))
        return std::string();
    return Platform::Bundle::GetResourcesPath(bundle) + "/" + name + ".json";
}

bool HasJsonResource(const std::string& name) {
    const std::string path = GetJsonResourcePath(name);
    // Given an error code, is_regular_file answers false for a failed lookup instead of throwing.
    std::error_code error;
    return !path.empty() && std::filesystem::is_regular_file(path, error);
}

bool ReadSettingsResource(std::string& text) {
    const std::string path = GetJsonResourcePath("Settings");
    std::string content;
    if (path.empty() ||
        Corvalen::File::ReadSmallFile(path.c_str(), kMaxJsonResourceSize, &content) !=
            Corvalen::File::SmallFileResult::kRead)
        return false;
    text = std::move(content);
    return true;
}

}  // namespace Bootstrapper
