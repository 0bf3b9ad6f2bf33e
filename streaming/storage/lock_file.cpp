/*
 * Turns a path into a lock with one holder at a time, by pairing an open file with an advisory
 * lock on its descriptor. LockFile keeps the stream that CreateLockFile returns, and a null stream
 * is its whole notion of not holding the lock. An instance that failed to get the lock keeps its
 * path, so IsStale can judge the other holder's file and Reacquire can try again later.
 */
#include "streaming/storage/lock_file.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/file/posix_layer.h"
#include "core/format/printf.h"
#include "core/time/time.h"

namespace Corvalen::Storage {
namespace {

// A holder that released between our open and our lock removed the file we opened: we then try
// again with the file that took its place, a few times.
constexpr int kLockTries = 4;

void ReportLockFailure(const char* path) {
    char message[String::kPrintfCapacity];
    String::Printf(message, "%s - Fail to create lock: %s", "CreateLockFile",
                   path != nullptr ? path : "");
    Error::Push(Error::ERROR_NOT_CREATED, message, Error::CATEGORY_STORAGE_LOCK);
    Error::SetLastError(Error::ERROR_NOT_CREATED);
}

// Whether the path still names the file open on `fd`.
bool PathNamesDescriptor(const char* path, int fd) {
    // Device and inode together identify a file, so a path that was deleted and created again
    // compares unequal. The open descriptor keeps its inode from being reused meanwhile. A failed
    // stat counts as a mismatch.
    struct stat opened {};
    struct stat named {};
    return fstat(fd, &opened) == 0 && stat(path, &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

}  // namespace

File::StreamRecord* CreateLockFile(const char* path) {
    if (path == nullptr) {
        ReportLockFailure(path);
        return nullptr;
    }
    // Only a path that no longer names the locked file leads to another turn. A failed open or a
    // refused lock ends the loop at once.
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
        File::StreamRecord* stream = nullptr;
        if (!File::Open(path, File::FILE_MODE_REPLACE_READ_WRITE, &stream))
            break;
        if (flock(stream->fd, LOCK_EX | LOCK_NB) != 0) {
            File::Close(stream);
            break;
        }
        if (PathNamesDescriptor(path, stream->fd))
            return stream;
        File::Close(stream);
    }
    ReportLockFailure(path);
    return nullptr;
}

bool SetLockOnOpen(bool on) {
    return File::SetLockOnOpen(on);
}

uint32_t ElapsedTicks(uint32_t start, uint32_t now) {
    return now >= start ? now - start : now - start - 1;
}

LockFile::LockFile(std::string path) : path_(std::move(path)) {
    stream_ = CreateLockFile(path_.c_str());
}

LockFile::~LockFile() {
    Release();
}

LockFile::LockFile(LockFile&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)), path_(std::move(other.path_)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    // Without this check a self-assignment would release the very lock it is meant to keep.
    if (this != &other) {
        Release();
        stream_ = std::exchange(other.stream_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

bool LockFile::IsStale(int32_t thresholdSeconds) const {
    if (stream_ != nullptr)
        return false;
    File::FileInfo info{};
    if (!File::GetFileInfoByPath(path_.c_str(), &info) || info.type == File::FILE_TYPE_NONE)
        return true;  // nobody keeps it up
    const Time::Timestamp age = Time::GetTime() - info.time;
    // The product is taken in 64 bits: 50 seconds are 50,000,000,000 ns, too many for 32. A file
    // exactly as old as the threshold is not yet stale.
    return age > int64_t{thresholdSeconds} * Time::kNanosecondsPerSecond;
}

bool LockFile::Reacquire() {
    if (stream_ != nullptr)
        return true;
    stream_ = CreateLockFile(path_.c_str());
    return stream_ != nullptr;
}

void LockFile::Touch() {
    if (stream_ != nullptr)
        File::SetFileTime(stream_, Time::GetTime());
}

void LockFile::Release() {
    if (stream_ == nullptr)
        return;
    // The name goes first, while the lock is still held (see the header).
    File::Delete(path_.c_str());
    File::Close(stream_);
    stream_ = nullptr;
}

}  // namespace Corvalen::Storage
