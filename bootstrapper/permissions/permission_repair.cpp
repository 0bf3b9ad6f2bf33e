/*
 * Checks and repairs the modes, immutable flags and read-only attributes of files and folders.
 * RepairPermissions walks a tree through RepairEntry, which hands an entry needing work to
 * OpenUpAt; that calls EnsureAt for the entry and, for a folder, OpenUpBelow for its contents.
 * Entries are located by an open folder's descriptor and a name, and examined without following a
 * link. A descriptor opened later is compared with that examination, so an entry exchanged in
 * between is refused. After a change the entry is examined again, so success means what the disk
 * now shows. One RepairContext carries the remaining depth and the overall result through the
 * recursion.
 */
#include "bootstrapper/permissions/permission_repair.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "bootstrapper/log/log.h"
#include "bootstrapper/platform/platform.h"
#include "core/file/file_api.h"
#include "core/file/streaming_hooks.h"
#include "core/process/process_environment.h"
#include "core/string/ascii.h"
#include "core/string/path.h"

namespace Bootstrapper {
namespace {

// OpenUpBelow skips this exact name, whereas IsIgnoredRepairEntry goes by the extension and
// ignores case.
constexpr char kDesktopStore[] = ".DS_Store";
constexpr char kMakerFolder[] = "Corvalen";

ostv::log::LogSource& Main() {
    return ostv::log::MainSource();
}

// An entry located from an open folder: `parent` is the folder's descriptor (AT_FDCWD for the
// walk's own path), `name` the entry within it. `path` is the entry's path, for messages and the
// core file API.
struct Entry {
    // Borrowed, like `name`: the descriptor must stay open and the string alive as long as the
    // Entry is used.
    int parent;
    const char* name;
    std::string path;
};

// What one examination found, never following a link.
struct Status {
    struct stat info;
    // Also false when the file system does not report the attribute or statx fails.
    bool immutable;
};

// Fails only when fstatat does, and then leaves `immutable` unset, so the status must not be read
// after false.
bool Examine(const Entry& entry, Status* status) {
    if (::fstatat(entry.parent, entry.name, &status->info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    status->immutable = false;
    struct statx extended;
    // A file system sets the mask bit for an attribute it supports; without that bit a clear
    // attribute says nothing.
    if (::statx(entry.parent, entry.name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_TYPE,
                &extended) == 0 &&
        (extended.stx_attributes_mask & STATX_ATTR_IMMUTABLE) != 0) {
        status->immutable = (extended.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
    }
    return true;
}

bool IsFolder(const Status& status) {
    return S_ISDIR(status.info.st_mode);
}
bool IsFile(const Status& status) {
    return S_ISREG(status.info.st_mode);
}

// Read and execute are wanted for owner, group and others alike; write is wanted for the owner and
// forbidden to the rest. So 0755 passes all three, while 0775 fails the write check on its 0020
// bit.
bool Passes(const Status& status, int32_t checks) {
    const mode_t mode = status.info.st_mode;
    if ((checks & kCheckRead) && (mode & 0444) != 0444)
        return false;
    if ((checks & kCheckWrite) && ((mode & 0200) == 0 || (mode & 0022) != 0 || status.immutable))
        return false;
    if ((checks & kCheckExecute) && (mode & 0111) != 0111)
        return false;
    return true;
}

// Asks less than Passes: a file of mode 0600 passes read and write here but fails Passes for read.
// Only mode bits and the immutable flag count, not who owns the entry.
bool OwnerPasses(const Status& status, int32_t checks) {
    const mode_t mode = status.info.st_mode;
    if ((checks & kCheckRead) && (mode & 0400) == 0)
        return false;
    if ((checks & kCheckWrite) && ((mode & 0200) == 0 || status.immutable))
        return false;
    if ((checks & kCheckExecute) && (mode & 0100) == 0)
        return false;
    return true;
}

// One execute bit is enough to treat a file as a program: 0700 gets kSharedProgramMode, 0600 gets
// kSharedFileMode.
mode_t ModeOfKind(const Status& status) {
    if (IsFolder(status))
        return kSharedFolderMode;
    return (status.info.st_mode & 0111) != 0 ? kSharedProgramMode : kSharedFileMode;
}

int32_t ChecksOfKind(const Status& status) {
    return IsFolder(status) ? kCheckAll : kCheckRead | kCheckWrite;
}

// A descriptor of the entry itself, opened without following a link; -1 unless it is still the
// folder or file that `status` describes.
int OpenSame(const Entry& entry, const Status& status, int flags) {
    // Should the name now lead to a pipe or a terminal, O_NONBLOCK keeps the open from waiting and
    // O_NOCTTY keeps the terminal from becoming the controlling one.
    const int fd =
        ::openat(entry.parent, entry.name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat opened;
    // Device and inode number together identify an entry; the name alone may lead to another one
    // since the examination.
    if (::fstat(fd, &opened) != 0 || opened.st_dev != status.info.st_dev ||
        opened.st_ino != status.info.st_ino ||
        (opened.st_mode & S_IFMT) != (status.info.st_mode & S_IFMT)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool ClearImmutable(const Entry& entry, const Status& status) {
    // Reading is enough for the flag calls, and an immutable file could not be opened for writing.
    const int fd = OpenSame(entry, status, O_RDONLY);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    // The set call replaces the whole flag word, so the word just read goes back with one bit
    // cleared. If the flag is already gone, nothing is written and that is a success.
    if (ok && (flags & FS_IMMUTABLE_FL) != 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

bool EnsureAt(const Entry& entry, int32_t checks) {
    Status status;
    if (!Examine(entry, &status) || !(IsFolder(status) || IsFile(status)))
        return false;
    if (Passes(status, checks))
        return true;
    // The flag has to go first, because the kernel refuses a mode change on an immutable entry.
    if (status.immutable && !ClearImmutable(entry, status))
        return false;
    // Sets the whole mode of the kind, not just the missing bits, so asking for read alone can
    // change write and execute too.
    if (::fchmodat(entry.parent, entry.name, ModeOfKind(status), AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return Examine(entry, &status) && Passes(status, checks);
}

// The folder's entry names (without "." and ".."), read through a descriptor of its own;
// false when the folder cannot be read.
bool ListNames(int folder, std::vector<std::string>* names) {
    // closedir closes the descriptor it was given, and the caller still needs `folder` to reach
    // the children. The duplicate shares its read position, so a second listing of one descriptor
    // would begin where the first ended; OpenFolder opens a new one each time.
    const int listing = ::dup(folder);
    if (listing < 0)
        return false;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        ::close(listing);
        return false;
    }
    while (const dirent* item = ::readdir(dir)) {
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0)
            names->emplace_back(item->d_name);
    }
    ::closedir(dir);
    return true;
}

// The folder's descriptor and names; -1 when it cannot be opened as the folder examined.
int OpenFolder(const Entry& entry, const Status& status, std::vector<std::string>* names) {
    // On success the caller owns the descriptor and closes it after the last child, since the
    // children are located through it.
    const int fd = OpenSame(entry, status, O_RDONLY | O_DIRECTORY);
    if (fd >= 0 && !ListNames(fd, names)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Avoids a doubled slash: "/" and "a" give "/a", "/x" and "a" give "/x/a".
std::string ChildPath(const std::string& folder, const std::string& name) {
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

// EnsureAt below an examined folder, `depth` more folder levels down.
bool OpenUpBelow(const Entry& folder, const Status& status, int32_t depth) {
    std::vector<std::string> names;
    const int fd = OpenFolder(folder, status, &names);
    if (fd < 0)
        return false;
    bool result = true;
    for (const std::string& name : names) {
        if (name == kDesktopStore)
            continue;
        const Entry child{fd, name.c_str(), ChildPath(folder.path, name)};
        Status found;
        if (!Examine(child, &found) || !(IsFolder(found) || IsFile(found)))
            continue;  // vanished, a link or a special file: nothing of ours
        // The child is opened up before the descent, because a folder without read and execute
        // bits may not let itself be listed. A failure is remembered while the other children
        // still get their turn.
        if (!EnsureAt(child, ChecksOfKind(found)))
            result = false;
        // At depth 0 the children themselves are still treated, but not what lies below them.
        if (IsFolder(found) && depth > 0) {
            Status now;
            if (!Examine(child, &now) || !OpenUpBelow(child, now, depth - 1))
                result = false;
        }
    }
    ::close(fd);
    return result;
}

bool OpenUpAt(const Entry& entry) {
    Status status;
    if (!Examine(entry, &status) || !(IsFolder(status) || IsFile(status)))
        return false;
    bool result = EnsureAt(entry, ChecksOfKind(status));
    if (IsFolder(status)) {
        Status now;
        // `result` stands last so that the contents are treated even when the folder's own repair
        // failed.
        result = Examine(entry, &now) && OpenUpBelow(entry, now, kOpenUpDepth) && result;
    }
    return result;
}

bool OwnerAccessAt(const Entry& entry, int32_t checks) {
    Status status;
    return Examine(entry, &status) && (IsFolder(status) || IsFile(status)) &&
           OwnerPasses(status, checks);
}

struct RepairContext {
    // Folder levels still to enter: 0 enters none, -1 has no limit.
    int32_t depth;
    bool elevated;
    // Starts true and is only ever turned false, so one failure anywhere decides the answer.
    bool result;
    RepairFilter filter;
};

void RepairEntry(RepairContext& context, const Entry& entry, const char* name) {
    Status status;
    // An entry that cannot be examined leaves the result alone, so a path that does not exist
    // counts as no failure.
    if (!Examine(entry, &status))
        return;
    if (IsFile(status)) {
        // Only files are put to the filter; a folder is walked whatever its name.
        if (context.filter(name))
            return;
        const int32_t checks = kCheckRead | kCheckWrite;
        if (!context.elevated && OwnerPasses(status, checks)) {
            // The owner can use it: left alone.
        } else if (OpenUpAt(entry) && OwnerAccessAt(entry, checks)) {
            OSTV_LOG(Main(), ostv::log::LEVEL_INFO)
                << "Successfully repaired the file permissions of '" << entry.path << "'";
        } else {
            OSTV_LOG(Main(), ostv::log::LEVEL_ERROR)
                << "Failed to fix the file permissions of '" << entry.path << "'";
            context.result = false;
        }
        // Runs for a file left alone or not repaired as well, since the read-only attribute is
        // judged separately from the mode.
        RepairFileAttributes(entry.path, context.result);
        return;
    }
    if (!IsFolder(status))
        return;  // a link or a special file: never followed, never changed

    bool repaired = false;
    if (!context.elevated && OwnerPasses(status, kCheckAll)) {
        repaired = false;
    } else if (OpenUpAt(entry) && OwnerAccessAt(entry, kCheckAll)) {
        OSTV_LOG(Main(), ostv::log::LEVEL_INFO)
            << "Successfully repaired the folder permissions of '" << entry.path << "'";
        repaired = true;
    } else {
        OSTV_LOG(Main(), ostv::log::LEVEL_ERROR)
            << "Failed to fix the folder permissions of '" << entry.path << "'";
        context.result = false;
    }

    const int32_t saved = context.depth;
    if (!repaired && saved == 0)
        return;
    // Below a repaired folder the limit is lifted, as what it holds probably needs the same.
    // Otherwise a level is used up: from 1 the child folders get 0 and are entered only if they
    // were repaired themselves.
    context.depth = repaired || saved == -1 ? -1 : saved - 1;
    Status now;
    std::vector<std::string> names;
    const int fd = Examine(entry, &now) ? OpenFolder(entry, now, &names) : -1;
    if (fd >= 0) {
        for (const std::string& child : names)
            RepairEntry(context, {fd, child.c_str(), ChildPath(entry.path, child)}, child.c_str());
        ::close(fd);
    }
    // The context is shared, so without this the next sibling would start with the depth meant for
    // this folder's children.
    context.depth = saved;
}

}  // namespace

bool RepairPermissions(const std::string& path, int32_t depth, bool elevated, RepairFilter filter) {
    RepairContext context{depth, elevated, true,
                          filter ? std::move(filter) : RepairFilter(&IsIgnoredRepairEntry)};
    std::string root = path;
    // With a slash at the end the system would resolve a link instead of examining it. The size
    // test keeps "/" itself whole.
    if (root.size() > 1 && (root.back() == '/' || root.back() == '\\'))
        root.pop_back();
    // The root is passed with an empty name, so a filter cannot recognize a root file by its name.
    RepairEntry(context, {AT_FDCWD, root.c_str(), root}, "");
    return context.result;
}

// Compares without regard to case, so "A.LOG" is ignored like "a.log"; "lock" files are ignored
// only while streaming is initialized.
bool IsIgnoredRepairEntry(const char* name) {
    const char* extension = Corvalen::File::GetExtension(name);
    return Corvalen::String::Ascii::EqualNoCase(extension, "DS_Store") ||
           (::IsStreamingInitialized() &&
            Corvalen::String::Ascii::EqualNoCase(extension, "lock")) ||
           Corvalen::String::Ascii::EqualNoCase(extension, "log");
}

bool CheckOwnerAccess(const std::string& path, int32_t checks) {
    return OwnerAccessAt({AT_FDCWD, path.c_str(), path}, checks);
}

bool EnsurePermissions(const std::string& path, int32_t checks) {
    return EnsureAt({AT_FDCWD, path.c_str(), path}, checks);
}

bool OpenUpPermissions(const std::string& path) {
    return OpenUpAt({AT_FDCWD, path.c_str(), path});
}

// Writes `result` only when clearing the attribute fails. Missing file information is logged but
// does not change it.
void RepairFileAttributes(const std::string& path, bool& result) {
    Corvalen::File::FileInfo info{};
    if (!Corvalen::File::GetFileInfoByPath(path.c_str(), &info)) {
        OSTV_LOG(Main(), ostv::log::LEVEL_ERROR)
            << "Failed to get the file info of '" << path << "'";
        return;
    }
    if ((info.attributes & Corvalen::File::FILE_ATTR_READ_ONLY) == 0)
        return;
    if (Corvalen::File::SetFileAttributes(path.c_str(), Corvalen::File::FILE_ATTR_NORMAL)) {
        OSTV_LOG(Main(), ostv::log::LEVEL_INFO)
            << "Successfully set the file attributes of '" << path << "'";
    } else {
        OSTV_LOG(Main(), ostv::log::LEVEL_ERROR)
            << "Failed to set the file attributes of '" << path << "'";
        result = false;
    }
}

bool CheckPermissions(const std::string& path, int32_t checks) {
    Status status;
    const Entry entry{AT_FDCWD, path.c_str(), path};
    // Links are refused by name because on Linux a link's own mode is 0777, which would pass a
    // read or execute check.
    return Examine(entry, &status) && !S_ISLNK(status.info.st_mode) && Passes(status, checks);
}

bool ClearImmutableFlags(const std::string& path) {
    Status status;
    const Entry entry{AT_FDCWD, path.c_str(), path};
    if (!Examine(entry, &status))
        return false;
    // A clear flag succeeds without opening the entry.
    return !status.immutable || ClearImmutable(entry, status);
}

bool IsRunningAsRoot() {
    return IsProcessElevated();
}

// Empty when the shared data folder cannot be determined, so the caller has to test for that
// before building a path on it.
std::string GetSharedDataFolderPath() {
    char folder[1024] = {};
    if (!Corvalen::Process::GetSharedUserDataFolder(folder, sizeof folder))
        return {};
    return ChildPath(folder, kMakerFolder);
}

}  // namespace Bootstrapper
