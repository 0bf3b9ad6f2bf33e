/*
 * Builds a pipe's path and decides whether the folder holding it may be used. MakePipePath vets
 * the name, gets the folder from GetPipeFolder, which creates it if needed and then runs
 * IsPrivateFolder on it, and joins the two. CheckPipeFolder runs the same test on a path that came
 * from elsewhere. Outputs are written last, so a failure leaves them as they were.
 */
#include "core/pipe/pipe_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/pipe/named_pipe.h"

namespace Corvalen::NamedPipe {
namespace {

// Root counts as an owner too, so a root-owned folder passes for an ordinary user.
bool OwnedByUs(const struct stat& info) {
    return info.st_uid == geteuid() || info.st_uid == 0;
}

}  // namespace

bool IsPrivateFolder(const char* folder) {
    if (!folder || !*folder) {
        errno = EINVAL;
        return false;
    }
    struct stat info;
    // lstat looks at a link itself, so a link to a good folder fails the directory test below.
    if (lstat(folder, &info) != 0) {
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    if (!OwnedByUs(info) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EACCES;
        return false;
    }
    // "folder/.." is the folder's real parent even when the path above it goes through links.
    std::string parent = std::string(folder) + "/..";
    struct stat parentInfo;
    if (stat(parent.c_str(), &parentInfo) != 0) {
        return false;
    }
    bool othersMayRename = (parentInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // The sticky bit stops other users renaming entries they don't own: a parent of mode 01777
    // passes, 0777 does not.
    if (othersMayRename && (parentInfo.st_mode & S_ISVTX) == 0) {
        errno = EACCES;
        return false;
    }
    return true;
}

bool CheckPipeFolder(const char* path) {
    if (!path || !*path) {
        errno = EINVAL;
        return false;
    }
    const char* slash = std::strrchr(path, '/');
    if (!slash) {
        return IsPrivateFolder(".");
    }
    // For "/p.sock" the text before the slash is empty, which IsPrivateFolder would reject with
    // EINVAL.
    if (slash == path) {
        return IsPrivateFolder("/");
    }
    return IsPrivateFolder(std::string(path, slash - path).c_str());
}

bool GetPipeFolder(std::string* folder) {
    // A base of "/" becomes empty, so appending "/" and the name still gives one leading slash.
    auto withoutTrailingSlashes = [](std::string base) {
        while (!base.empty() && base.back() == '/') {
            base.pop_back();
        }
        return base;
    };
    std::string chosen;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        chosen = withoutTrailingSlashes(runtime) + "/" + kPipeFolderName;
    } else {
        const char* temporary = std::getenv("TMPDIR");
        if (!temporary || temporary[0] != '/') {
            temporary = "/tmp";
        }
        chosen = withoutTrailingSlashes(temporary) + "/" + kPipeFolderName + "-" +
                 std::to_string(static_cast<unsigned long>(geteuid()));
    }
    // EEXIST may mean an earlier call's folder or something else at that name; the check below
    // decides.
    if (mkdir(chosen.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    if (!IsPrivateFolder(chosen.c_str())) {
        return false;
    }
    *folder = chosen;
    return true;
}

bool MakePipePath(const char* name, std::string* path) {
    if (!name || !*name || std::strchr(name, '/') || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0) {
        errno = EINVAL;
        return false;
    }
    std::string folder;
    if (!GetPipeFolder(&folder)) {
        return false;
    }
    std::string joined = folder + "/" + name;
    if (joined.size() > kMaxPathLength) {
        errno = ENAMETOOLONG;
        return false;
    }
    *path = joined;
    return true;
}

}  // namespace Corvalen::NamedPipe
