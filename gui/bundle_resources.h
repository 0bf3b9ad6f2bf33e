// The application bundle's resources as the engine reads them: files "<name>.<type>" in the
// main bundle's Contents/Resources folder (platform/bundle finds the main bundle; test seam
// OSTV_MAIN_BUNDLE).
//
// Inline by design: the engine calls these without linking the gui target (see
// gui_controller.h); whoever includes this links platform_bundle. Safe on any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/bundle/bundle.h"

namespace Bootstrapper {

// Largest JSON resource read; a larger file counts as unreadable.
inline constexpr size_t kMaxJsonResourceSize = 4u << 20;

// The path of the main bundle's resource `name` of type "json"; "" when the main bundle cannot
// be found.
inline std::string GetJsonResourcePath(const std::string& name) {
    std::string bundle;
    if (!Platform::Bundle::GetMainBundlePath(&bundle))
        return std::string();
    return Platform::Bundle::GetResourcesPath(bundle) + "/" + name + ".json";
}

// Whether the main bundle holds a resource `name` of type "json" (a regular file).
inline bool HasJsonResource(const std::string& name) {
    const std::string path = GetJsonResourcePath(name);
    std::error_code error;
    return !path.empty() && std::filesystem::is_regular_file(path, error);
}

// The main bundle's resource "Settings" of type "json" as UTF-8 text; false, and `text`
// unchanged, when it is missing, no regular file, unreadable or larger than
// kMaxJsonResourceSize.
inline bool ReadSettingsResource(std::string& text) {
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
