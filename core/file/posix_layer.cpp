/*
 * Carries out file operations with POSIX system calls, one function for each slot that
 * MakePosixTable fills in a constant table. A slot function takes its inputs from a FileRequest,
 * writes counts, offsets or file information back into it and answers true or false. PosixOpen
 * puts the descriptor and a cached stat result into a StreamRecord, which the other slots use
 * until PosixClose frees it. Writing and resizing clear infoValid, and PosixGetFileInfo then asks
 * the system again. Copying, moving and resizing are built from the file API's own calls, such as
 * Open, ReadAt, Seek and Delete.
 */
#include "core/file/posix_layer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/file/native_path.h"
#include "core/file/stream_leak_tracker.h"
#include "core/file/streaming_hooks.h"
#include "core/format/printf.h"

namespace Corvalen::File {
namespace {

// The process's creation mask still applies: under 077 a new file gets 0600.
constexpr mode_t kFileCreateMode = 0644;
// Limits both the memory a copy takes and the count of a single read or write, which has to fit an
// int32_t.
constexpr int32_t kCopyChunk = 10485760;  // 10 MiB
// Subtracted when Unix time becomes a Timestamp and added on the way back, so both conversions
// must use this one value.
constexpr int64_t kUnixEpochOffsetNs = Time::kUnixEpochOffsetSeconds * Time::kNanosecondsPerSecond;

// Shared by the whole process and atomic, because one thread may change it while another opens a
// file.
std::atomic<bool> g_lockOnOpen{false};

// Sets the last error and pushes the formatted message (category file) with the same code;
// answers false. `saveOsError` copies errno into the thread's error state first.
bool Fail(int code, bool saveOsError, const char* format, ...) {
    // Comes first because the formatting and pushing below may change errno. For the same reason
    // callers report a failure before they close the descriptor.
    if (saveOsError)
        Error::SaveOsError();
    Error::SetLastError(code);
    char message[String::kPrintfCapacity];
    va_list args;
    va_start(args, format);
    String::VSNPrintf(message, String::kPrintfCapacity, format, args);
    va_end(args);
    Error::Push(code, message, Error::CATEGORY_FILE);
    return false;
}

// For failures that push no message and do not save errno. Like Fail it answers false, so a caller
// can return its result directly.
bool FailQuietly(int code) {
    Error::SetLastError(code);
    return false;
}

// A record handed in by the caller of an open keeps its own path, which may be null, and null must
// not reach a %s.
const char* PathOf(const StreamRecord* stream) {
    return stream->path != nullptr ? stream->path : "";
}

// Leaves the name, the type and infoValid to the caller. st_mtime has whole seconds, so any
// fraction of the file's time is lost here.
void FillFromStat(StreamRecord* stream, const struct stat& st) {
    // A streaming record whose extension says that its layer keeps the sizes itself.
    if (!StreamingLayerOwnsSizes(stream)) {
        stream->info.size = st.st_size;
        stream->info.size2 = st.st_size;
    }
    stream->info.time = TimestampFromUnixSeconds(st.st_mtime);
    stream->info.modifiedTime = stream->info.time;
}

// The share bits count as access: READ with SHARE_WRITE opens for both. A mode without access bits
// would come out as read-only, so PosixOpen refuses it beforehand. MUST_EXIST rules out creating a
// file unless CREATE_ALWAYS is set as well. O_CLOEXEC keeps the descriptor out of programs the
// process starts.
int OpenFlags(uint32_t mode, bool* mayCreate) {
    const bool write = (mode & (FILE_MODE_WRITE | FILE_MODE_SHARE_WRITE)) != 0;
    const bool read = (mode & (FILE_MODE_READ | FILE_MODE_SHARE_READ)) != 0;
    int flags = O_CLOEXEC | (write && read ? O_RDWR : write ? O_WRONLY : O_RDONLY);
    if (mode & (FILE_MODE_TRUNCATE | FILE_MODE_CREATE_ALWAYS))
        flags |= O_TRUNC;
    *mayCreate = (mode & FILE_MODE_MUST_EXIST) == 0 || (mode & FILE_MODE_CREATE_ALWAYS) != 0;
    return flags;
}

// Answers the descriptor, or -1 with errno set, which the caller reads at once.
int OpenDescriptor(const char* path, uint32_t mode) {
    bool mayCreate = false;
    int flags = OpenFlags(mode, &mayCreate);
    // Opening a named pipe waits for its other end, and a terminal could become the process's
    // own: neither happens to an open that only wants a regular file.
    if (mode & FILE_MODE_REGULAR_ONLY)
        flags |= O_NONBLOCK | O_NOCTTY;
    if (!mayCreate)
        return open(path, flags);
    // O_NOFOLLOW makes an open that may create fail when the last part of the path is a link.
    // Links in the folders before it are still followed.
    const int createFlags =
        flags | O_CREAT | O_NOFOLLOW | ((mode & FILE_MODE_EXCLUSIVE) ? O_EXCL : 0);
    const bool readOnly = (flags & O_ACCMODE) == O_RDONLY;
    if (readOnly && (flags & O_TRUNC) == 0 && (mode & FILE_MODE_EXCLUSIVE) == 0) {
        // Reading an existing file changes nothing, so links are followed for it; only a
        // missing file is created, and never through a (dangling) link.
        const int fd = open(path, flags);
        // Only a missing file goes on to be created. Any other error, such as a refused
        // permission, is the final answer. A dangling link also gives ENOENT here, and O_NOFOLLOW
        // then refuses it below.
        if (fd >= 0 || errno != ENOENT)
            return fd;
    }
    return open(path, createFlags, kFileCreateMode);
}

bool PosixOpen(LayerRef*, FileRequest* request) {
    NativePath path;
    if (request->path == nullptr)
        return FailQuietly(Error::ERROR_INVALID);
    if (!path.CopyWhole(request->path))
        return false;
    const uint32_t mode = request->mode;
    // Checked before anything is opened, so a request that asks for no access cannot create or
    // truncate a file.
    if ((mode &
         (FILE_MODE_READ | FILE_MODE_WRITE | FILE_MODE_SHARE_READ | FILE_MODE_SHARE_WRITE)) == 0) {
        return Fail(Error::ERROR_INVALID, false, "Posix Open - Bad file mode - %s", path.c_str());
    }
    const int fd = OpenDescriptor(path.c_str(), mode);
    if (fd < 0) {
        const int err = errno;
        return Fail(Error::ERROR_OPEN_FAILED, true, "Posix Open (%d) - %s", err, path.c_str());
    }
    // Only a writer that does not share reading takes the lock. LOCK_NB makes a lock held
    // elsewhere fail the open at once instead of waiting. The lock goes when the descriptor is
    // closed.
    if ((mode & (FILE_MODE_WRITE | FILE_MODE_SHARE_READ)) == FILE_MODE_WRITE &&
        g_lockOnOpen.load(std::memory_order_relaxed) && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        Fail(Error::ERROR_OPEN_FAILED, true, "Posix Open");
        close(fd);
        return false;
    }
    // Moves to the end once. O_APPEND is not used, so a later seek moves where the next write
    // goes.
    if (mode & FILE_MODE_APPEND)
        lseek(fd, 0, SEEK_END);
    struct stat st;
    // A folder can be opened for reading like a file, so it has to be turned away here.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int err = errno;
        Fail(Error::ERROR_NOT_FOUND, true, "Posix Read (%d) - File not found - %s", err,
             path.c_str());
        close(fd);
        return false;
    }
    if (mode & FILE_MODE_REGULAR_ONLY) {
        // The type of what was opened, not of what the path named a moment before.
        if (!S_ISREG(st.st_mode)) {
            Fail(Error::ERROR_OPEN_FAILED, false, "Posix Open - Not a regular file - %s",
                 path.c_str());
            close(fd);
            return false;
        }
        // O_NONBLOCK was needed only to keep the open from waiting, so it is taken off before the
        // stream is used.
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0)
            fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    // A hint that acts once on the pages cached now. Its result is ignored because the open is
    // good without it.
    if (mode & FILE_MODE_NO_CACHE)
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    // Removes the name at once. The file itself lives on for this descriptor, and its space is
    // released when the last descriptor is closed.
    if (mode & FILE_MODE_DELETE_ON_CLOSE)
        unlink(path.c_str());

    StreamRecord* stream = request->stream;
    if (stream == nullptr) {
        // One block holds the record and, right behind it, the path with its terminator, so a
        // single free releases both. calloc also sets the fields not filled in below to zero.
        stream =
            static_cast<StreamRecord*>(std::calloc(1, sizeof(StreamRecord) + path.length() + 1));
        if (stream == nullptr) {
            close(fd);
            return FailQuietly(Error::ERROR_INVALID);
        }
        stream->path = reinterpret_cast<char*>(stream + 1);
        std::memcpy(stream->path, path.c_str(), path.length() + 1);
        stream->mode = mode;
    }
    stream->fd = fd;
    // Points at the record's own path instead of a copy, so the name is valid only as long as the
    // record.
    stream->info.name = stream->path;
    FillFromStat(stream, st);
    stream->info.type = FILE_TYPE_FILE;
    stream->infoValid = 1;
    // Paired with UntrackOpenStream in PosixClose, and reached only when the open can no longer
    // fail.
    TrackOpenStream(stream);
    request->stream = stream;
    return true;
}

// Closing a null stream succeeds. The record is always freed, even one that was passed in to the
// open, so such a record must come from malloc or calloc too.
bool PosixClose(LayerRef*, FileRequest* request) {
    StreamRecord* stream = request->stream;
    if (stream == nullptr)
        return true;
    UntrackOpenStream(stream);
    if (stream->fd >= 0)
        close(stream->fd);
    std::free(stream);
    return true;
}

// Reads until `count` bytes have arrived or the file ends. Reaching the end answers true with a
// smaller count and ERROR_END_OF_FILE as the last error: asking for 100 bytes with 60 left reads
// 60, then 0, and reports 60. Callers that need all the bytes must compare the count.
bool ReadLoop(FileRequest* request, bool positional) {
    StreamRecord* stream = request->stream;
    const int32_t total = request->count;
    // Stands before the null check, so reading nothing succeeds even without a stream.
    if (total == 0)
        return true;
    if (stream == nullptr || total < 0) {
        request->count = 0;
        return FailQuietly(Error::ERROR_INVALID);
    }
    char* buffer = static_cast<char*>(request->buffer);
    int64_t offset = request->offset;
    int32_t done = 0;
    while (done < total) {
        const size_t left = static_cast<size_t>(total - done);
        // pread takes its place from `offset` and leaves the file position alone, while read uses
        // the position and moves it.
        const ssize_t n = positional ? pread(stream->fd, buffer + done, left, offset)
                                     : read(stream->fd, buffer + done, left);
        if (n < 0) {
            // A signal came before anything was read, so the same read is tried again.
            if (errno == EINTR)
                continue;
            const int err = errno;
            // The bytes read before the error are in the buffer, and the count tells the caller
            // how many.
            request->count = done;
            return Fail(Error::ERROR_OS_BASE + err, true, "Posix Read (%d) - %s", err,
                        PathOf(stream));
        }
        if (n == 0) {
            const int err = errno;
            Fail(Error::ERROR_END_OF_FILE, true, "Posix Read (%d) - End of File - %s", err,
                 PathOf(stream));
            request->count = done;
            return true;
        }
        done += static_cast<int32_t>(n);
        offset += n;
    }
    request->count = total;
    return true;
}

// Writes until all bytes are out or a call fails. Unlike a read that meets the end of the file, a
// partial write answers false, with `count` holding the bytes that were written.
bool WriteLoop(FileRequest* request, bool positional) {
    StreamRecord* stream = request->stream;
    const int32_t total = request->count;
    if (total == 0)
        return true;
    if (stream == nullptr || total < 0)
        return FailQuietly(Error::ERROR_INVALID);
    // Cleared before the first write, because even a write that fails halfway can change the size
    // and the time.
    stream->infoValid = 0;
    const char* buffer = static_cast<const char*>(request->buffer);
    int64_t offset = request->offset;
    int32_t done = 0;
    while (done < total) {
        const size_t left = static_cast<size_t>(total - done);
        const ssize_t n = positional ? pwrite(stream->fd, buffer + done, left, offset)
                                     : write(stream->fd, buffer + done, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            Fail(Error::ERROR_OS_BASE + err, true, "Posix Write (%d) - %s", err, PathOf(stream));
            break;
        }
        // Without this exit a write that takes no bytes would be repeated forever.
        if (n == 0) {
            const int err = errno;
            Fail(Error::ERROR_WRITE_FAILED, true, "Posix Write (%d) - %s", err, PathOf(stream));
            break;
        }
        done += static_cast<int32_t>(n);
        offset += n;
    }
    request->count = done;
    return done == total;
}

bool PosixRead(LayerRef*, FileRequest* request) {
    return ReadLoop(request, false);
}
bool PosixReadAt(LayerRef*, FileRequest* request) {
    return ReadLoop(request, true);
}
bool PosixWrite(LayerRef*, FileRequest* request) {
    return WriteLoop(request, false);
}
bool PosixWriteAt(LayerRef*, FileRequest* request) {
    return WriteLoop(request, true);
}

// fsync asks for the data to reach the device, not just the system's cache, so it can be slow. A
// failure sets no last error here.
bool PosixFlush(LayerRef*, FileRequest* request) {
    return request->stream != nullptr && fsync(request->stream->fd) == 0;
}

bool PosixTell(LayerRef*, FileRequest* request) {
    if (request->stream == nullptr)
        return FailQuietly(Error::ERROR_INVALID);
    const off_t position = lseek(request->stream->fd, 0, SEEK_CUR);
    if (position < 0)
        return FailQuietly(Error::ERROR_INVALID);
    request->offset = position;
    return true;
}

// 0 is the start and 1 the current position. Any other value counts from the end.
int Whence(int32_t origin) {
    return origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
}

// The position may lie past the end of the file. The size does not change until something is
// written there.
bool PosixSeek(LayerRef*, FileRequest* request) {
    if (request->stream == nullptr)
        return FailQuietly(Error::ERROR_INVALID);
    if (lseek(request->stream->fd, request->offset, Whence(request->origin)) < 0) {
        return FailQuietly(errno == ENOSPC ? Error::ERROR_NO_SPACE : Error::ERROR_INVALID);
    }
    return true;
}

bool PosixSetSize(LayerRef*, FileRequest* request) {
    StreamRecord* stream = request->stream;
    if (stream == nullptr)
        return FailQuietly(Error::ERROR_INVALID);
    // Seek and Tell turn an offset relative to `origin` into an absolute size. For a 100-byte
    // file, offset -20 from the end gives position 80 and so a size of 80. The request's offset
    // then holds the new size, and the file position stays there.
    if (!Seek(stream, request->offset, request->origin) || !Tell(stream, &request->offset)) {
        return FailQuietly(Error::ERROR_INVALID);
    }
    if (ftruncate(stream->fd, request->offset) != 0) {
        return FailQuietly(errno == ENOSPC ? Error::ERROR_NO_SPACE : Error::ERROR_INVALID);
    }
    // The cached size and time are from before the change.
    stream->infoValid = 0;
    return true;
}

bool PosixSetCacheMode(LayerRef*, FileRequest* request) {
    if (request->stream == nullptr)
        return false;
    // Pages not yet written cannot be dropped from the cache, so they are written out before the
    // advice is given.
    Flush(request->stream);
    const int advice =
        (request->mode & FILE_MODE_NO_CACHE) ? POSIX_FADV_DONTNEED : POSIX_FADV_NORMAL;
    // posix_fadvise returns the error number itself instead of setting errno, so 0 is its only
    // success.
    return posix_fadvise(request->stream->fd, 0, 0, advice) == 0;
}

// Answers true even for a missing path, so the result is in `type`, where FILE_TYPE_NONE means
// that nothing was found. Links are followed, and whatever is not a directory counts as a file,
// pipes and devices included.
bool PosixGetFileType(LayerRef*, FileRequest* request) {
    // Without a place from the caller, the answer goes into the request's own buffer, and `info`
    // is set so that the caller finds it there.
    if (request->info == nullptr)
        request->info = &request->infoBuffer;
    NativePath path;
    struct stat st;
    if (!path.CopyWhole(request->path) || stat(path.c_str(), &st) != 0) {
        request->info->type = FILE_TYPE_NONE;
    } else {
        request->info->type = S_ISDIR(st.st_mode) ? FILE_TYPE_DIRECTORY : FILE_TYPE_FILE;
    }
    return true;
}

// Works by path or by stream, and the path wins when both are given. The path form asks the system
// on each call, while the stream form can answer from the record's cache.
bool PosixGetFileInfo(LayerRef*, FileRequest* request) {
    if (request->info == nullptr)
        request->info = &request->infoBuffer;
    if (request->path != nullptr) {
        NativePath path;
        struct stat st;
        if (!path.CopyBounded(request->path, "GetFileInfo")) {
            request->info->type = FILE_TYPE_NONE;
            return false;
        }
        if (stat(path.c_str(), &st) != 0) {
            request->info->type = FILE_TYPE_NONE;
            return FailQuietly(Error::ERROR_INVALID);
        }
        const bool directory = S_ISDIR(st.st_mode);
        FileInfo* info = request->info;
        info->name = "";
        info->size = st.st_size;
        info->size2 = st.st_size;
        info->attributes = directory ? FILE_ATTR_DIRECTORY : FILE_ATTR_NORMAL;
        info->time = TimestampFromUnixSeconds(st.st_mtime);
        info->modifiedTime = info->time;
        info->type = directory ? FILE_TYPE_DIRECTORY : FILE_TYPE_FILE;
        // The type only tells directories from everything else. This field is what shows a pipe or
        // a device apart from a regular file.
        info->regular = S_ISREG(st.st_mode) ? 1 : 0;
        return true;
    }
    StreamRecord* stream = request->stream;
    if (stream == nullptr)
        return FailQuietly(Error::ERROR_INVALID);
    // A stream opened with SHARE_WRITE may be changed by others at any time, so its cached
    // information is not relied on. Clearing infoValid first makes a failed fstat answer false at
    // the end.
    if (!stream->infoValid || (stream->mode & FILE_MODE_SHARE_WRITE) != 0) {
        stream->infoValid = 0;
        struct stat st;
        if (fstat(stream->fd, &st) != 0) {
            stream->info.type = FILE_TYPE_NONE;
        } else {
            FillFromStat(stream, st);
            stream->info.type = S_ISDIR(st.st_mode) ? FILE_TYPE_DIRECTORY : FILE_TYPE_FILE;
            stream->infoValid = 1;
        }
    }
    // The caller gets a pointer to the stream's own information, not a copy. It ends with the
    // stream, and later calls change what it shows.
    request->info = &stream->info;
    if (stream->info.name == nullptr || stream->info.name[0] == '\0') {
        stream->info.name = stream->path;
    }
    return stream->infoValid != 0;
}

// Each kind of change clears its bit in infoMask once it is done, and the answer is true only when
// no bit is left. After a failure the mask therefore shows what was not applied, and a bit that is
// not handled here makes the answer false.
bool PosixSetFileInfo(LayerRef*, FileRequest* request) {
    const FileInfo* info = request->info != nullptr ? request->info : &request->infoBuffer;
    if (request->infoMask & FILE_INFO_TIME) {
        StreamRecord* stream = request->stream;
        if (stream == nullptr)
            return FailQuietly(Error::ERROR_INVALID);
        const time_t seconds = static_cast<time_t>(UnixSecondsFromTimestamp(info->modifiedTime));
        // The first element is the access time and the second the modification time; both get the
        // same whole second.
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        if (futimens(stream->fd, times) != 0)
            return FailQuietly(Error::ERROR_INVALID);
        stream->info.modifiedTime = info->modifiedTime;
        request->infoMask &= ~FILE_INFO_TIME;
    }
    if ((request->infoMask & FILE_INFO_ATTRIBUTES) == 0)
        return request->infoMask == 0;
    NativePath path;
    struct stat st;
    if (!path.CopyWhole(request->path) || lstat(path.c_str(), &st) != 0)
        return false;
    // chmod would change the target of a link; a link is left alone.
    if (S_ISLNK(st.st_mode))
        return FailQuietly(Error::ERROR_INVALID);
    // Read-only takes every write bit; clearing it gives the owner write access back, nobody
    // else: a 0444 file becomes 0644, never open to group and others.
    mode_t permissions = st.st_mode & 07777;
    // A 0664 file turns into 0444. Clearing read-only later gives 0644, so the group's write bit
    // does not come back.
    if (info->attributes & FILE_ATTR_READ_ONLY) {
        permissions &= static_cast<mode_t>(~0222);
    } else {
        permissions |= S_IWUSR;
    }
    // AT_SYMLINK_NOFOLLOW covers a link that takes the file's place after the lstat above.
    if (fchmodat(AT_FDCWD, path.c_str(), permissions, AT_SYMLINK_NOFOLLOW) != 0) {
        return FailQuietly(Error::ERROR_INVALID);
    }
    request->infoMask &= ~FILE_INFO_ATTRIBUTES;
    return request->infoMask == 0;
}

// Removes the name only: for a link, the link goes and its target stays. A failing unlink sets no
// last error here.
bool PosixDelete(LayerRef*, FileRequest* request) {
    NativePath path;
    return path.CopyWhole(request->path) && unlink(path.c_str()) == 0;
}

// Whether the two paths name one file (same device and inode); false when either is missing.
bool SameFile(const char* first, const char* second) {
    // stat follows links, so a link to a file and a second hard link to it both count as the same
    // file.
    struct stat a;
    struct stat b;
    return stat(first, &a) == 0 && stat(second, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Compares the files that are really open, which renaming or replacing a path can no longer
// affect. A record without a descriptor matches nothing.
bool SameDescriptorFile(const StreamRecord* first, const StreamRecord* second) {
    struct stat a;
    struct stat b;
    return first->fd >= 0 && second->fd >= 0 && fstat(first->fd, &a) == 0 &&
           fstat(second->fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool PosixCopy(LayerRef*, FileRequest* request) {
    NativePath source;
    NativePath destination;
    if (request->path == nullptr || request->path2 == nullptr) {
        return FailQuietly(Error::ERROR_INVALID);
    }
    if (!source.CopyBounded(request->path, "Copy") ||
        !destination.CopyBounded(request->path2, "Copy")) {
        return false;
    }
    // Opening the destination truncates it, so a copy onto the source itself would destroy the
    // data before reading it (and the failure clean-up would delete it).
    if (SameFile(source.c_str(), destination.c_str())) {
        return Fail(Error::ERROR_INVALID, false,
                    "Posix Copy - Source and destination are the same file - %s",
                    destination.c_str());
    }
    StreamRecord* in = nullptr;
    if (!Open(source.c_str(), FILE_MODE_OPEN_READ_SHARED, &in)) {
        return FailQuietly(Error::ERROR_NOT_FOUND);
    }
    StreamRecord* out = nullptr;
    if (!Open(destination.c_str(), request->overwrite ? FILE_MODE_REPLACE : FILE_MODE_CREATE_NEW,
              &out)) {
        Close(in);
        return FailQuietly(Error::ERROR_OPEN_FAILED);
    }
    // Returns without the clean-up at the end, which would delete the source.
    if (SameDescriptorFile(in, out)) {
        // The destination became the source between the check and the open: keep it.
        Close(out);
        Close(in);
        return Fail(Error::ERROR_INVALID, false,
                    "Posix Copy - Source and destination are the same file - %s",
                    destination.c_str());
    }

    // The size is taken once, so bytes added to the source during the copy are not copied.
    const int64_t size = GetStreamInfo(in)->size;
    bool ok = size >= 0;
    char* buffer = nullptr;
    // An empty source needs no buffer and skips the loop, which leaves an empty destination and
    // counts as success.
    if (ok && size > 0) {
        buffer = static_cast<char*>(std::malloc(size > kCopyChunk ? kCopyChunk : size));
        if (buffer == nullptr)
            ok = FailQuietly(Error::ERROR_NOT_SUPPORTED);
    }
    int64_t done = 0;
    // A source of 25 MiB is copied in chunks of 10, 10 and 5 MiB. `done` is the place in both
    // files, so neither file position matters.
    while (ok && done < size) {
        const int32_t chunk =
            static_cast<int32_t>(size - done > kCopyChunk ? kCopyChunk : size - done);
        int32_t got = chunk;
        if (!ReadAt(in, buffer, done, &got, 0)) {
            ok = false;
            break;
        }
        // Needed because ReadAt also answers true when it meets the end of the file.
        if (got != chunk) {
            // The source is shorter than it was at open: a short copy is a failure.
            ok = Fail(Error::ERROR_END_OF_FILE, false,
                      "Posix Copy - Source ended at %I64d of %I64d bytes - %s",
                      static_cast<long long>(done + got), static_cast<long long>(size),
                      source.c_str());
            break;
        }
        int32_t written = got;
        if (!WriteAt(out, buffer, done, &written, 0) || written != got) {
            ok = false;
            break;
        }
        done += written;
    }
    std::free(buffer);
    // Closing and deleting below may set a last error of their own, so the one that explains the
    // failure is kept here and put back at the end.
    const int failure = Error::GetLastError();
    Close(in);
    Close(out);
    if (ok)
        return true;
    // Leaves no half-written destination behind.
    Delete(destination.c_str());
    Error::SetLastError(failure);
    return false;
}

bool PosixMove(LayerRef*, FileRequest* request) {
    NativePath source;
    NativePath destination;
    if (request->path == nullptr || request->path2 == nullptr) {
        return FailQuietly(Error::ERROR_INVALID);
    }
    if (!source.CopyBounded(request->path, "Move") ||
        !destination.CopyBounded(request->path2, "Move")) {
        return false;
    }
    struct stat st;
    // lstat: a dangling link at the destination still counts as existing.
    if (lstat(destination.c_str(), &st) == 0)
        return FailQuietly(Error::ERROR_INVALID);
    // RENAME_NOREPLACE lets the system refuse an existing destination in the same step as the
    // rename, so one that appears after the lstat is not replaced.
    int result =
        renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE);
    // EINVAL comes from a file system that does not know the flag and ENOSYS from a system without
    // the call. In this fallback the lstat above is what refuses an existing destination.
    if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
        result = rename(source.c_str(), destination.c_str());  // no RENAME_NOREPLACE here
    }
    if (result == 0)
        return true;
    // A rename cannot cross file systems, so the file is copied without overwriting, and the
    // source is deleted only after the copy has succeeded.
    if (errno == EXDEV) {
        if (Copy(source.c_str(), destination.c_str(), false)) {
            Delete(source.c_str());
            return true;
        }
    } else {
        Error::SaveOsError();  // the copy's failure keeps its own
    }
    return FailQuietly(Error::ERROR_INVALID);
}

// Tries to open the file and calls it locked when that fails, for whatever reason. An answer of
// false comes with ERROR_INVALID, both for a file that opens and for a path that is not a file.
bool PosixIsLockedFile(LayerRef*, FileRequest* request) {
    if (GetFileType(request->path) != FILE_TYPE_FILE)
        return FailQuietly(Error::ERROR_INVALID);
    LayerRef native;
    GetNativeStack(&native);
    StreamRecord* probe = nullptr;
    if (!OpenOn(&native, request->path, FILE_MODE_LOCK_PROBE, &probe))
        return true;
    // The probe was opened on `native`, so it is closed with a request sent to that same layer.
    FileRequest close{};
    close.op = FILE_OP_CLOSE;
    close.stream = probe;
    Dispatch(&native, &close);
    return FailQuietly(Error::ERROR_INVALID);
}

bool PosixGetFreeSpace(LayerRef*, FileRequest* request) {
    if (request->path == nullptr || request->path[0] == '\0') {
        return FailQuietly(Error::ERROR_INVALID);
    }
    NativePath path;
    if (!path.CopyBounded(request->path, "GetFreeSpace"))
        return false;
    char* text = path.data();
    struct statvfs volume;
    // The path need not exist yet: the loop cuts the last part off until statvfs accepts what is
    // left. With only "/data" present, "/data/new/x" becomes "/data/new" and then "/data". It
    // gives up at "/" or when a relative path has no separator left.
    while (statvfs(text, &volume) != 0) {
        char* separator = std::strrchr(text, '/');
        if (separator == nullptr || (separator == text && text[1] == '\0')) {
            return FailQuietly(Error::ERROR_INVALID);
        }
        // '/a/b' becomes '/a', and '/a' becomes '/'.
        separator[separator == text ? 1 : 0] = '\0';
    }
    // f_bavail counts the blocks open to ordinary users, without those reserved for the
    // administrator, in units of f_frsize. Both are widened before multiplying, so large volumes
    // do not overflow a narrower type.
    request->offset = static_cast<int64_t>(volume.f_bavail) * static_cast<int64_t>(volume.f_frsize);
    return true;
}

// Answers false without touching the last error, so the caller sees a plain "no". PosixReserved
// differs in that it sets ERROR_NOT_SUPPORTED.
bool PosixUnsupported(LayerRef*, FileRequest*) {
    return false;
}

bool PosixReserved(LayerRef*, FileRequest*) {
    return FailQuietly(Error::ERROR_NOT_SUPPORTED);
}

bool PosixShutdown(LayerRef*, FileRequest*) {
    ShutdownStreamTracker();
    return true;
}

// Runs at compile time. Entries are placed by SlotOfOp, so the order of the lines does not matter,
// but a second entry for the same operation would replace the first.
constexpr FileSystemOps MakePosixTable() {
    FileSystemOps ops{};
    auto set = [&ops](uint64_t op, SlotFunction entry) { ops.slots[SlotOfOp(op)] = entry; };
    set(FILE_OP_SUPPORTS_SPARSE_FILES, &PosixUnsupported);
    set(FILE_OP_SET_WORKING_DIRECTORY, &PosixLayer::SetWorkingDirectory);
    set(FILE_OP_CLOSE, &PosixClose);
    set(FILE_OP_RESERVED, &PosixReserved);
    set(FILE_OP_GET_WORKING_DIRECTORY, &PosixLayer::GetWorkingDirectory);
    set(FILE_OP_PROCESS_DIR_FAST, &PosixLayer::ProcessDirFast);
    set(FILE_OP_GET_FILE_TYPE, &PosixGetFileType);
    set(FILE_OP_FLUSH, &PosixFlush);
    set(FILE_OP_GET_FILE_INFO, &PosixGetFileInfo);
    set(FILE_OP_GET_FREE_SPACE, &PosixGetFreeSpace);
    set(FILE_OP_TELL, &PosixTell);
    set(FILE_OP_GET_ROOT_LENGTH, &PosixLayer::GetRootLength);
    set(FILE_OP_IS_ABSOLUTE_PATH, &PosixLayer::IsAbsolutePath);
    set(FILE_OP_IS_LOCKED_FILE, &PosixIsLockedFile);
    set(FILE_OP_GET_ABSOLUTE_PATH, &PosixLayer::GetAbsolutePath);
    set(FILE_OP_CREATE_DIRECTORY, &PosixLayer::CreateDirectory);
    set(FILE_OP_MOVE, &PosixMove);
    set(FILE_OP_COPY, &PosixCopy);
    set(FILE_OP_OPEN, &PosixOpen);
    set(FILE_OP_READ, &PosixRead);
    set(FILE_OP_READ_AT, &PosixReadAt);
    set(FILE_OP_REMOVE_DIRECTORY, &PosixLayer::RemoveDirectory);
    set(FILE_OP_SET_CACHE_MODE, &PosixSetCacheMode);
    set(FILE_OP_SET_SIZE, &PosixSetSize);
    set(FILE_OP_SET_FILE_INFO, &PosixSetFileInfo);
    set(FILE_OP_SEEK, &PosixSeek);
    set(FILE_OP_SET_SPARSE, &PosixUnsupported);
    set(FILE_OP_ZERO_RANGE, &PosixUnsupported);
    set(FILE_OP_DELETE, &PosixDelete);
    set(FILE_OP_WRITE, &PosixWrite);
    set(FILE_OP_WRITE_AT, &PosixWriteAt);
    set(FILE_OP_SHUTDOWN, &PosixShutdown);
    return ops;
}

}  // namespace

// Answers the earlier setting, so a caller can put it back. Files that are already open neither
// gain nor lose a lock.
bool SetLockOnOpen(bool on) {
    return g_lockOnOpen.exchange(on);
}
bool GetLockOnOpen() {
    return g_lockOnOpen.load();
}

// The product is formed in 128 bits because seconds turned into nanoseconds leave the 64-bit range
// at about 9.2 billion seconds. A result out of range becomes the nearest limit instead of
// wrapping.
Time::Timestamp TimestampFromUnixSeconds(int64_t seconds) {
    const __int128 value =
        static_cast<__int128>(seconds) * Time::kNanosecondsPerSecond - kUnixEpochOffsetNs;
    if (value > INT64_MAX)
        return INT64_MAX;
    if (value < INT64_MIN)
        return INT64_MIN;
    return static_cast<Time::Timestamp>(value);
}

// A time 1.5 seconds before the Unix epoch gives -1, not -2. The sum is made in 128 bits, so it
// cannot overflow even for a Timestamp at the limit.
int64_t UnixSecondsFromTimestamp(Time::Timestamp time) {
    // Division truncates toward zero.
    return static_cast<int64_t>((static_cast<__int128>(time) + kUnixEpochOffsetNs) /
                                Time::kNanosecondsPerSecond);
}

}  // namespace Corvalen::File

// constinit guarantees that the table is filled before any code runs, so constructors of global
// objects can already use it.
constinit const Corvalen::File::FileSystemOps FileStack_Posix = Corvalen::File::MakePosixTable();
