// The window's bundle resources: files "<name>.<type>" in the main bundle's Contents/Resources
// folder (platform/bundle finds the main bundle; test seam OSTV_MAIN_BUNDLE).
//
//   "Settings"        type "json"  the settings (read by the engine; see HasJsonResource and
//                                  ReadSettingsResource in bootstrapper/settings)
//   "screen.<name>"   type "json"  a screen layout
//   "Strings"         type "bin"   the localised string table
//
// Nothing here keeps state except ReadStringsResource, whose bytes live for the rest of the run.
//
// Threads: any thread. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bootstrapper/settings/bundle_resources.h"

namespace Bootstrapper {

// Largest string table read; a larger file counts as missing.
inline constexpr size_t kMaxStringsResourceSize = 4u << 20;

// The path of the main bundle's resource `name` of type `type`; "" when the main bundle cannot
// be found.
std::string GetResourcePath(const std::string& name, const std::string& type);

// The content of the main bundle's resource `name` of type "json" as UTF-8 text. A resource
// that is missing, a folder, unreadable, larger than kMaxJsonResourceSize or not valid UTF-8
// (strictly: no overlong forms, surrogates or NUL) gives the empty text (a layout read from it
// has no widgets).
void ReadJsonResource(const std::string& name, std::string& text);

// The whole content of the main bundle's resource "Strings" of type "bin"; null when it is
// missing, a folder, unreadable or larger than kMaxStringsResourceSize. The bytes are
// read once per resource path and then stay valid and unchanged for the rest of the run (a
// later call with the same main bundle returns the same bytes). Safe to call concurrently.
const std::vector<uint8_t>* ReadStringsResource();

// Whether `family` is the name of an installed font family. Names are compared exactly, letter
// case included.
bool IsFontFamilyAvailable(const std::string& family);

// The resource of a screen's layout: "screen.bootstrap", "screen.install", "screen.splash",
// "screen.interstitial" or "screen.options" for those five names; "screen.error" for every
// other name, "language" included.
std::string ScreenResourceName(const std::string& screen);

}  // namespace Bootstrapper
