// FileStack_Posix: the layer that touches the disk, through POSIX calls on Linux. It sits
// directly above FileStack_Null in the default stack and fills every slot.
//
// Files it creates get the permissions 0644 (less the process's creation mask, which the
// process keeps); a caller that needs another mode (a program, 0755) sets it afterwards. An
// open that may create a file never follows a final symbolic link (O_NOFOLLOW), so nothing is
// created or truncated through a link; opens of existing files (FILE_MODE_MUST_EXIST) and
// read-only opens of existing files follow links as usual. SetFileAttributes never changes a
// link's target. Every descriptor is close-on-exec.
//
// Slots that serve part of their work through the file API (SetSize, SetCacheMode, Move, Copy,
// IsLockedFile) dispatch those inner requests from the top of the process-wide stack, so layers
// above see them too; IsLockedFile's probe open goes to the native stack.
//
// Threads: no lock of its own. The lock switch may be flipped from any thread; an open reads
// it once.
#pragma once

#include <cstdint>

#include "core/file/layer_stack.h"
#include "core/time/time.h"

extern const Corvalen::File::FileSystemOps FileStack_Posix;

namespace Corvalen::File {

// While on, an open for writing without FILE_MODE_SHARE_READ takes an exclusive, non-blocking
// lock on the file (and fails when another open holds it). Off at start. Returns the previous
// value.
bool SetLockOnOpen(bool on);
bool GetLockOnOpen();

// File times: whole seconds since 1970 <-> Timestamp (saturating at the int64 range).
Time::Timestamp TimestampFromUnixSeconds(int64_t seconds);
int64_t UnixSecondsFromTimestamp(Time::Timestamp time);

// The directory and path slots of the layer (posix_directory_slots.cpp).
namespace PosixLayer {
bool SetWorkingDirectory(LayerRef* link, FileRequest* request);
bool GetWorkingDirectory(LayerRef* link, FileRequest* request);
bool ProcessDirFast(LayerRef* link, FileRequest* request);
bool GetRootLength(LayerRef* link, FileRequest* request);
bool IsAbsolutePath(LayerRef* link, FileRequest* request);
bool GetAbsolutePath(LayerRef* link, FileRequest* request);
bool CreateDirectory(LayerRef* link, FileRequest* request);
bool RemoveDirectory(LayerRef* link, FileRequest* request);
}  // namespace PosixLayer

}  // namespace Corvalen::File
