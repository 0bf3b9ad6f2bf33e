// The application bundle's resources as the engine reads them.
//
// This build lays out no bundle: there are no resources, so both queries answer false.
//
// Inline by design: the engine calls these without linking the gui target (see
// gui_controller.h). Safe on any thread.
#pragma once

#include <string>

namespace Bootstrapper {

// Whether the main bundle holds a resource `name` of type "json".
inline bool HasJsonResource(const std::string& /*name*/) {
    return false;
}

// The main bundle's resource "Settings" of type "json" as UTF-8 text; false, and `text`
// unchanged, when it is missing or unreadable.
inline bool ReadSettingsResource(std::string& /*text*/) {
    return false;
}

}  // namespace Bootstrapper
