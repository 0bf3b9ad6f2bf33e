#include "bootstrapper/platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "platform/bundle/bundle.h"
#include "platform/elevator/elevator.h"
#include "platform/launch/launch.h"

namespace Bootstrapper {
namespace {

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

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF, no NUL.
bool IsValidUtf8Text(const std::string& text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        if (lead == 0)
            return false;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        uint32_t point;
        uint32_t lowest;
        if ((lead & 0xE0) == 0xC0) {
            length = 2, point = lead & 0x1F, lowest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, point = lead & 0x0F, lowest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, point = lead & 0x07, lowest = 0x10000;
        } else {
            return false;
        }
        if (size - i < length)
            return false;
        for (size_t k = 1; k < length; ++k) {
            const unsigned char next = bytes[i + k];
            if ((next & 0xC0) != 0x80)
                return false;
            point = (point << 6) | (next & 0x3F);
        }
        if (point < lowest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// The whole regular file at `path` when it holds at most `limit` bytes.
bool ReadSmallFile(const std::string& path, size_t limit, std::string* out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat info;
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
              static_cast<uint64_t>(info.st_size) <= limit;
    std::string text;
    if (ok) {
        // Read to the end, not to the size seen: the file may change meanwhile. One byte past
        // the limit tells a file that grew too large.
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0)
                break;
            text.append(buffer, static_cast<size_t>(n));
            if (text.size() > limit) {
                ok = false;
                break;
            }
        }
    }
    ::close(fd);
    if (ok)
        *out = std::move(text);
    return ok;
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
    if (path.empty() || !ReadSmallFile(path, kMaxEmbeddedDataSize, &text) ||
        !IsValidUtf8Text(text)) {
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
    if (first.startTicks != second.startTicks)
        return first.startTicks < second.startTicks;
    return pid < reference;
}

}  // namespace Bootstrapper
