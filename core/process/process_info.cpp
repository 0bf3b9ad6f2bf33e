/*
 * Answers questions about running processes from two sources: a walk over all processes that maps
 * executables to their bundles, and the kernel's record of a single process id. Both bundle
 * searches turn backslashes in the caller's text into slashes and then compare without regard to
 * case inside the shared walk, which ends early only when its visitor returns false.
 */
#include "core/process/process_info.h"

#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/string/string_util.h"
#include "platform/bundle/bundle.h"
#include "platform/launch/launch.h"

namespace Corvalen::Process {
namespace {

std::string Unified(const char* path) {
    std::string text(path != nullptr ? path : "");
    for (char& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    return text;
}

// The part of a bundle path after its last "/" or "\".
const char* BundleFileName(const std::string& bundle) {
    // The result points into `bundle`, so it is valid only as long as that string lives unchanged.
    // "/Applications/Setup.app" gives "Setup.app".
    const size_t separator = bundle.find_last_of("/\\");
    return bundle.c_str() + (separator == std::string::npos ? 0 : separator + 1);
}

// Calls `visit(bundle path, pid)` for every process that has a bundle, until it answers false.
template <typename Visit>
void ForEachBundleProcess(Visit visit) {
    Platform::Launch::EnumerateProcesses([&](pid_t pid, const std::string& executable) {
        std::string bundle;
        if (!Platform::Bundle::FindBundleForExecutable(executable, &bundle)) {
            // True continues the walk, so programs outside a bundle are skipped.
            return true;
        }
        return visit(bundle, pid);
    });
}

}  // namespace

bool IsApplicationRunning(const char* path, const char* unused, bool byName) {
    (void)unused;
    if (path == nullptr) {
        return false;
    }
    const std::string text = Unified(path);
    bool found = false;
    ForEachBundleProcess([&](const std::string& bundle, pid_t) {
        // The text's length sets the comparison, so "set" finds Setup.app; an empty text matches
        // the first bundle.
        if (byName && strncasecmp(BundleFileName(bundle), text.c_str(), text.size()) == 0) {
            // For the bundle "/A/Setup.app" 12 characters are compared; "/A/Setup.app/Contents"
            // then has "/" at index 12 and matches, while "/A/Setup.appx" does not.
            found = true;
        } else if (strncasecmp(text.c_str(), bundle.c_str(), bundle.size()) == 0 &&
                   (text.size() == bundle.size() || text[bundle.size()] == '/')) {
            found = true;
        }
        return !found;
    });
    return found;
}

bool EnumerateProcessesByBundlePath(const char* name, BundleProcessCallback callback, void* user) {
    if (name == nullptr || callback == nullptr) {
        return true;
    }
    const std::string wanted = Unified(name);
    ForEachBundleProcess([&](const std::string& bundle, pid_t pid) {
        const char* fileName = BundleFileName(bundle);
        // Here the file name's length counts: "Setup.app/Contents" finds Setup.app, but "Setup"
        // does not.
        if (strncasecmp(wanted.c_str(), fileName, std::strlen(fileName)) == 0) {
            // The path belongs to the walk's local string, so the callback has to copy it to keep
            // it.
            callback(bundle.c_str(), static_cast<int32_t>(pid), user);
        }
        return true;
    });
    return true;
}

bool IsProcessAlive(int32_t pid) {
    // Null asks only whether the record can be read.
    return Platform::Launch::ReadProcessStat(pid, nullptr);
}

bool GetProcessName(int32_t pid, char* buffer, int32_t length) {
    Platform::Launch::ProcessStat stat;
    if (buffer == nullptr || length < 1 || !Platform::Launch::ReadProcessStat(pid, &stat)) {
        return false;
    }
    String::Copy(buffer, stat.command.c_str(), static_cast<uint32_t>(length));
    return true;
}

Time::Timestamp GetProcessStartTime(int32_t pid) {
    Platform::Launch::ProcessStat stat;
    // An unreadable record and an unknown start time both give 0.
    if (!Platform::Launch::ReadProcessStat(pid, &stat) || stat.startTimeUnix == 0) {
        return 0;
    }
    return Time::FromUnixTime(stat.startTimeUnix);
}

int32_t GetProcessId() {
    return static_cast<int32_t>(getpid());
}

}  // namespace Corvalen::Process
