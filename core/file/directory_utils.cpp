/*
 * Tests, lists, empties and creates directories. The listing work rests on ProcessDirFast, which
 * hands entries to a callback and carries the caller's state in userData; a callback answering
 * false ends the listing and makes it answer false. Tree deletion is a recursion through that
 * callback: DeleteDirectoryContents starts a listing, DeleteTreeEntry starts another for each
 * subdirectory, and one DeleteTreeState gathers failures from all levels. MakeDirectory calls the
 * system itself, while CreateDirectoryWithMode sends a request down the layer stack.
 */
#include "core/file/directory_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/file/file_utils.h"
#include "core/file/native_path.h"
#include "core/format/printf.h"

namespace Corvalen::File {
namespace {

constexpr mode_t kDefaultDirectoryMode = 0755;

// Stops at the first reported entry, so in IsDirectoryEmpty a true answer means that the listing
// worked and reported nothing.
bool AnswerFalse(DirEntry*) {
    return false;
}

// The state of one EnumerateDirectoryRecursive.
struct Enumeration {
    const char* path;  // as the caller gave it
    void* userData;
    DirCallback callback;
    // Own copies of the names, because they are read after the listing has ended.
    std::vector<std::string> directories;  // in listing order
};

bool CollectEntry(DirEntry* entry) {
    auto* state = static_cast<Enumeration*>(entry->userData);
    if (entry->isDirectory) {
        state->directories.emplace_back(entry->name);
        return true;
    }
    // Built anew because the incoming entry's userData is the Enumeration, while the caller's
    // callback expects its own pointer.
    DirEntry forCaller{state->path, entry->name, state->userData, 0};
    return state->callback(&forCaller);
}

// The name is passed apart from the directory since the joined path is what did not fit. On Linux
// ENAMETOOLONG is 36, so the last error becomes 136.
void FailTooLong(const char* operation, const char* directory, const char* name) {
    Error::SetSavedOsError(ENAMETOOLONG);
    Error::SetLastError(Error::ERROR_OS_BASE + ENAMETOOLONG);
    char message[String::kPrintfCapacity];
    String::Printf(message, "%s - Path too long - %s%s", operation, directory, name);
    Error::Push(Error::ERROR_OS_BASE + ENAMETOOLONG, message, Error::CATEGORY_FILE);
}

}  // namespace

bool IsDirectoryEmpty(const char* path) {
    return ProcessDirFast(path, nullptr, &AnswerFalse, 1);
}

bool EnumerateDirectoryRecursive(const char* path, void* userData, DirCallback callback,
                                 uint32_t noFollow) {
    if (callback == nullptr) {
        Error::SetLastError(Error::ERROR_INVALID);
        return false;
    }
    Enumeration state{path, userData, callback, {}};
    // Also false when the callback refused a file; the directories gathered so far are then never
    // reported.
    if (!ProcessDirFast(path, &state, &CollectEntry, noFollow))
        return false;
    for (const std::string& name : state.directories) {
        DirEntry entry{path, name.c_str(), userData, 1};
        if (!callback(&entry))
            return false;
    }
    return true;
}

bool DeleteTreeEntry(DirEntry* entry) {
    auto* state = static_cast<DeleteTreeState*>(entry->userData);
    char path[NativePath::kBoundedCapacity];
    // Entry names are appended directly, so a directory must end in a slash before it is listed:
    // "t/" and "d" give "t/d/", and its entry "b" gives "t/d/b".
    const int length = String::SNPrintf(path, sizeof path, entry->isDirectory ? "%s%s/" : "%s%s",
                                        entry->directory, entry->name);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
        // Acting on the cut text would delete some other entry.
        FailTooLong("Posix DeleteTreeEntry", entry->directory, entry->name);
        state->ok = 0;
        return true;
    }
    bool removed;
    if (entry->isDirectory) {
        // The answer is not needed: failed removals below are already noted in the shared state,
        // and a directory that still holds something fails in RemoveDirectory.
        ProcessDirFast(path, state, &DeleteTreeEntry, 1);
        removed = RemoveDirectory(path);
    } else {
        if (state->resetAttributes)
            SetFileAttributes(path, FILE_ATTR_NORMAL);
        removed = Delete(path);
    }
    if (!removed)
        state->ok = 0;
    return true;
}

bool DeleteDirectoryContents(const char* path, bool resetAttributes) {
    if (GetFileType(path) != FILE_TYPE_DIRECTORY)
        return false;
    NativePath copy;
    if (!copy.CopyBounded(path, "DeleteDirectoryContents"))
        return false;
    const size_t length = copy.length();
    if (length == 0 || copy.c_str()[length - 1] != '/') {
        // Room for the separator: a full buffer would have its last character overwritten.
        if (length + 1 >= NativePath::kBoundedCapacity) {
            FailTooLong("Posix DeleteDirectoryContents", copy.c_str(), "");
            return false;
        }
        copy.data()[length] = '/';
        copy.data()[length + 1] = '\0';
    }
    DeleteTreeState state{1, static_cast<uint8_t>(resetAttributes ? 1 : 0)};
    // Kept in its own statement so that state.ok is read after the whole tree has been walked.
    const bool listed = ProcessDirFast(copy.c_str(), &state, &DeleteTreeEntry, 1);
    return state.ok != 0 && listed;
}

bool DeleteDirectoryTree(const char* path, bool resetAttributes) {
    if (!DeleteDirectoryContents(path, resetAttributes))
        return false;
    return RemoveDirectory(path);
}

bool MakeDirectory(const char* path, uint32_t permissions) {
    if (path == nullptr)
        return false;
    struct stat st;
    // stat follows links, so a link to a directory answers true. The mode of an existing directory
    // is left as it is.
    if (stat(path, &st) == 0)
        return S_ISDIR(st.st_mode);
    const mode_t mode =
        permissions != 0 ? static_cast<mode_t>(permissions & 07777) : kDefaultDirectoryMode;
    // The system's reason is kept (not the last error, which the callers set) so that a full
    // volume can be told from other failures (IsOutOfSpace).
    if (mkdir(path, mode) != 0) {
        Error::SaveOsError();
        return false;
    }
    if (permissions != 0) {
        // The mask may have cut bits the caller asked for. Through a descriptor opened without
        // following links, so a link put in its place is never changed.
        const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const bool applied = fd >= 0 && fchmod(fd, mode) == 0;
        // Saved before close, which may change errno.
        if (!applied)
            Error::SaveOsError();
        if (fd >= 0)
            close(fd);
        if (!applied)
            return false;
    }
    if (GetEffectiveUser() == 0)
        ChownToLoginUser(path);
    return true;
}

bool CreateDirectoryWithMode(const char* path, bool recursive, uint32_t permissions) {
    // Dispatch gets a local copy of the stack reference, not the global one.
    LayerRef stack(*GetGlobalStack());
    FileRequest request{};
    request.op = FILE_OP_CREATE_DIRECTORY;
    // Points into the request itself, so the request must stay in place until Dispatch returns.
    request.info = &request.infoBuffer;
    request.path = path;
    request.recursive = recursive ? 1 : 0;
    request.mode = permissions;
    return Dispatch(&stack, &request);
}

}  // namespace Corvalen::File
