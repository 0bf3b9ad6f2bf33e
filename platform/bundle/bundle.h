// Application bundles: folders laid out as
//
//     X.app/Contents/MacOS/<executable>
//     X.app/Contents/Info.plist          (CFBundleExecutable names <executable>)
//     X.app/Contents/Resources/
//
// The main bundle of the running program is the "X.app" folder when its executable (the real
// path of /proc/self/exe) sits at X.app/Contents/MacOS/<executable>, else the folder holding the
// executable. Test seam: the environment variable OSTV_MAIN_BUNDLE, when it holds an absolute
// path, is taken as the main bundle's path instead (read on every call; children inherit it).
//
// Paths are returned without a trailing "/". Nothing here creates or changes files.
//
// Threads: any thread. Nothing here throws or sets the core library's last error.
#pragma once

#include <string>

#include "platform/plist/plist.h"

namespace Platform::Bundle {

inline constexpr const char* kMainBundleVariable = "OSTV_MAIN_BUNDLE";

// The real path of the running executable; false when /proc/self/exe cannot be read.
bool GetExecutablePathOfSelf(std::string* out);

// See above; false only when the executable's path cannot be read.
bool GetMainBundlePath(std::string* out);

// The "X.app" folder of an executable at X.app/Contents/MacOS/<name> ("X.app" matched without
// regard to case, as the names are on the system the layout comes from); false for any other
// path. Works on the text only.
bool FindBundleForExecutable(const std::string& executable, std::string* bundle);

// The bundle's fixed places.
std::string GetInfoPlistPath(const std::string& bundle);
std::string GetResourcesPath(const std::string& bundle);
std::string GetExecutableFolder(const std::string& bundle);

// The bundle's Info.plist; false when it is missing, unreadable or not a dictionary.
bool ReadInfoDictionary(const std::string& bundle, Plist::Document* out);
// A text value of the Info.plist; false when there is none.
bool GetInfoString(const std::string& bundle, const char* key, std::string* out);

// The bundle's executable: Contents/MacOS/ joined with the Info.plist's CFBundleExecutable. False
// when the key is missing, is not one plain file name (empty, ".", ".." or holding "/": a name
// that would lead out of the bundle) or names no regular file.
bool GetBundleExecutable(const std::string& bundle, std::string* out);

}  // namespace Platform::Bundle
