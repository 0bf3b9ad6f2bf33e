/*
 * Puts convenience calls on top of the file API: whole and bounded reads, a check for lack of
 * room, a change of owner and a byte-range copy. The copy gathers its range in the record's buffer
 * before writing, and each end is either a file stream or an archive IO handle served by the table
 * given to SetArchiveIO. That table and the effective-user override are process-wide atomics, so
 * setting either one affects every thread.
 */
#include "core/file/file_utils.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/file/native_path.h"

namespace Corvalen::File {
namespace {

// Signed 64 bits hold every 32-bit uid and still leave -1 for "no override"; 0 could not be that
// mark because it is root's uid.
std::atomic<int64_t> g_effectiveUserOverride{-1};
std::atomic<const ArchiveIOOps*> g_archiveIO{nullptr};  // not owned

// A named pipe, device or socket (links followed); the open's last error is kept.
bool IsSpecialFile(const char* path) {
    NativePath native;
    if (!native.CopyWhole(path))
        return false;
    const int savedError = Error::GetLastError();
    struct stat info {};
    // A path that stat cannot reach counts as not special, so a missing file ends as kUnreadable.
    // A folder is left out because it has a result of its own.
    const bool special =
        stat(native.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
    Error::SetLastError(savedError);
    return special;
}

bool FailInvalid() {
    Error::SetLastError(Error::ERROR_INVALID);
    return false;
}

// The archive IO for a non-null handle whose cell holds a record; null when there is none.
const ArchiveIOOps* ArchiveIOFor(System_Kovex::IOHandle handle) {
    // Dereferences the handle, so callers must rule out a null one first.
    return *handle != nullptr ? g_archiveIO.load() : nullptr;
}

}  // namespace

bool ReadWholeFile(StreamRecord* stream, char** buffer, int32_t* length) {
    if (buffer == nullptr)
        return FailInvalid();
    FileInfo info{};
    // Leaving here does not touch *buffer. INT32_MAX itself still passes, and the + 1 below is
    // computed in size_t so that it cannot overflow at that size.
    if (!GetFileInfo(stream, &info) || info.size <= 0 || info.size > INT32_MAX)
        return false;
    const int32_t size = static_cast<int32_t>(info.size);
    char* data = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
    *buffer = data;
    if (data == nullptr)
        return FailInvalid();
    int32_t count = size;
    // count goes in as the wanted size and comes back as the bytes delivered, so a file cut since
    // its size was taken fails the comparison.
    if (ReadAt(stream, data, 0, &count, 0) && count == size) {
        data[size] = '\0';
        if (length != nullptr)
            *length = size;
        return true;
    }
    std::free(data);
    *buffer = nullptr;
    return false;
}

SmallFileResult ReadSmallFile(const char* path, size_t limit, std::string* out,
                              SmallFileKinds kinds) {
    if (path == nullptr || out == nullptr)
        return SmallFileResult::kUnreadable;
    const int savedError = Error::GetLastError();
    const bool regularOnly = kinds == SmallFileKinds::kRegularOnly;
    StreamRecord* stream = nullptr;
    if (!Open(path, FILE_MODE_OPEN_READ | (regularOnly ? FILE_MODE_REGULAR_ONLY : 0), &stream)) {
        // Open answers just false, so the path is looked at afterwards to tell a folder or a
        // special file from other failures.
        if (IsDirectory(path))
            return SmallFileResult::kFolder;
        return regularOnly && IsSpecialFile(path) ? SmallFileResult::kNotRegular
                                                  : SmallFileResult::kUnreadable;
    }
    std::string bytes;
    SmallFileResult result = SmallFileResult::kRead;
    for (;;) {
        constexpr size_t kChunk = 16384;
        const size_t left = limit - bytes.size();  // the limit is never passed by more than 1
        // Asks for one byte past the limit once the rest fits in a piece. With limit 5, want is 6:
        // a 5-byte file gives 5, a short read and so kRead, while a 6-byte file gives 6 and
        // kTooLarge. Testing left before adding 1 also keeps a limit of SIZE_MAX from wrapping to
        // 0.
        const size_t want = left < kChunk ? left + 1 : kChunk;
        const size_t at = bytes.size();
        bytes.resize(at + want);
        int32_t count = static_cast<int32_t>(want);
        if (!Read(stream, bytes.data() + at, &count)) {
            result = SmallFileResult::kUnreadable;
            break;
        }
        bytes.resize(at + static_cast<size_t>(count));
        if (bytes.size() > limit) {
            bytes.resize(limit);
            result = SmallFileResult::kTooLarge;
            break;
        }
        if (static_cast<size_t>(count) < want)
            break;  // a short read is the file API's end of file
    }
    Close(stream);
    // Bytes read before the failure are dropped, and *out and the last error are left alone.
    if (result == SmallFileResult::kUnreadable)
        return result;
    *out = std::move(bytes);
    Error::SetLastError(savedError);  // the end of the file is no failure of the caller's
    return result;
}

bool IsOutOfSpace() {
    const int32_t code = Error::GetLastError();
    const int saved = Error::GetSavedOsError();
    return code == Error::ERROR_NO_SPACE || code == Error::ERROR_OS_BASE + ENOSPC ||
           code == Error::ERROR_OS_BASE + EDQUOT || saved == ENOSPC || saved == EDQUOT;
}

void ClearFailure() {
    Error::SetLastError(Error::ERROR_NONE);
    Error::SetSavedOsError(0);
}

bool ChownToLoginUser(const char* path) {
    NativePath copy;
    if (!copy.CopyWhole(path))
        return false;
    char login[LOGIN_NAME_MAX + 1];
    if (getlogin_r(login, sizeof login) != 0)
        return false;
    long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when the system names no size; 16384 bytes are used then.
    std::vector<char> scratch(bufferSize > 0 ? static_cast<size_t>(bufferSize) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    // getpwnam_r returns 0 with a null result when no user has that name, so both are checked.
    if (getpwnam_r(login, &entry, scratch.data(), scratch.size(), &found) != 0 || found == nullptr)
        return false;
    return lchown(copy.c_str(), found->pw_uid, static_cast<gid_t>(-1)) == 0;
}

uint32_t GetEffectiveUser() {
    const int64_t override = g_effectiveUserOverride.load(std::memory_order_relaxed);
    return override >= 0 ? static_cast<uint32_t>(override) : static_cast<uint32_t>(geteuid());
}

void SetEffectiveUserForTesting(int64_t uid) {
    g_effectiveUserOverride.store(uid < 0 ? -1 : uid, std::memory_order_relaxed);
}

bool CopyStreamRange(StreamCopyRecord* record, int64_t sourceOffset, int64_t destinationOffset,
                     int32_t length) {
    if (record == nullptr || length < 0)
        return FailInvalid();
    if (!record->buffer.Resize(static_cast<size_t>(length)))
        return FailInvalid();
    uint8_t* data = record->buffer.data();

    // The source is read in full before the destination is looked at, so a failed read writes
    // nothing.
    if (record->sourceStream != nullptr) {
        if (!ReadAtExact(record->sourceStream, data, sourceOffset, length, 0))
            return false;
    } else {
        if (record->sourceIO == nullptr)
            return FailInvalid();
        const ArchiveIOOps* io = ArchiveIOFor(record->sourceIO);
        int32_t count = length;
        if (io == nullptr || !io->read(record->sourceIO, data, sourceOffset, &count) ||
            count != length) {
            return false;
        }
    }

    // The order of choice is the reverse of the source side: here the IO handle comes first and
    // the stream is the fallback.
    if (record->destinationIO == nullptr) {
        if (record->destinationStream == nullptr)
            return FailInvalid();
        int32_t written = length;
        return WriteAt(record->destinationStream, data, destinationOffset, &written, 0) &&
               written == length;
    }
    const ArchiveIOOps* io = ArchiveIOFor(record->destinationIO);
    return io != nullptr && io->write(record->destinationIO, data, destinationOffset, length);
}

bool SetIOHandleSize(System_Kovex::IOHandle handle, int64_t size) {
    if (handle == nullptr)
        return true;
    const ArchiveIOOps* io = ArchiveIOFor(handle);
    return io != nullptr && io->setSize(handle, size);
}

bool FlushIOHandle(System_Kovex::IOHandle handle) {
    if (handle == nullptr)
        return true;
    const ArchiveIOOps* io = ArchiveIOFor(handle);
    return io != nullptr && io->flush(handle);
}

void SetArchiveIO(const ArchiveIOOps* ops) {
    g_archiveIO.store(ops);
}

}  // namespace Corvalen::File
