// Running processes: finding applications by their bundles, and facts about a process id.
//
// A process "has a bundle" when its executable (the real path /proc shows) sits in the layout
// X.app/Contents/MacOS/<name>; its bundle path is that X.app folder. Processes of other users
// whose executable cannot be read, and zombies, are not seen.
//
// Threads: any thread. Nothing here throws or sets the last error.
#pragma once

#include <cstdint>

#include "core/time/time.h"

namespace Corvalen::Process {

// `path` ("\" counts as "/"): with byName, a process matches when its bundle's file name begins
// with the whole text (without regard to case); otherwise, and when that fails, when the text
// begins with the bundle's path (without regard to case) and ends there or goes on with "/".
// True at the first match. The second argument is not used.
bool IsApplicationRunning(const char* path, const char* unused, bool byName);

using BundleProcessCallback = void (*)(const char* bundlePath, int32_t pid, void* user);
// Calls `callback` for every process whose bundle's file name (n characters) matches the first
// n characters of `name` ("\" counts as "/") without regard to case. False only when a matching
// process's id cannot be read (never on Linux, where the walk yields it).
bool EnumerateProcessesByBundlePath(const char* name, BundleProcessCallback callback, void* user);

// True when the kernel has a record of the process (zombies included).
bool IsProcessAlive(int32_t pid);
// The process's short command name (at most 15 characters on Linux), cut to length - 1 and
// terminated; false for a null buffer, a length below 1 or an unknown process (buffer untouched).
bool GetProcessName(int32_t pid, char* buffer, int32_t length);
// The process's start time in whole seconds; 0 when unknown.
Time::Timestamp GetProcessStartTime(int32_t pid);
int32_t GetProcessId();

}  // namespace Corvalen::Process
