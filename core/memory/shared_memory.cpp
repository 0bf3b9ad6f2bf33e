/*
 * Derives a fixed-length segment name from a path and size, and opens, maps, closes and unlinks
 * the segments. Opening runs in stages: descriptor, resize, data mapping, header mapping. Each
 * stage is stored in the record as soon as it succeeds, and a failure hands the partly filled
 * record to CloseSharedMemory, which releases just what was acquired. The error is saved before
 * that cleanup.
 */
#include "core/memory/shared_memory.h"

#include <ctype.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>

#include "core/error/error.h"
#include "core/hash/md5.h"
#include "platform/memory/memory.h"

namespace Corvalen::Memory {
namespace {

// Longest path (and hashed text) kept, in characters.
constexpr std::size_t kMaxNameText = 1023;

// With 4096-byte pages, 264 becomes 4096, 4096 stays as it is, 4097 becomes 8192 and 0 stays 0.
std::size_t RoundUpToPage(uint64_t size, std::size_t page) {
    return static_cast<std::size_t>((size + page - 1) / page * page);
}

void SetOsError(int error) {
    Error::SetSavedOsError(error);
    Error::SetLastError(Error::ERROR_OS_BASE + error);
}

}  // namespace

std::size_t GetSharedMemoryHeaderSize() {
    return RoundUpToPage(kSharedMemoryHeaderBytes, Platform::Memory::GetPageSize());
}

bool MakeSharedMemoryName(const char* path, uint64_t dataSize, char* destination) {
    if (destination == nullptr)
        return false;
    char copy[kMaxNameText + 1];
    std::size_t length = 0;
    if (path != nullptr) {
        while (length < kMaxNameText && path[length] != '\0') {
            // The cast matters for bytes above 127: where char is signed they would reach tolower
            // as negative values, which it does not accept.
            const char c = static_cast<char>(tolower(static_cast<unsigned char>(path[length])));
            copy[length++] = c == '\\' ? '/' : c;
        }
    }
    copy[length] = '\0';

    // Room for the whole text; what is hashed is cut at kMaxNameText characters.
    char text[kMaxNameText + 16];
    std::snprintf(text, sizeof text, "%s%d", copy, static_cast<int32_t>(dataSize));
    text[kMaxNameText] = '\0';

    uint8_t digest[Hash::kMD5DigestSize];
    Hash::MD5String(digest, text);
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < Hash::kMD5DigestSize; ++i) {
        // High half first: byte 0x3F gives '3' then 'F'. Sixteen digest bytes fill 32 characters,
        // and the terminator takes the 33rd.
        destination[2 * i] = kDigits[digest[i] >> 4];
        destination[2 * i + 1] = kDigits[digest[i] & 0x0F];
    }
    destination[2 * Hash::kMD5DigestSize] = '\0';
    return true;
}

SharedMemory* OpenSharedMemory(const char* name, uint64_t dataSize) {
    const std::size_t page = Platform::Memory::GetPageSize();
    const std::size_t headerSize = GetSharedMemoryHeaderSize();
    // The whole segment must be a file size the system can represent.
    if (dataSize > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - headerSize - page) {
        Error::SetLastError(Error::ERROR_INVALID);
        return nullptr;
    }

    // The defaults (-1 and MAP_FAILED) mark each resource as not held, so the record can be closed
    // at any stage below.
    auto* record = new SharedMemory();
    bool created = false;
    record->descriptor = Platform::Memory::OpenSharedObject(name, &created);
    if (record->descriptor < 0) {
        // Reads errno before the cleanup, whose munmap and close calls may overwrite it.
        SetOsError(errno);
        CloseSharedMemory(record);
        return nullptr;
    }

    // A segment shorter than its mappings would fault on first touch, so a failed resize is a
    // failed open.
    if (ftruncate(record->descriptor, static_cast<off_t>(headerSize + dataSize)) != 0) {
        SetOsError(errno);
        CloseSharedMemory(record);
        return nullptr;
    }

    // mmap needs a page-aligned offset, which is why the header area is rounded to whole pages. A
    // dataSize of 0 gives a zero-length mapping, which mmap refuses, so the open fails.
    void* data = mmap(nullptr, RoundUpToPage(dataSize, page), PROT_READ | PROT_WRITE, MAP_SHARED,
                      record->descriptor, static_cast<off_t>(headerSize));
    if (data == MAP_FAILED) {
        SetOsError(errno);
        CloseSharedMemory(record);
        return nullptr;
    }
    record->data = data;
    record->dataLength = dataSize;

    void* header =
        mmap(nullptr, headerSize, PROT_READ | PROT_WRITE, MAP_SHARED, record->descriptor, 0);
    if (header == MAP_FAILED) {
        SetOsError(errno);
        CloseSharedMemory(record);
        return nullptr;
    }
    record->header = header;
    return record;
}

void CloseSharedMemory(SharedMemory* record) {
    if (record == nullptr)
        return;
    if (record->data != MAP_FAILED) {
        // The unrounded length is enough, because munmap removes every page the range touches:
        // 5000 bytes release both 4096-byte pages. `dataLength` must therefore stay as
        // OpenSharedMemory set it.
        munmap(record->data, static_cast<std::size_t>(record->dataLength));
        record->data = MAP_FAILED;
    }
    if (record->header != MAP_FAILED) {
        munmap(record->header, GetSharedMemoryHeaderSize());
        record->header = MAP_FAILED;
    }
    if (record->descriptor >= 0) {
        close(record->descriptor);
        record->descriptor = -1;
    }
    delete record;
}

bool UnlinkSharedMemory(const char* name) {
    if (Platform::Memory::UnlinkSharedObject(name))
        return true;
    SetOsError(errno);
    return false;
}

}  // namespace Corvalen::Memory
