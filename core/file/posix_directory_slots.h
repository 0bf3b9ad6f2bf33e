// The directory and path slots of FileStack_Posix (declared in posix_layer.h, namespace
// PosixLayer) and their one test seam.
//
// Listing: entries come in the order the system lists them, "." and ".." skipped. A directory
// or regular file is reported as such; a symbolic link is reported as a file without following
// it when the request's mode is non-zero, else resolved (realpath, then GetFileType: a dangling
// link is skipped); pipes, devices and sockets are skipped. Where the system gives no type
// (DT_UNKNOWN) the entry is looked at with lstat, so a link is still known as a link and never
// followed under no-follow.
//
// Paths are copied into 1024-byte buffers with "\" turned into "/"; a path (or an entry's full
// path) that does not fit fails with last error 100 + ENAMETOOLONG and a pushed "Posix <op> -
// Path too long - <path>", instead of acting on a cut path.
//
// CreateDirectory reads the request's `mode` as the permissions for the directories it creates:
// 0 gives 0755 less the process's creation mask (which is kept), any other value is applied
// exactly (see MakeDirectory in directory_utils.h).
#pragma once

namespace Corvalen::File::PosixLayer {

// Test seam: while on, ProcessDirFast takes every entry's type as unknown, as some file systems
// report it. Process-wide; set it while no listing runs.
void SetIgnoreEntryTypesForTesting(bool on);

}  // namespace Corvalen::File::PosixLayer
