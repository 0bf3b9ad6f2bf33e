#include "platform/memory/memory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace Platform::Memory {
namespace {

constexpr mode_t kOwnerOnly = 0600;
// An exclusive create that finds the name taken, followed by an open that finds it gone again
// (another process unlinked it in between), is retried this often.
constexpr int kOpenAttempts = 4;

// Only an object of the effective user that nobody else may read or write is attached.
bool IsTrustworthy(int descriptor) {
    struct stat info;
    if (fstat(descriptor, &info) != 0)
        return false;
    if (!S_ISREG(info.st_mode))
        return false;
    if (info.st_uid != geteuid())
        return false;
    return (info.st_mode & 077) == 0;
}

}  // namespace

std::size_t GetPageSize() {
    return static_cast<std::size_t>(getpagesize());
}

uint64_t GetPhysicalMemorySize() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

bool MakeSharedObjectSystemName(const char* name, char* buffer, std::size_t capacity) {
    if (name == nullptr || buffer == nullptr)
        return false;
    if (name[0] == '/')
        ++name;
    const std::size_t length = std::strlen(name);
    if (length == 0 || length > kMaxSharedObjectName)
        return false;
    if (std::strchr(name, '/') != nullptr)
        return false;
    if (capacity < length + 2)
        return false;
    buffer[0] = '/';
    std::memcpy(buffer + 1, name, length + 1);
    return true;
}

int OpenSharedObject(const char* name, bool* created) {
    char systemName[kMaxSharedObjectName + 2];
    if (!MakeSharedObjectSystemName(name, systemName, sizeof systemName)) {
        errno = EINVAL;
        return -1;
    }
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        int descriptor = shm_open(systemName, O_RDWR | O_CREAT | O_EXCL, kOwnerOnly);
        if (descriptor >= 0) {
            // The creation mask may have taken the owner's own bits away; the object is meant
            // for every process of this user.
            fchmod(descriptor, kOwnerOnly);
            if (created != nullptr)
                *created = true;
            return descriptor;
        }
        if (errno != EEXIST)
            return -1;

        descriptor = shm_open(systemName, O_RDWR, 0);
        if (descriptor < 0) {
            if (errno == ENOENT)
                continue;
            return -1;
        }
        if (!IsTrustworthy(descriptor)) {
            close(descriptor);
            errno = EACCES;
            return -1;
        }
        if (created != nullptr)
            *created = false;
        return descriptor;
    }
    errno = EAGAIN;
    return -1;
}

bool UnlinkSharedObject(const char* name) {
    char systemName[kMaxSharedObjectName + 2];
    if (!MakeSharedObjectSystemName(name, systemName, sizeof systemName)) {
        errno = EINVAL;
        return false;
    }
    return shm_unlink(systemName) == 0;
}

void* PushAutoreleasePool() {
    return nullptr;
}

void PopAutoreleasePool(void*) {}

}  // namespace Platform::Memory
