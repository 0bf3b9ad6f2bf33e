// The version of an application bundle, read from its Info.plist ("X.app/Contents/Info.plist",
// platform/bundle): "CorvalenFileVersion" when it holds four numbers, else "CFBundleVersion".
// The bundle need not be the running program's.
//
// Threads: any thread. Nothing here throws; a failed read is a false answer.
#pragma once

#include <cstdint>
#include <string>

#include "bootstrapper/version/version_quad.h"

namespace Bootstrapper {

// The Info.plist keys read, in this order.
inline constexpr const char kCorvalenFileVersionKey[] = "CorvalenFileVersion";
inline constexpr const char kBundleVersionKey[] = "CFBundleVersion";

// Longest bundle path taken (the path buffers elsewhere hold 1024 bytes with the terminator).
inline constexpr size_t kMaxBundlePathLength = 1023;

// Sets the four parts to 0, then reads the bundle at `bundlePath` ("\" taken as "/"):
// - "CorvalenFileVersion" read with "%d.%d.%d.%d" giving all four numbers: true;
// - else "CFBundleVersion" read the same way into the same parts: true when it gave at least
//   one number. Parts it does not reach keep what the first reading or the reset left there
//   (so "1.2" and "7" give 7.2.0.0).
// False when the path is null, empty or too long, the bundle has no readable Info.plist, or
// neither key gives a number. The parts may have been written even then.
bool ReadBundleFileVersion(const char* bundlePath, int32_t* major, int32_t* minor, int32_t* build,
                           int32_t* revision);

// As VersionQuad::ReadFromBundle: false when quad is null or the path empty; *quad is written
// only on success.
bool ReadVersionFromBundlePath(const std::string& bundlePath, VersionQuad* quad);

}  // namespace Bootstrapper
