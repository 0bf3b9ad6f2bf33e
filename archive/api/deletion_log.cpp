#include "archive/api/deletion_log.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>

#include "core/file/file_api.h"
#include "core/file/file_types.h"
#include "core/format/printf.h"

namespace Corvalen::Kovex {
namespace {

constexpr uint32_t kMaxRecordedFrames = 16;
constexpr size_t kRecordCapacity = 24576;
constexpr uintptr_t kLowestAddress = 0x1000;

// Reads `size` bytes at `address` of our own memory without faulting on a bad address.
class SafeReader {
public:
    SafeReader() = default;
    ~SafeReader() {
        if (pipe_[0] >= 0) {
            ::close(pipe_[0]);
            ::close(pipe_[1]);
        }
    }
    SafeReader(const SafeReader&) = delete;
    SafeReader& operator=(const SafeReader&) = delete;

    bool Read(uintptr_t address, void* out, size_t size) {
        if (!usePipe_) {
            iovec local{out, size};
            iovec remote{reinterpret_cast<void*>(address), size};
            const ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
            if (n == static_cast<ssize_t>(size))
                return true;
            if (n >= 0 || (errno != ENOSYS && errno != EPERM))
                return false;
            usePipe_ = true;  // the call is refused here: go through a pipe instead
        }
        if (pipe_[0] < 0 && ::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
        // write(2) reports EFAULT for memory we may not read; the pipe gives the bytes back.
        if (::write(pipe_[1], reinterpret_cast<const void*>(address), size) !=
            static_cast<ssize_t>(size))
            return false;
        return ::read(pipe_[0], out, size) == static_cast<ssize_t>(size);
    }

private:
    bool usePipe_ = false;
    int pipe_[2] = {-1, -1};
};

void AppendText(char* record, size_t* length, const char* format, const char* text) {
    if (*length + 1 >= kRecordCapacity)
        return;
    const int n = String::SNPrintf(record + *length,
                                   static_cast<uint32_t>(kRecordCapacity - *length), format, text);
    if (n > 0)
        *length += static_cast<size_t>(n) < kRecordCapacity - *length
                       ? static_cast<size_t>(n)
                       : kRecordCapacity - *length - 1;
}

}  // namespace

namespace {

// The walk behind both users: true when it ended at the end of the chain or at `capacity`,
// false when a read failed; *stored holds the addresses collected either way.
bool WalkFrames(uintptr_t frame, uintptr_t* addresses, uint32_t capacity, uint32_t skip,
                uint32_t* stored) {
    SafeReader reader;
    *stored = 0;
    while (*stored < capacity) {
        if (frame < kLowestAddress || frame % 4 != 0)
            return true;
        uintptr_t words[2];  // saved frame pointer, return address
        if (!reader.Read(frame, words, sizeof words))
            return false;
        if (words[1] < kLowestAddress)
            return true;
        if (skip > 0)
            --skip;
        else
            addresses[(*stored)++] = words[1];
        frame = words[0];
    }
    return true;
}

}  // namespace

[[gnu::noinline]] bool CaptureStackFrames(uintptr_t* addresses, uint32_t* count, uint32_t skip) {
    uint32_t stored = 0;
    if (!WalkFrames(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), addresses, *count,
                    skip, &stored))
        return false;
    *count = stored;
    return true;
}

void DescribeCodeAddress(uintptr_t address, char* buffer, size_t capacity) {
    const uint32_t size = static_cast<uint32_t>(capacity);
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(address), &info) != 0) {
        if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
            String::SNPrintf(buffer, size, "%s+0x%llx", info.dli_sname,
                             static_cast<unsigned long long>(
                                 address - reinterpret_cast<uintptr_t>(info.dli_saddr)));
            return;
        }
        if (info.dli_fname != nullptr && info.dli_fbase != nullptr) {
            const char* module = std::strrchr(info.dli_fname, '/');
            String::SNPrintf(buffer, size, "%s+0x%llx",
                             module != nullptr ? module + 1 : info.dli_fname,
                             static_cast<unsigned long long>(
                                 address - reinterpret_cast<uintptr_t>(info.dli_fbase)));
            return;
        }
    }
    String::SNPrintf(buffer, size, "0x%llx", static_cast<unsigned long long>(address));
}

[[gnu::noinline]] void WriteDeletionRecord(const char* logPath, const char* archiveName) {
    if (logPath == nullptr || logPath[0] == '\0')
        return;
    // A failed read ends the walk with what it collected so far.
    uintptr_t frames[kMaxRecordedFrames];
    uint32_t count = 0;
    WalkFrames(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), frames, kMaxRecordedFrames,
               1, &count);

    // Destroys are rare: the record's buffer comes from the heap, not from every thread's stack.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kRecordCapacity]);
    if (buffer == nullptr)
        return;
    char* record = buffer.get();
    size_t length = 0;
    record[0] = '\0';
    AppendText(record, &length, "Deleting archive '%s'\n", archiveName);
    for (uint32_t i = 0; i < count; ++i) {
        char text[512];
        DescribeCodeAddress(frames[i], text, sizeof text);
        AppendText(record, &length, "%s\n", text);
    }
    AppendText(record, &length, "%s", "--------------------------\n");

    File::StreamRecord* stream = nullptr;
    if (!File::Open(logPath, File::FILE_MODE_WRITE | File::FILE_MODE_APPEND, &stream))
        return;
    int32_t written = static_cast<int32_t>(length);
    File::Write(stream, record, &written);
    File::Close(stream);
}

}  // namespace Corvalen::Kovex
