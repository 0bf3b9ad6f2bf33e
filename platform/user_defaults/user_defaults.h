// The standard user defaults of the running program, read-only: the values of the program's own
// preference domain, then of the global domain, each a property list (XML form) in the
// Preferences folder (platform/folders; test seam OSTV_PREFERENCES_DIR):
//
//   <Preferences>/<domain>.plist           the domain is the main bundle's CFBundleIdentifier,
//                                          else the name of the running executable
//   <Preferences>/.GlobalPreferences.plist
//
// Every call reads the files anew. Threads: any thread. Nothing here throws.
#pragma once

#include <string>

namespace Platform::UserDefaults {

// The program's preference domain; "" when neither the bundle nor the executable gives one.
std::string GetDomain();

// The boolean stored under `key` (the first domain that holds the key decides); false, *out
// untouched, when no domain holds a boolean there.
bool GetBoolean(const char* key, bool* out);

}  // namespace Platform::UserDefaults
