// Where named pipes live, and the check both loops make before they use a pipe path.
//
// A pipe's socket file is only as trustworthy as the folder that holds it: in a folder others
// may write, anyone could put a socket of their own in its place (and the server, which
// removes the path before binding it, could be made to remove another user's file). So a pipe
// path is used only when its folder passes IsPrivateFolder: a real folder (not a symbolic
// link) owned by the effective user or by root, which neither its group nor others may write,
// inside a parent that others cannot rename it out of (the parent is not writable by group or
// others, or has the sticky bit, as /tmp does).
//
// GetPipeFolder picks such a folder for the user's pipes:
//   "$XDG_RUNTIME_DIR/ostravel" when XDG_RUNTIME_DIR is an absolute path, else
//   "$TMPDIR/ostravel-<euid>" (TMPDIR absent or not absolute: "/tmp").
// It makes the folder (mode 0700) when it is missing. A folder that is there already and
// fails the check (made by someone else, or opened up) is not used: GetPipeFolder fails rather
// than hand out a path others can reach.
//
// Threads: any thread. Failures return false with errno set (EACCES for a folder that fails the
// check, ENAMETOOLONG, EINVAL, or the system call's error); nothing sets the last error.
#pragma once

#include <string>

namespace Corvalen::NamedPipe {

inline constexpr const char* kPipeFolderName = "ostravel";

// Whether `folder` may hold pipes (see above).
bool IsPrivateFolder(const char* folder);
// Whether the folder holding `path` may (the folder is "." for a path without "/").
bool CheckPipeFolder(const char* path);
// The user's pipe folder, made when missing. *folder is written only on success.
bool GetPipeFolder(std::string* folder);
// GetPipeFolder + "/" + name. `name` must be a plain file name (not empty, no "/", not "."
// or ".."), and the whole path must fit the 103 characters a pipe path may have.
bool MakePipePath(const char* name, std::string* path);

}  // namespace Corvalen::NamedPipe
