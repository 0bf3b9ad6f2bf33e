/*
 * Looks up facts about processes from two sources: /proc for tracing and process names, the user
 * database for the user's name. The /proc lookups work in fixed stack buffers, filled by one small
 * reader and cut by one bounded copy, so they need no heap. The calls share no state and need no
 * order.
 */
#include "platform/process_facts/process_facts.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace Platform::ProcessFacts {
namespace {

// "/proc/<pid>/<leaf>" into `path` (64 bytes). Integer formatting into a buffer allocates
// nothing and takes no lock.
void ProcPath(char* path, pid_t pid, const char* leaf) {
    std::snprintf(path, 64, "/proc/%d/%s", static_cast<int>(pid), leaf);
}

// Reads on until end of file or a full buffer, since one read may return less than was asked for.
// Gives -1 only when the open fails; a later read error keeps the bytes so far, possibly none. One
// byte is held back for the terminator, so `size` must be at least 1.
ssize_t ReadSmallFile(const char* path, char* buffer, size_t size) {
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return -1;
    size_t total = 0;
    while (total + 1 < size) {
        const ssize_t got = read(file, buffer + total, size - 1 - total);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        total += static_cast<size_t>(got);
    }
    close(file);
    buffer[total] = '\0';
    return static_cast<ssize_t>(total);
}

// `size` must not be 0, or `size - 1` wraps and nothing is cut.
void CopyCut(char* destination, size_t size, const char* source, size_t length) {
    if (length > size - 1)
        length = size - 1;
    std::memcpy(destination, source, length);
    destination[length] = '\0';
}

}  // namespace

bool IsBeingTraced() {
    char status[4096];
    if (ReadSmallFile("/proc/self/status", status, sizeof status) <= 0)
        return false;
    // The leading newline ties the match to the start of a line.
    const char* line = std::strstr(status, "\nTracerPid:");
    if (line == nullptr)
        return false;
    line += std::strlen("\nTracerPid:");
    while (*line == ' ' || *line == '\t')
        ++line;
    // A pid is printed without leading zeros, so its first digit decides: "0" is no tracer, "1234"
    // is one.
    return *line >= '1' && *line <= '9';
}

bool GetProcessName(pid_t pid, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0)
        return false;
    buffer[0] = '\0';
    char path[64];
    char target[4096];
    ProcPath(path, pid, "exe");
    // readlink adds no terminator, hence the byte kept free for it.
    const ssize_t length = readlink(path, target, sizeof target - 1);
    if (length > 0) {
        target[length] = '\0';
        const char* slash = std::strrchr(target, '/');
        const char* name = slash != nullptr ? slash + 1 : target;
        if (name[0] != '\0') {
            CopyCut(buffer, size, name, std::strlen(name));
            return true;
        }
    }
    ProcPath(path, pid, "comm");
    char command[64];
    ssize_t got = ReadSmallFile(path, command, sizeof command);
    while (got > 0 && command[got - 1] == '\n')
        command[--got] = '\0';
    if (got <= 0)
        return false;
    CopyCut(buffer, size, command, static_cast<size_t>(got));
    return true;
}

bool GetUserName(std::string* out) {
    if (out == nullptr)
        return false;
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 16384);
    passwd entry;
    passwd* found = nullptr;
    // ERANGE means the scratch space was too small: it doubles, say from 16384 to 32768, until it
    // has reached 1 MiB. The strings in `entry` point into `scratch`, which must outlive their
    // use.
    while (getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found) == ERANGE &&
           scratch.size() < (1u << 20))
        scratch.resize(scratch.size() * 2);
    if (found == nullptr)
        return false;
    if (entry.pw_gecos != nullptr) {
        // A comment such as ",,," has an empty first field and falls through to the login name.
        const char* comma = std::strchr(entry.pw_gecos, ',');
        const std::string full(entry.pw_gecos, comma != nullptr ? comma - entry.pw_gecos
                                                                : std::strlen(entry.pw_gecos));
        if (!full.empty()) {
            *out = full;
            return true;
        }
    }
    if (entry.pw_name == nullptr || entry.pw_name[0] == '\0')
        return false;
    *out = entry.pw_name;
    return true;
}

}  // namespace Platform::ProcessFacts
