// Directory utilities on the file API: emptiness test, files-then-directories listing, tree
// deletion and directory creation with an asked mode.
//
// Everything here goes through the front ends of file_api.h (the process-wide stack), so layers
// above the POSIX layer see the requests. Paths are worked on in 1024-byte buffers; a path that
// does not fit is refused with last error 100 + ENAMETOOLONG and a pushed "... - Path too long"
// text, never cut.
//
// Threads: any thread. Directories change under a listing as the system allows; nothing here
// locks them.
#pragma once

#include <cstdint>

#include "core/file/file_types.h"

namespace Corvalen::File {

// True when the directory can be read and lists no file, directory or link (no-follow listing:
// pipes, sockets and devices are not reported, so a folder holding only those counts as empty).
bool IsDirectoryEmpty(const char* path);

// Lists one level of `path`: the callback sees every file first, as the system lists them, then
// every subdirectory in the order they were listed, each with (path as given, name, userData,
// isDirectory). True when the listing succeeded and every callback answered true; the first
// false stops it. A caller that wants to descend does so from its callback. `noFollow` non-zero
// reports symbolic links as files.
bool EnumerateDirectoryRecursive(const char* path, void* userData, DirCallback callback,
                                 uint32_t noFollow);

// The state one tree deletion shares between the levels of its recursion.
struct DeleteTreeState {
    uint8_t ok;               // starts 1; 0 once any removal failed
    uint8_t resetAttributes;  // clear read-only before deleting a file
};

// Deletes everything below the directory (which itself stays). Symbolic links are removed as
// links, never followed, also where the system lists an entry's type as unknown. A removal that
// fails does not stop the rest; the answer is then false. False too, with no last error, when
// the path is not a directory.
bool DeleteDirectoryContents(const char* path, bool resetAttributes);
// DeleteDirectoryContents, then RemoveDirectory of the path when that answered true.
bool DeleteDirectoryTree(const char* path, bool resetAttributes);
// The listing callback of a tree deletion; entry->userData is the DeleteTreeState. Always true.
bool DeleteTreeEntry(DirEntry* entry);

// Creates one directory. An existing directory answers true, an existing other file false.
// `permissions` 0 creates it 0755 less the process's creation mask (which is kept); any other
// value (for a folder shared between users, e.g. 01777) is applied exactly, whatever the mask.
// Run by root, the new directory is given to the login user (failures there are ignored).
// False without a last error when mkdir fails.
bool MakeDirectory(const char* path, uint32_t permissions = 0);

// CreateDirectory (recursive or not) that gives every directory it creates `permissions`
// exactly (0: as CreateDirectory, 0755 less the mask). Dispatched on the process-wide stack.
bool CreateDirectoryWithMode(const char* path, bool recursive, uint32_t permissions);

}  // namespace Corvalen::File
