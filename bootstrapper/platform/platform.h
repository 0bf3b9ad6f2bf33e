// The engine's view of the operating system: platform names, paths of bundle resources, the
// check for administrator rights and the platform predicates, the embedded data resource and the
// user id. Special folders, UUIDs, preferences and file flags have headers of their own beside
// this one.
//
// Where things are on Linux: the main bundle and the resource folders are those of
// platform/bundle (test seam OSTV_MAIN_BUNDLE); administrator rights are an effective user id of
// 0 (platform/elevator, test seam OSTV_AS_NORMAL_USER or SetRunsAsAdministratorForTesting).
//
// Threads: any thread; nothing here keeps state. Nothing throws or sets the core library's last
// error: failures give empty texts or false.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

// Constant texts.
const char* GetPlatformName();          // "Mac": the agent's component code in version queries
const char* GetPlatformOsName();        // "OSX"
const char* GetLegacyPlatformName();    // "PPC"
const char* GetLegacyPlatformOsName();  // "PPC-OSX"
const char* GetApplicationExtension();  // "app"

// The main bundle's resource folder joined with `name` (one "/" between, none added for an
// empty name). Empty when the main bundle cannot be found.
std::string GetMainBundleResourcePath(const std::string& name);
// The same for the bundle at `bundlePath`; empty when that path is no folder.
std::string GetBundleResourcePath(const std::string& bundlePath, const std::string& name);

// Whether the process holds administrator rights without asking anybody.
bool IsProcessElevated();
// !IsProcessElevated().
bool NeedsElevation();

// True on this platform: a restart with administrator rights can be asked for (the elevator of
// platform/elevator), and the checks the engine makes elsewhere before such a restart pass.
bool CanElevate();
bool IsSecondaryLogonEnabled();
bool AreImageFileExecutionOptionsValid();
bool AlwaysTrue();

// Largest embedded data resource read; a larger one counts as missing.
inline constexpr size_t kMaxEmbeddedDataSize = 1u << 20;

// The main bundle's resource "embeddeddata" (no type) when it is a regular file of at most
// kMaxEmbeddedDataSize bytes holding valid UTF-8 (no NUL byte); otherwise "".
std::string ReadEmbeddedData();

// The real user id of the process, in decimal.
std::string GetCurrentUserIdText();

// Whether the process `pid` was started before the process `reference`: earlier in the kernel's
// clock ticks, or in the same tick with the lower process id, so that of two running processes
// exactly one was started before the other. False when either cannot be read (a process that
// has ended was started before nothing).
bool IsProcessStartedBefore(int32_t pid, int32_t reference);

}  // namespace Bootstrapper
