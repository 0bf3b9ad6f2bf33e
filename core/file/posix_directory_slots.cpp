// The directory and path slots of FileStack_Posix.
#include "core/file/posix_directory_slots.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/error/error.h"
#include "core/file/directory_utils.h"
#include "core/file/file_api.h"
#include "core/file/native_path.h"
#include "core/file/posix_layer.h"
#include "core/format/printf.h"

namespace Corvalen::File::PosixLayer {
namespace {

// While set, Classify treats each entry as DT_UNKNOWN, which exercises the lstat route even where
// the file system reports types. Relaxed access is enough because the flag guards no other data.
std::atomic<bool> g_ignoreEntryTypes{false};

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// Sets the last error without pushing a message; returning false lets callers fail in one
// statement.
bool FailQuietly(int code) {
    Error::SetLastError(code);
    return false;
}

// Last error errno + 100 with the errno kept, and "Posix ProcessDirFast (errno) - path" pushed.
bool FailListing(int err, const char* path) {
    Error::SetSavedOsError(err);
    Error::SetLastError(Error::ERROR_OS_BASE + err);
    char message[String::kPrintfCapacity];
    String::Printf(message, "Posix ProcessDirFast (%d) - %s", err, path);
    Error::Push(Error::ERROR_OS_BASE + err, message, Error::CATEGORY_FILE);
    return false;
}

// Takes directory and name apart because their joined form is what did not fit. ENAMETOOLONG is
// set by hand, as no system call failed.
bool FailEntryTooLong(const char* directory, const char* name) {
    Error::SetSavedOsError(ENAMETOOLONG);
    Error::SetLastError(Error::ERROR_OS_BASE + ENAMETOOLONG);
    char message[String::kPrintfCapacity];
    String::Printf(message, "Posix ProcessDirFast - Path too long - %s/%s", directory, name);
    Error::Push(Error::ERROR_OS_BASE + ENAMETOOLONG, message, Error::CATEGORY_FILE);
    return false;
}

// Closes the directory on every way out of the listing, a refusing callback included. Copying is
// deleted because two owners would close the same handle twice.
class ScopedDirectory {
public:
    explicit ScopedDirectory(DIR* dir) : dir_(dir) {}
    ~ScopedDirectory() {
        if (dir_ != nullptr)
            closedir(dir_);
    }
    ScopedDirectory(const ScopedDirectory&) = delete;
    ScopedDirectory& operator=(const ScopedDirectory&) = delete;
    DIR* get() const { return dir_; }

private:
    DIR* dir_;  // owned
};

// kSkip passes over one entry and the listing goes on; kFailed ends it, with the error already
// recorded by whoever returned it.
enum class Kind { kSkip, kFile, kDirectory, kFailed };

// With noFollow a link is reported as a file, even when it leads to a directory, so a callback
// that descends into directories does not enter the target. Otherwise the target decides the kind,
// and a dangling link, for which realpath gives null, is skipped.
Kind ClassifyLink(const char* fullPath, bool noFollow) {
    if (noFollow)
        return Kind::kFile;
    char* resolved = realpath(fullPath, nullptr);
    if (resolved == nullptr)
        return Kind::kSkip;
    const uint32_t type = GetFileType(resolved);
    std::free(resolved);
    return type == FILE_TYPE_DIRECTORY ? Kind::kDirectory
           : type == FILE_TYPE_FILE    ? Kind::kFile
                                       : Kind::kSkip;
}

// Kept out of the listing loop so its path buffer is not held while the callback runs (a tree
// deletion recurses through the callback).
[[gnu::noinline]] Kind ClassifyByPath(const char* directory, const char* name, unsigned char type,
                                      bool noFollow) {
    char full[NativePath::kBoundedCapacity];
    const int length = String::SNPrintf(full, sizeof full, "%s/%s", directory, name);
    // A cut path would name some other entry, so the listing stops here rather than classify the
    // wrong one.
    if (length < 0 || static_cast<size_t>(length) >= sizeof full) {
        FailEntryTooLong(directory, name);
        return Kind::kFailed;
    }
    if (type == DT_LNK)
        return ClassifyLink(full, noFollow);
    // Unknown type: lstat, so a link is seen as a link and not stat'ed through.
    struct stat st;
    // An entry that vanished after readdir returned it fails here too and ends the listing.
    if (lstat(full, &st) != 0) {
        FailListing(errno, full);
        return Kind::kFailed;
    }
    if (S_ISDIR(st.st_mode))
        return Kind::kDirectory;
    if (S_ISREG(st.st_mode))
        return Kind::kFile;
    if (S_ISLNK(st.st_mode))
        return ClassifyLink(full, noFollow);
    return Kind::kSkip;
}

// The type readdir delivers settles most cases without building a path or asking the file system
// again. Only unknown types, and links that are to be followed, need ClassifyByPath. Sockets,
// pipes and devices are skipped.
Kind Classify(const char* directory, const struct dirent* entry, bool noFollow) {
    const unsigned char type = g_ignoreEntryTypes.load(std::memory_order_relaxed)
                                   ? static_cast<unsigned char>(DT_UNKNOWN)
                                   : entry->d_type;
    switch (type) {
        case DT_DIR:
            return Kind::kDirectory;
        case DT_REG:
            return Kind::kFile;
        case DT_LNK:
            if (noFollow)
                return Kind::kFile;
            return ClassifyByPath(directory, entry->d_name, type, noFollow);
        case DT_UNKNOWN:
            return ClassifyByPath(directory, entry->d_name, type, noFollow);
        default:
            return Kind::kSkip;
    }
}

// The lexical pass over an absolute path: removes "./", a component followed by "../", and the
// second "/" of an empty component, never stepping back past the cursor.
void RemoveDotComponents(char* b) {
    size_t length = std::strlen(b);
    if (length == 0)
        return;
    // Index of the last "/" that was kept; `mark` is the next one after it. After a removal the
    // cursor stays, so the text that moved up is examined again.
    size_t cursor = 0;
    for (;;) {
        const char* found = std::strchr(b + cursor + 1, '/');
        if (found == nullptr)
            break;
        const size_t mark = static_cast<size_t>(found - b);
        // The comparisons stop at the first mismatch, so a terminator right after the slash is
        // never read past.
        if (b[mark + 1] == '.' && b[mark + 2] == '/') {
            std::memmove(b + mark + 1, b + mark + 3, length - (mark + 3) + 1);
            length -= 2;
        } else if (b[mark + 1] == '.' && b[mark + 2] == '.' && b[mark + 3] == '/') {
            // For "/a/../b" the cursor is 0 and the mark 2: 6 - 1 = 5 characters go, and the tail
            // from index 6 moves to index 1, giving "/b". The + 1 in the move carries the
            // terminator along.
            const size_t removed = (mark + 4) - (cursor + 1);
            std::memmove(b + cursor + 1, b + mark + 4, length - (mark + 4) + 1);
            length -= removed;
        } else if (mark == cursor + 1 && cursor != 0) {
            // In "/a//b" the cursor is 2 and the mark 3; moving 5 - 3 = 2 bytes, "b" and the
            // terminator, gives "/a/b".
            std::memmove(b + mark, b + mark + 1, length - mark);
            length -= 1;
        } else {
            cursor = mark;
        }
    }
    // A final "." has no "/" behind it, so the loop cannot see it. "/a/." becomes "/a/", keeping
    // the separator.
    if (length > 2 && b[length - 2] == '/' && b[length - 1] == '.')
        b[length - 1] = '\0';
}

// Appends `text` (of `count` characters) to `buffer` holding `*length` characters, keeping at
// most capacity - 1.
void AppendBounded(char* buffer, size_t* length, size_t capacity, const char* text, size_t count) {
    // Needs *length <= capacity - 1 on entry, as the unsigned subtraction would wrap otherwise.
    // Text that does not fit is cut without a report.
    const size_t room = capacity - 1 - *length;
    const size_t n = count < room ? count : room;
    std::memcpy(buffer + *length, text, n);
    *length += n;
    buffer[*length] = '\0';
}

// Rebuilds `b` segment by segment through realpath into `r` (both `capacity` bytes).
void ResolveLinks(char* b, char* r, size_t capacity) {
    // Going piece by piece lets a path whose end does not exist yet still have its existing part
    // resolved. With "/link" leading to "/data", "/link/new.txt" becomes "/data/" after the second
    // piece, and a missing "new.txt" is then kept as plain text.
    size_t resolvedLength = 0;
    r[0] = '\0';
    const size_t length = std::strlen(b);
    size_t position = 0;
    while (position < length) {
        const char* slash = std::strchr(b + position, '/');
        const size_t end = slash != nullptr ? static_cast<size_t>(slash - b) + 1 : length;
        const bool endsInSlash = slash != nullptr;
        AppendBounded(r, &resolvedLength, capacity, b + position, end - position);
        // With a null second argument realpath allocates the result, which is freed below. On
        // failure `r` keeps the text just appended.
        char* resolved = realpath(r, nullptr);
        if (resolved != nullptr) {
            resolvedLength = 0;
            AppendBounded(r, &resolvedLength, capacity, resolved, std::strlen(resolved));
            // "/" resolves to "/": no second separator after it.
            if (endsInSlash && (resolvedLength == 0 || r[resolvedLength - 1] != '/'))
                AppendBounded(r, &resolvedLength, capacity, "/", 1);
            std::free(resolved);
        }
        position = end;
    }
    std::memcpy(b, r, resolvedLength + 1);
}

// A zeroed work buffer of `size` bytes, on the stack up to 1024.
class WorkBuffer {
public:
    // A failed calloc leaves get() returning null, so users must test it before writing.
    explicit WorkBuffer(size_t size) {
        if (size > sizeof local_) {
            heap_ = static_cast<char*>(std::calloc(1, size));
            data_ = heap_;
        }
    }
    ~WorkBuffer() { std::free(heap_); }
    // A copy would point into the other object's local array, or free the same heap block twice.
    WorkBuffer(const WorkBuffer&) = delete;
    WorkBuffer& operator=(const WorkBuffer&) = delete;
    char* get() { return data_; }

private:
    char local_[NativePath::kBoundedCapacity] = {};
    char* heap_ = nullptr;  // owned (calloc)
    char* data_ = local_;
};

}  // namespace

void SetIgnoreEntryTypesForTesting(bool on) {
    g_ignoreEntryTypes.store(on, std::memory_order_relaxed);
}

bool SetWorkingDirectory(LayerRef*, FileRequest* request) {
    if (request->path == nullptr)
        return FailQuietly(Error::ERROR_INVALID);
    NativePath path;
    if (!path.CopyBounded(request->path, "SetWorkingDirectory"))
        return false;
    // The working directory belongs to the whole process, so this changes what relative paths mean
    // for all threads.
    return chdir(path.c_str()) == 0;
}

bool GetWorkingDirectory(LayerRef*, FileRequest* request) {
    if (request->outBuffer == nullptr || request->outSize <= 0)
        return FailQuietly(Error::ERROR_INVALID);
    request->outBuffer[0] = '\0';
    if (getcwd(request->outBuffer, static_cast<size_t>(request->outSize)) != nullptr)
        return true;
    // After a failed getcwd the contents of the buffer are unspecified, so it is emptied once
    // more.
    request->outBuffer[0] = '\0';
    return false;
}

// Reports files and directories one at a time in the order readdir gives them, which is not
// sorted. Entries reported before a failure stay reported, so a false result does not mean that
// the callback never ran.
bool ProcessDirFast(LayerRef*, FileRequest* request) {
    if (request->path == nullptr || request->callback == nullptr)
        return FailQuietly(Error::ERROR_INVALID);
    NativePath directory;
    if (!directory.CopyBounded(request->path, "ProcessDirFast"))
        return false;
    ScopedDirectory dir(opendir(directory.c_str()));
    if (dir.get() == nullptr)
        return FailListing(errno, directory.c_str());
    const bool noFollow = request->mode != 0;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on each pass because classification or the callback may have left a value
        // behind.
        errno = 0;
        const struct dirent* entry = readdir(dir.get());
        if (entry == nullptr) {
            // A read error is not the end of the listing.
            if (errno != 0)
                return FailListing(errno, directory.c_str());
            return true;
        }
        const char* name = entry->d_name;
        // Skips exactly "." and ".."; names such as ".hidden" or "..a" go through. A callback that
        // descends into directories would otherwise loop or climb out of the tree.
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        const Kind kind = Classify(directory.c_str(), entry, noFollow);
        if (kind == Kind::kFailed)
            return false;
        if (kind == Kind::kSkip)
            continue;
        // The report is a local and the next readdir may overwrite the entry, so a callback that
        // wants to keep the name has to copy it.
        DirEntry report{directory.c_str(), name, request->userData,
                        static_cast<uint8_t>(kind == Kind::kDirectory ? 1 : 0)};
        if (!request->callback(&report))
            return false;
    }
}

bool GetRootLength(LayerRef*, FileRequest* request) {
    const char* path = request->path;
    if (path == nullptr)
        return FailQuietly(Error::ERROR_INVALID);
    if (!IsSeparator(path[0])) {
        // A relative path is a success with root length 0, not an error.
        request->offset = 0;
        return true;
    }
    request->offset = 1;
    // Seven matching characters prove that indexes 1 to 7 hold text, so reading path[8] stays
    // within the string. For "/Volumes/Disk/x" the scan runs from 9 to the "/" at 13, and the root
    // length is 14, that separator included.
    if (strncasecmp(path + 1, "Volumes", 7) == 0 && IsSeparator(path[8])) {
        size_t scan = 9;
        while (path[scan] != '\0' && !IsSeparator(path[scan]))
            ++scan;
        request->offset = static_cast<int64_t>(scan) + 1;
    }
    return true;
}

bool IsAbsolutePath(LayerRef*, FileRequest* request) {
    return request->path != nullptr && IsSeparator(request->path[0]);
}

bool GetAbsolutePath(LayerRef*, FileRequest* request) {
    const char* path = request->path;
    char* out = request->outBuffer;
    const int32_t size = request->outSize;
    if (path == nullptr || out == nullptr || size < 1)
        return FailQuietly(Error::ERROR_INVALID);
    // Emptied before `path` is read, so the two must not overlap. The result is built in a work
    // buffer, which leaves `out` empty on each failure below.
    out[0] = '\0';
    const size_t capacity = static_cast<size_t>(size);
    WorkBuffer work(capacity);
    char* a = work.get();
    if (a == nullptr)
        return FailQuietly(Error::ERROR_INVALID);

    size_t length = 0;
    if (!File::IsAbsolutePath(path)) {
        // Without the working directory a relative path has no absolute form; "/" + path would
        // name some other file.
        if (!File::GetWorkingDirectory(a, size))
            return false;
        length = std::strlen(a);
        if (capacity > 1) {
            if (length > 0 && a[length - 1] == '\\') {
                a[length - 1] = '/';
            } else if (length == 0 || a[length - 1] != '/') {
                // The highest index that still leaves room for both the "/" and the terminator.
                const size_t at = length < capacity - 2 ? length : capacity - 2;
                a[at] = '/';
                a[at + 1] = '\0';
                length = at + 1;
            }
        }
    }
    AppendBounded(a, &length, capacity, path, std::strlen(path));
    // Has to come before RemoveDotComponents, which recognises only "/": the ".." in "a\..\b"
    // would otherwise survive.
    for (size_t i = 0; i < length; ++i) {
        if (a[i] == '\\')
            a[i] = '/';
    }
    RemoveDotComponents(a);
    // Links are resolved after the dot pass, so "/link/../x" has already become "/x" and the
    // parent of the link's target plays no part.
    if (request->resolveLinks) {
        WorkBuffer resolved(capacity);
        if (resolved.get() == nullptr)
            return FailQuietly(Error::ERROR_INVALID);
        ResolveLinks(a, resolved.get(), capacity);
    }
    std::memcpy(out, a, std::strlen(a) + 1);
    return out[0] != '\0';
}

bool CreateDirectory(LayerRef*, FileRequest* request) {
    if (request->path == nullptr)
        return FailQuietly(Error::ERROR_INVALID);
    // The creation mask is process-wide, so it is never cleared here: other threads creating
    // files at the same moment would get world-writable modes. A request to clear it gets the
    // default folder mode; a folder shared between users asks for its mode explicitly.
    NativePath path;
    if (!path.CopyBounded(request->path, "CreateDirectory"))
        return false;
    const uint32_t permissions = request->mode;
    if (!request->recursive)
        return MakeDirectory(path.c_str(), permissions);
    char* text = path.data();
    if (text[0] == '\0')
        return true;
    // For "/a/b" MakeDirectory gets "/", then "/a/", then "/a/b". The path is cut in place by a
    // terminator behind each "/", which spares a copy per level.
    for (size_t i = 0;; ++i) {
        const bool atEnd = text[i] == '\0';
        if (!atEnd && text[i] != '/')
            continue;
        // The prefix up to and including this "/", or the whole path at the end.
        const char saved = atEnd ? '\0' : text[i + 1];
        if (!atEnd)
            text[i + 1] = '\0';
        const bool made = MakeDirectory(text, permissions);
        // Put back before the result is looked at, since the next pass reads on from this
        // character.
        if (!atEnd)
            text[i + 1] = saved;
        // The recursive form replaces the last error with ERROR_INVALID; the single form above
        // hands on MakeDirectory's result unchanged. Levels already made are left in place.
        if (!made)
            return FailQuietly(Error::ERROR_INVALID);
        // When the path ends in "/", the prefix just made was the whole path, so no further pass
        // is needed.
        if (atEnd || text[i + 1] == '\0')
            return true;
    }
}

bool RemoveDirectory(LayerRef*, FileRequest* request) {
    if (request->path == nullptr)
        return FailQuietly(Error::ERROR_INVALID);
    NativePath path;
    if (!path.CopyBounded(request->path, "RemoveDirectory"))
        return false;
    // rmdir removes only an empty directory, so the contents have to be deleted first; it also
    // fails on a link to a directory.
    return rmdir(path.c_str()) == 0;
}

}  // namespace Corvalen::File::PosixLayer
