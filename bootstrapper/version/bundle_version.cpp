/*
 * Reads a four-part version from a bundle's info dictionary. The pointer-based reader does the
 * path checks and parsing, and the VersionQuad entry points wrap it, storing a result only on
 * success.
 */
#include "bootstrapper/version/bundle_version.h"

#include <algorithm>
#include <cstring>

#include "platform/bundle/bundle.h"
#include "platform/plist/plist.h"

namespace Bootstrapper {

bool ReadBundleFileVersion(const char* bundlePath, int32_t* major, int32_t* minor, int32_t* build,
                           int32_t* revision) {
    // All four outputs are required; once they pass, they are zeroed, so a refused path or
    // unreadable dictionary leaves 0.0.0.0.
    if (major == nullptr || minor == nullptr || build == nullptr || revision == nullptr)
        return false;
    *major = *minor = *build = *revision = 0;
    if (bundlePath == nullptr || bundlePath[0] == '\0')
        return false;
    const size_t length = std::strlen(bundlePath);
    // A path that does not fit is refused, never cut to another bundle's path.
    if (length > kMaxBundlePathLength)
        return false;
    std::string path(bundlePath, length);
    std::replace(path.begin(), path.end(), '\\', '/');

    Platform::Plist::Document info;
    if (!Platform::Bundle::ReadInfoDictionary(path, &info))
        return false;

    int32_t parts[4] = {0, 0, 0, 0};
    bool found = false;
    std::string text;
    // This key counts only with all four parts; otherwise the bundle version key is tried, where
    // one suffices: with the first key absent, a lone 7 gives 7.0.0.0.
    if (info.GetString(kCorvalenFileVersionKey, &text) &&
        ScanVersionParts(text.c_str(), parts) == 4) {
        found = true;
    } else if (info.GetString(kBundleVersionKey, &text)) {
        found = ScanVersionParts(text.c_str(), parts) >= 1;
    }
    *major = parts[0];
    *minor = parts[1];
    *build = parts[2];
    *revision = parts[3];
    return found;
}

bool ReadVersionFromBundlePath(const std::string& bundlePath, VersionQuad* quad) {
    if (quad == nullptr || bundlePath.empty())
        return false;
    // Working on a copy keeps *quad unchanged on failure, since the reader zeroes its outputs
    // early.
    int32_t parts[4] = {(*quad)[0], (*quad)[1], (*quad)[2], (*quad)[3]};
    if (!ReadBundleFileVersion(bundlePath.c_str(), &parts[0], &parts[1], &parts[2], &parts[3]))
        return false;
    *quad = VersionQuad(parts[0], parts[1], parts[2], parts[3]);
    return true;
}

bool VersionQuad::ReadFromBundle(const char* bundlePath, VersionQuad* quad) {
    // Must precede the call, whose implicit std::string conversion is undefined for null.
    if (bundlePath == nullptr)
        return false;
    return ReadVersionFromBundlePath(bundlePath, quad);
}

}  // namespace Bootstrapper
