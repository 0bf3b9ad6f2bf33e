// The scan for versioned copies of an application beside it. Next to "<folder>/Agent.app" the
// folder may hold versioned folders, each with its own copy of the application:
//
//     Agent.12/Agent.app          retail build 12
//     Agent.beta.40/Agent.app     beta build 40
//     Agent.ptr.7/Agent.app       ptr build 7
//     Agent.<word>.12/Agent.app   counts as retail build 12 (its name starts with "Agent.")
//
// FindVersionedAppFolder keeps the highest build among the kinds its mask admits; when none of
// those kinds is there it looks again at every kind. Names are compared without regard to case.
//
// A scanner is one plain object, not locked: use it from one thread at a time. Different
// scanners may run on different threads. Nothing throws; a folder that cannot be listed simply
// finds nothing.
#pragma once

#include <cstdint>
#include <string>

#include "core/file/file_types.h"

namespace Bootstrapper {

// Kinds of versioned folder, as bits of a kind mask, each recognised by the prefix that the
// application name gives it: "<name>." (retail), "<name>.beta.", "<name>.ptr.".
enum VersionedKind : int32_t {
    VERSIONED_KIND_NONE = 0,
    VERSIONED_KIND_RETAIL = 1,
    VERSIONED_KIND_BETA = 2,
    VERSIONED_KIND_PTR = 4,
};
// A kind mask that admits every kind. A mask of 0 admits retail only.
inline constexpr int32_t VERSIONED_KIND_ALL = -1;

// Longest path kept for a found application (the path buffers elsewhere hold 1023 characters
// and a separator may still be appended).
inline constexpr size_t kMaxVersionedAppPathLength = 1022;

struct VersionedAppResult {
    int32_t build = -1;  // -1 until a versioned folder is found
    std::string path;    // the application inside the chosen versioned folder
};

struct VersionedAppScanner {
    explicit VersionedAppScanner(int32_t mask) : kindMask(mask) {}

    bool Found() const { return result.build >= 0; }

    std::string name;  // the application's file name without its extension; set by the scan
    int32_t kindMask;  // VersionedKind bits; 0 counts as retail, -1 as every kind
    VersionedAppResult result;
};

// Scans the folder of `appPath` (for example "<agent folder>/Agent.app") for versioned folders
// and leaves the best one in scanner->result; see the top of this file. Ties keep the folder
// listed first. When the kinds of the mask give nothing, the mask becomes VERSIONED_KIND_ALL and
// the folder is scanned again. Does nothing for a null scanner, a null or empty path, or a path
// longer than 1023 characters. A path without a folder part is looked for in the working folder.
void FindVersionedAppFolder(VersionedAppScanner* scanner, const char* appPath);

// The kind whose prefix `folderName` starts with, compared without case ("<name>.beta.", then
// "<name>.ptr.", then "<name>."), or VERSIONED_KIND_NONE. *counts (when given) tells whether the
// kind is admitted by `kindMask` (a mask of 0 admits retail).
VersionedKind ClassifyVersionedFolder(const std::string& name, const char* folderName,
                                      int32_t kindMask, bool* counts);

// The build number of a versioned folder: `folderName` must match, without case,
// "^<name>\.(?:\w+\.)?(\d*)$" (the name taken literally). -1 when it does not or the digits do
// not fit a signed 32-bit number; 0 when there are no digits after the last dot.
int32_t GetVersionedBuildNumber(const std::string& name, const char* folderName);

// Whether the listed folder `entry` holds "<name>.app" as a folder; *path (when given) receives
// that application path either way. False too when the path would be longer than 1023
// characters (nothing is looked at then).
bool IsVersionedAppFolder(const std::string& name, const Corvalen::File::DirEntry& entry,
                          std::string* path);

}  // namespace Bootstrapper
