/*
 * Answers the engine's questions about its surroundings, partly with constants and partly by
 * asking the platform libraries or the kernel. Resource paths are built in one way for the main
 * bundle and for a given one: find the bundle, take its resource folder, join the name. The
 * embedded data reader builds on that path, and the elevation check is one call with its negation
 * beside it.
 */
#include "bootstrapper/platform/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "core/file/file_utils.h"
#include "core/string/utf.h"
#include "platform/bundle/bundle.h"
#include "platform/elevator/elevator.h"
#include "platform/launch/launch.h"

namespace Bootstrapper {
namespace {

// Skips the leading slashes of `name` and adds one where `folder` lacks it: "/R" and "//a" give
// "/R/a". A name made of slashes alone counts as empty.
std::string JoinComponent(std::string folder, const std::string& name) {
    size_t start = 0;
    while (start < name.size() && name[start] == '/')
        ++start;
    if (start == name.size())
        return folder;
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    folder.append(name, start, std::string::npos);
    return folder;
}

}  // namespace

const char* GetPlatformName() {
    return "Mac";
}
const char* GetPlatformOsName() {
    return "OSX";
}
const char* GetLegacyPlatformName() {
    return "PPC";
}
const char* GetLegacyPlatformOsName() {
    return "PPC-OSX";
}
const char* GetApplicationExtension() {
    return "app";
}

std::string GetMainBundleResourcePath(const std::string& name) {
    std::string bundle;
    if (!Platform::Bundle::GetMainBundlePath(&bundle))
        return std::string();
    return JoinComponent(Platform::Bundle::GetResourcesPath(bundle), name);
}

std::string GetBundleResourcePath(const std::string& bundlePath, const std::string& name) {
    struct stat info;
    if (bundlePath.empty() || ::stat(bundlePath.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::string();
    std::string bundle = bundlePath;
    // "/x/Setup.app//" is passed on as "/x/Setup.app"; the size check keeps "/" from becoming
    // empty.
    while (bundle.size() > 1 && bundle.back() == '/')
        bundle.pop_back();
    return JoinComponent(Platform::Bundle::GetResourcesPath(bundle), name);
}

bool IsProcessElevated() {
    return Platform::Elevator::RunsAsAdministrator();
}

bool NeedsElevation() {
    return !IsProcessElevated();
}

bool CanElevate() {
    return true;
}
bool IsSecondaryLogonEnabled() {
    return true;
}
bool AreImageFileExecutionOptionsValid() {
    return true;
}
bool AlwaysTrue() {
    return true;
}

std::string ReadEmbeddedData() {
    const std::string path = GetMainBundleResourcePath("embeddeddata");
    std::string text;
    // The order matters: the encoding check needs the bytes that a successful read has put into
    // `text`.
    if (path.empty() ||
        Corvalen::File::ReadSmallFile(path.c_str(), kMaxEmbeddedDataSize, &text) !=
            Corvalen::File::SmallFileResult::kRead ||
        !Corvalen::String::IsValidUtf8(text)) {
        return std::string();
    }
    return text;
}

std::string GetCurrentUserIdText() {
    return std::to_string(static_cast<unsigned long>(::getuid()));
}

bool IsProcessStartedBefore(int32_t pid, int32_t reference) {
    Platform::Launch::ProcessStat first;
    Platform::Launch::ProcessStat second;
    if (!Platform::Launch::ReadProcessStat(pid, &first) ||
        !Platform::Launch::ReadProcessStat(reference, &second)) {
        return false;
    }
    // Ids decide a tie alone: ticks 500 against 700 give true whatever the ids, while 500 against
    // 500 gives true for ids 40 and 41 but false for 41 and 40.
    if (first.startTicks != second.startTicks)
        return first.startTicks < second.startTicks;
    return pid < reference;
}

}  // namespace Bootstrapper
