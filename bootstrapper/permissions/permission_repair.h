// Permission repair: before the agent starts, the engine makes sure that the product family's
// shared folders can be used: every entry of a tree is read and entered by everybody and written
// by its owner. RepairPermissions walks a tree, checks the owner's access of each entry and,
// where it is missing (or always, when elevated), gives the entry the mode of its kind and removes
// the immutable flag:
//
//   folders   0755      files   0644      programs (a file with any execute bit)   0755
//
// An entry that already has every bit of its kind's mode, no group or other write bit and no
// immutable flag is left as it is. Nothing is made writable by everybody.
//
// Symbolic links are never followed: the walk opens every folder relative to its parent without
// following a link, examines entries with lstat, and sets modes with fchmodat(...,
// AT_SYMLINK_NOFOLLOW), so a link inside the tree (to a file or folder outside it, or swapped in
// during the walk) changes nothing outside the tree. A link, and anything else that is neither a
// folder nor a regular file, is skipped silently.
//
// Logs on "Main": "Successfully repaired the folder permissions of '<path>'" (I), "Failed to fix
// the folder permissions of '<path>'" (E), the same for files, and the file-attribute lines of
// RepairFileAttributes. Nothing throws; a failure makes the answer false and the walk goes on.
//
// Threads: any thread; nothing is shared but the file system.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace Bootstrapper {

inline constexpr mode_t kSharedFolderMode = 0755;
inline constexpr mode_t kSharedFileMode = 0644;
inline constexpr mode_t kSharedProgramMode = 0755;

// Permission checks (bits of `checks`), on an entry's status:
inline constexpr int32_t kCheckRead = 1;     // read: everybody's read bits (0444)
inline constexpr int32_t kCheckWrite = 2;    // write: the owner's write bit, nobody else's, and no
                                             // immutable flag
inline constexpr int32_t kCheckExecute = 4;  // execute: everybody's execute bits (0111)
inline constexpr int32_t kCheckAll = kCheckRead | kCheckWrite | kCheckExecute;

// Folder levels OpenUpPermissions enters below its path.
inline constexpr int32_t kOpenUpDepth = 10;

// Given an entry's name: true skips a file entry. Folders are never filtered.
using RepairFilter = std::function<bool(const char* name)>;

// Repairs the tree at `path`. `depth` is how many folder levels may be entered below a folder
// that needed no repair (-1 without limit, 0 none); below a repaired folder the whole tree is
// examined. `elevated` (the program runs with administrator rights) repairs every entry, not
// only those whose owner lacks access. `filter` defaults to IsIgnoredRepairEntry. True when no
// repair failed.
bool RepairPermissions(const std::string& path, int32_t depth, bool elevated,
                       RepairFilter filter = {});

// ".DS_Store" files, files whose extension is "log" in any case, and, while streaming storage
// runs, ".lock" files.
bool IsIgnoredRepairEntry(const char* name);

// The owner's access (checks: kCheckRead the owner read bit, kCheckWrite the owner write bit and
// no immutable flag, kCheckExecute the owner execute bit). False also when the path cannot be
// examined or is a symbolic link.
bool CheckOwnerAccess(const std::string& path, int32_t checks);

// When every requested check passes (see kCheck*), true without a change; otherwise the
// immutable flag is removed and the mode of the entry's kind set, and the answer is whether the
// checks pass then. False for a link or anything but a folder or regular file.
bool EnsurePermissions(const std::string& path, int32_t checks);

// EnsurePermissions on the path (checks kCheckAll for a folder, kCheckRead | kCheckWrite for a
// file), then on everything below it down to kOpenUpDepth folder levels (".DS_Store" skipped).
// True when every entry passes.
bool OpenUpPermissions(const std::string& path);

// Resets the read-only attribute of the core file API (the POSIX layer never reports it).
// Failures are logged; only a failed reset makes `result` false.
void RepairFileAttributes(const std::string& path, bool& result);

// ---- Checks without repair ----

// Whether every requested check of the kCheck* table passes; false when the path cannot be
// examined or is a symbolic link.
bool CheckPermissions(const std::string& path, int32_t checks);
// Removes the immutable flag when it is set (links carry none). False when the path cannot be
// examined or the flag cannot be removed.
bool ClearImmutableFlags(const std::string& path);
// Whether the process has administrator rights (see bootstrapper/platform: an effective user id
// of 0 unless OSTV_AS_NORMAL_USER says otherwise).
bool IsRunningAsRoot();
// "Corvalen" in the shared user data folder: the maker's folder shared by its products. "" when
// the shared folder cannot be found.
std::string GetSharedDataFolderPath();

}  // namespace Bootstrapper
