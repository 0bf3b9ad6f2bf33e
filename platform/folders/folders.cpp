/*
 * Works out folder paths from environment variables, the home folder and fixed fallbacks, and
 * makes the folders on request. FindFolder drives it: an override variable comes first, then
 * DefaultPath, then MakeFolders when asked, and last CheckPrivateFolder for kTemporaryItems.
 * DefaultPath calls back into FindFolder for the temporary folder, so an override of that one also
 * moves the default of kTemporaryItems. Nothing is cached, and the caller's string is written only
 * on success.
 */
#include "platform/folders/folders.h"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace Platform::Folders {
namespace {

// Takes null, so a getenv result can be passed straight in.
bool IsAbsolute(const char* path) {
    return path != nullptr && path[0] == '/';
}

std::string Trimmed(std::string path) {
    // Turns "/tmp//" into "/tmp"; the size test keeps the root "/" from becoming empty.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

bool GetHome(std::string* out) {
    const char* home = std::getenv("HOME");
    if (IsAbsolute(home)) {
        *out = Trimmed(home);
        return true;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry; only the null in found shows that.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || !IsAbsolute(found->pw_dir)) {
        return false;
    }
    *out = Trimmed(found->pw_dir);
    return true;
}

// An XDG variable (null: none) when it holds an absolute path, else home + fallback.
bool XdgOrHome(const char* variable, const char* fallback, std::string* out) {
    const char* value = variable != nullptr ? std::getenv(variable) : nullptr;
    if (IsAbsolute(value)) {
        *out = Trimmed(value);
        return true;
    }
    std::string home;
    // A home of "/" is joined as an empty string, which gives "/Documents" and not "//Documents".
    if (!GetHome(&home)) {
        return false;
    }
    *out = (home == "/" ? std::string() : home) + fallback;
    return true;
}

bool DefaultPath(Folder folder, std::string* out) {
    switch (folder) {
        case Folder::kTemporaryItems: {
            const char* runtime = std::getenv("XDG_RUNTIME_DIR");
            if (IsAbsolute(runtime)) {
                *out = Trimmed(runtime) + "/TemporaryItems";
                return true;
            }
            std::string temporary;
            // The recursion ends here, as the default of kUserTemporary does not call FindFolder.
            // The user id added to the name keeps users apart in a shared folder.
            if (!FindFolder(Folder::kUserTemporary, false, &temporary)) {
                return false;
            }
            *out = (temporary == "/" ? std::string() : temporary) + "/TemporaryItems-" +
                   std::to_string(geteuid());
            return true;
        }
        case Folder::kUserTemporary: {
            const char* tmpdir = std::getenv("TMPDIR");
            *out = IsAbsolute(tmpdir) ? Trimmed(tmpdir) : std::string("/tmp");
            return true;
        }
        case Folder::kSharedUserData:
        case Folder::kUserLibrary:
            return XdgOrHome("XDG_DATA_HOME", "/.local/share", out);
        case Folder::kPreferences:
            return XdgOrHome("XDG_CONFIG_HOME", "/.config", out);
        case Folder::kDocuments:
            return XdgOrHome(nullptr, "/Documents", out);
        case Folder::kDesktop:
            return XdgOrHome(nullptr, "/Desktop", out);
        case Folder::kApplications:
            return XdgOrHome(nullptr, "/Applications", out);
    }
    return false;
}

// mkdir -p; true when the path is a folder at the end.
bool MakeFolders(const std::string& path, mode_t mode) {
    struct stat info;
    // A folder that is already there is accepted with the mode it has.
    if (stat(path.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode);
    }
    // The search starts at 1 to pass the leading slash. For "/a/b" it makes "/a" with 0755, then
    // "/a/b" with the given mode.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = slash == std::string::npos ? path : path.substr(0, slash);
        // EEXIST is fine for parents and for a folder another process made meanwhile; if a plain
        // file holds the name, the stat at the end refuses it.
        if (mkdir(part.c_str(), slash == std::string::npos ? mode : 0755) != 0 && errno != EEXIST) {
            return false;
        }
        if (slash == std::string::npos) {
            break;
        }
    }
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folder must be a real folder of the effective user, reachable by nobody else.
bool CheckPrivateFolder(const std::string& path) {
    struct stat info;
    // lstat looks at a symbolic link itself, so the S_ISDIR test below turns it down even when it
    // leads to a folder.
    if (lstat(path.c_str(), &info) != 0) {
        return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        return false;
    }
    // For 0755 the mask leaves 055, so the mode is set to 0700; a folder already at 0700 is not
    // touched.
    if ((info.st_mode & 077) != 0 && chmod(path.c_str(), info.st_mode & 0700) != 0) {
        return false;
    }
    return true;
}

}  // namespace

const char* GetOverrideVariable(Folder folder) {
    switch (folder) {
        case Folder::kTemporaryItems:
            return "OSTV_TEMP_ITEMS_DIR";
        case Folder::kUserTemporary:
            return "OSTV_TMP_DIR";
        case Folder::kSharedUserData:
            return "OSTV_SHARED_DATA_DIR";
        case Folder::kUserLibrary:
            return "OSTV_LIBRARY_DIR";
        case Folder::kPreferences:
            return "OSTV_PREFERENCES_DIR";
        case Folder::kDocuments:
            return "OSTV_DOCUMENTS_DIR";
        case Folder::kDesktop:
            return "OSTV_DESKTOP_DIR";
        case Folder::kApplications:
            return "OSTV_APPLICATIONS_DIR";
    }
    return "";
}

bool FindFolder(Folder folder, bool create, std::string* out) {
    if (out == nullptr) {
        return false;
    }
    std::string path;
    const char* override = std::getenv(GetOverrideVariable(folder));
    // An empty variable counts as not set.
    if (override != nullptr && override[0] != '\0') {
        if (!IsAbsolute(override)) {
            return false;
        }
        path = Trimmed(override);
    } else if (!DefaultPath(folder, &path)) {
        return false;
    }
    const bool isPrivate = folder == Folder::kTemporaryItems;
    if (create && !MakeFolders(path, isPrivate ? 0700 : 0755)) {
        return false;
    }
    // A missing folder passes when `create` is false, as there is nothing to check yet. An
    // existing one is checked, and its mode tightened, in both cases.
    if (isPrivate && (create || access(path.c_str(), F_OK) == 0) && !CheckPrivateFolder(path)) {
        return false;
    }
    *out = path;
    return true;
}

}  // namespace Platform::Folders
