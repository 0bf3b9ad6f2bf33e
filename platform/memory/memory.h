// Memory facts of the machine and named shared-memory objects, as the core's memory module
// needs them.
//
// Shared-memory names: the system wants one leading "/" and no other "/". Callers pass the
// bare name (a leading "/" is accepted too); a name with a "/" inside, an empty one or one
// longer than kMaxSharedObjectName is refused with EINVAL.
//
// Who may touch an object: objects are created for the calling user only (mode 0600, whatever
// the file-mode creation mask), and an existing object is attached only when it belongs to the
// effective user and neither its group nor others have any access to it. An object planted
// under a predictable name by another user, or left readable or writable by others, is refused
// (EACCES) rather than trusted.
//
// Threads: any thread; nothing here keeps state. Failures report through errno; nothing here
// sets the core's last error.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Platform::Memory {

// Longest bare shared-memory name, in bytes without the terminator and the leading "/".
inline constexpr std::size_t kMaxSharedObjectName = 250;

// The system's page size in bytes (getpagesize).
std::size_t GetPageSize();

// Installed memory in bytes (what other systems call "hw.memsize"); 0 when it cannot be read.
uint64_t GetPhysicalMemorySize();

// Opens the shared-memory object `name` for reading and writing, creating it (mode 0600,
// exclusively) when it does not exist. *created tells whether this call made it. Returns the
// descriptor, which the caller closes, or -1 with errno set: EINVAL for a bad name, EACCES for
// an existing object that fails the owner check above, or the system's error.
int OpenSharedObject(const char* name, bool* created);

// Removes the name of a shared-memory object; the object lives on while it is mapped. False
// with errno set when the system refuses (ENOENT when there is no such name).
bool UnlinkSharedObject(const char* name);

// The system name of `name` ("/" and the bare name) into `buffer` of `capacity` bytes; false
// (nothing usable written) for a bad name or a buffer that is too small.
bool MakeSharedObjectSystemName(const char* name, char* buffer, std::size_t capacity);

// A scope for objects the platform's user-interface framework releases late. Linux has no such
// framework: the handle is null and popping it does nothing.
void* PushAutoreleasePool();
void PopAutoreleasePool(void* pool);

}  // namespace Platform::Memory
