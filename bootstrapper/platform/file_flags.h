// File flags in the form the permission checks use: the user and the system immutable flag.
//
// On Linux they come from the inode flags (FS_IOC_GETFLAGS / FS_IOC_SETFLAGS) where the file
// system keeps them; elsewhere a file has none. Linux has one immutable flag, which keeps
// everybody, the owner and root included, from changing the file, and which only a process with
// CAP_LINUX_IMMUTABLE may set or clear: it is reported as both kUserImmutable and
// kSystemImmutable, and asking for either sets it. The other inode flags are kept as they are.
//
// Paths are followed through symbolic links, as a status query follows them. Only regular files
// and folders carry flags: any other kind of file (devices, pipes, sockets) reports none and is
// never opened.
//
// Threads: any thread. Nothing here throws or sets the core library's last error; failures
// leave errno as the system set it.
#pragma once

#include <cstdint>

namespace Bootstrapper {

inline constexpr uint32_t kUserImmutable = 0x2;
inline constexpr uint32_t kSystemImmutable = 0x20000;
inline constexpr uint32_t kImmutableFlags = kUserImmutable | kSystemImmutable;

// The path's flags; 0 where the file system keeps none. False only when the path cannot be
// examined (missing, no search permission on the way).
bool GetFileFlags(const char* path, uint32_t* flags);

// Makes the path's immutable state follow `flags` (bits other than kImmutableFlags are ignored).
// True when the path is in that state afterwards (also when it already was). False when the path
// cannot be examined or opened, the change is refused (no CAP_LINUX_IMMUTABLE), or the file
// keeps no flags and an immutable flag was asked for.
bool SetFileFlags(const char* path, uint32_t flags);

// Whether the file system of the path keeps inode flags for it.
bool HasFileFlags(const char* path);

}  // namespace Bootstrapper
