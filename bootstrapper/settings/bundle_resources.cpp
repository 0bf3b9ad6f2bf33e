#include "bootstrapper/settings/bundle_resources.h"

#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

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
    std::error_code error;
    return !path.empty() && std::filesystem::is_regular_file(path, error);
}

bool ReadSettingsResource(std::string& text) {
    const std::string path = GetJsonResourcePath("Settings");
    std::error_code error;
    if (path.empty() || !std::filesystem::is_regular_file(path, error))
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // Read to the end rather than trusting the size seen before: the file may change meanwhile.
    std::string content;
    char buffer[16384];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        content.append(buffer, static_cast<size_t>(in.gcount()));
        if (content.size() > kMaxJsonResourceSize)
            return false;
    }
    if (in.bad())
        return false;
    text = std::move(content);
    return true;
}

}  // namespace Bootstrapper
