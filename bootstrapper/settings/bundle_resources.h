// The application bundle's resources as the engine reads them: files "<name>.<type>" in the
// main bundle's Contents/Resources folder (platform/bundle finds the main bundle; test seam
// OSTV_MAIN_BUNDLE). Safe on any thread.
#pragma once

#include <cstddef>
#include <string>

namespace Bootstrapper {

// Largest JSON resource read; a larger file counts as unreadable.
inline constexpr size_t kMaxJsonResourceSize = 4u << 20;

// The path of the main bundle's resource `name` of type "json"; "" when the main bundle cannot
// be found.
std::string GetJsonResourcePath(const std::string& name);

// Whether the main bundle holds a resource `name` of type "json" (a regular file).
bool HasJsonResource(const std::string& name);

// The main bundle's resource "Settings" of type "json" as UTF-8 text; false, and `text`
// unchanged, when it is missing, a folder, unreadable or larger than kMaxJsonResourceSize.
bool ReadSettingsResource(std::string& text);

}  // namespace Bootstrapper
