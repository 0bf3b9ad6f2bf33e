#include "bootstrapper/platform/file_flags.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Bootstrapper {
namespace {

bool CarriesFlags(mode_t mode) {
    return S_ISREG(mode) || S_ISDIR(mode);
}

// Answers of the flag ioctls that mean the file system keeps no flags.
bool IsUnsupported(int error) {
    return error == ENOTTY || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

// An open descriptor of the regular file or folder at `path` for the flag ioctls, -1 when the
// path is something else or cannot be opened. `mode` receives its kind.
int OpenForFlags(const char* path, mode_t* mode) {
    struct stat info;
    if (::stat(path, &info) != 0)
        return -1;
    *mode = info.st_mode;
    if (!CarriesFlags(info.st_mode))
        return -1;
    // O_NONBLOCK: the path may have been replaced by a pipe since the stat; opening one must
    // not wait for a writer. The kind is checked again on the descriptor.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &info) != 0 || !CarriesFlags(info.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    *mode = info.st_mode;
    return fd;
}

// The statx attributes, for a file this process may not open: the immutable bit there is the
// same inode flag. False when they do not say.
bool ReadImmutableAttribute(const char* path, bool* immutable) {
    struct statx info;
    if (::statx(AT_FDCWD, path, AT_STATX_SYNC_AS_STAT, STATX_TYPE, &info) != 0)
        return false;
    if (!CarriesFlags(info.stx_mode) || (info.stx_attributes_mask & STATX_ATTR_IMMUTABLE) == 0) {
        *immutable = false;
        return true;
    }
    *immutable = (info.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
    return true;
}

}  // namespace

bool GetFileFlags(const char* path, uint32_t* flags) {
    if (path == nullptr || flags == nullptr)
        return false;
    mode_t mode = 0;
    const int fd = OpenForFlags(path, &mode);
    if (fd < 0) {
        if (mode != 0 && !CarriesFlags(mode)) {
            *flags = 0;
            return true;
        }
        bool immutable = false;
        if (!ReadImmutableAttribute(path, &immutable))
            return false;
        *flags = immutable ? kImmutableFlags : 0;
        return true;
    }
    int inode = 0;
    const bool read = ::ioctl(fd, FS_IOC_GETFLAGS, &inode) == 0;
    const int error = errno;
    ::close(fd);
    if (!read && !IsUnsupported(error)) {
        errno = error;
        return false;
    }
    *flags = read && (inode & FS_IMMUTABLE_FL) != 0 ? kImmutableFlags : 0;
    return true;
}

bool SetFileFlags(const char* path, uint32_t flags) {
    if (path == nullptr)
        return false;
    const bool wantImmutable = (flags & kImmutableFlags) != 0;
    mode_t mode = 0;
    const int fd = OpenForFlags(path, &mode);
    if (fd < 0) {
        if (mode != 0 && !CarriesFlags(mode)) {
            // Such files carry no flags: nothing to clear, nothing can be set.
            if (wantImmutable)
                errno = EOPNOTSUPP;
            return !wantImmutable;
        }
        return false;
    }
    int inode = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &inode) == 0;
    int error = errno;
    if (!ok) {
        ::close(fd);
        errno = IsUnsupported(error) && wantImmutable ? EOPNOTSUPP : error;
        return IsUnsupported(error) && !wantImmutable;
    }
    const bool isImmutable = (inode & FS_IMMUTABLE_FL) != 0;
    if (isImmutable != wantImmutable) {
        inode = wantImmutable ? (inode | FS_IMMUTABLE_FL) : (inode & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &inode) == 0;
        error = errno;
    }
    ::close(fd);
    if (!ok)
        errno = error;
    return ok;
}

bool HasFileFlags(const char* path) {
    if (path == nullptr)
        return false;
    mode_t mode = 0;
    const int fd = OpenForFlags(path, &mode);
    if (fd < 0)
        return false;
    int inode = 0;
    const bool read = ::ioctl(fd, FS_IOC_GETFLAGS, &inode) == 0;
    ::close(fd);
    return read;
}

}  // namespace Bootstrapper
