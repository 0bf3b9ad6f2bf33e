// Lock files: the data path with ".lock" appended decides which process writes a partial file's
// bits. Only its advisory lock and its modification time count; it holds nothing.
//
// The lock is exclusive: CreateLockFile opens the file and takes a non-blocking exclusive
// advisory lock on that descriptor itself, then makes sure the path still names the file it
// locked (a holder that released in between removed it). Release removes the name before it
// lets go of the lock, so a process that locks the old file afterwards finds it gone and starts
// again with a new one. A holder that dies loses its lock with its descriptors.
//
// A process that does not hold the lock writes no bits; when the lock file has not been touched
// for the stale threshold (seconds) it tries to take it over, which succeeds only when nobody
// holds it any more. The holder touches it after every bitfield write.
//
// Threads: a LockFile is used by one thread at a time. CreateLockFile may run on any thread,
// several at once.
#pragma once

#include <cstdint>
#include <string>

#include "core/file/file_types.h"

namespace Corvalen::Storage {

// The threshold both bitfield writers use, in seconds.
inline constexpr int32_t kLockStaleSeconds = 50;

// The open lock stream, or null with last error 3 and "CreateLockFile - Fail to create lock:
// <path>" pushed (category 2) when another process holds the lock or the file cannot be made.
File::StreamRecord* CreateLockFile(const char* path);

// Sets the file layer's lock-on-open switch and answers the previous value. Lock files no longer
// use it: they lock their own descriptor.
bool SetLockOnOpen(bool on);

// The wrap-around difference of two 32-bit tick values.
uint32_t ElapsedTicks(uint32_t start, uint32_t now);

class LockFile {
public:
    LockFile() = default;
    // Copies the path and tries to take the lock.
    explicit LockFile(std::string path);
    ~LockFile();
    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    const std::string& Path() const { return path_; }
    bool NotHeld() const { return stream_ == nullptr; }
    // Not held, and the file is missing or older than `thresholdSeconds`.
    bool IsStale(int32_t thresholdSeconds) const;
    // True when held; otherwise tries once more.
    bool Reacquire();
    // Sets the modification time to now, when held.
    void Touch();
    // When held: removes the lock file and closes it.
    void Release();

private:
    File::StreamRecord* stream_ = nullptr;
    std::string path_;
};

}  // namespace Corvalen::Storage
