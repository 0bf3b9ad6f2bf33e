// The two network-side sources of a storage: the cache source, which holds the place of a second
// local source and never has anything, and the HTTP source, which fetches a range of its file
// from the manifest's servers through the streaming transport.
//
// A failed fetch takes the servers whose location begins the URL out of use (those the manifest
// lets be deactivated), but never the last active server of the file: with it gone the file could
// not be fetched again for the rest of the process, while the server list's statistics already
// rank a failing server down and let it recover.
//
// Threads: HttpSource::Fetch may run on several threads at once; it takes no storage lock and
// holds a reference of the manifest's server list for the call.
#pragma once

#include <cstdint>

#include "streaming/storage/storage_source.h"

namespace Corvalen::Storage {

class CacheSource : public StorageSource {
public:
    CacheSource() : StorageSource(SOURCE_CACHE) {}
    bool Fetch(void*, int64_t, int64_t) override { return false; }
    bool SkipPresentPrefix(StorageRange*) override { return false; }
    bool MeasureMissingPrefix(StorageRange*) override { return false; }
    void AlignToBlocks(StorageRange*) override {}
};

class HttpSource : public StorageSource {
public:
    HttpSource(int32_t inode, int64_t dataSize)
        : StorageSource(SOURCE_HTTP), inode_(inode), dataSize_(dataSize) {}
    // Fills the buffer with exactly the range; false when the manifest has no enabled entry for
    // the file, downloads are disabled, the URL's scheme is neither "file://" nor "http://" or
    // the transfer fails.
    bool Fetch(void* buffer, int64_t offset, int64_t length) override;
    bool SkipPresentPrefix(StorageRange*) override { return false; }
    bool MeasureMissingPrefix(StorageRange*) override { return false; }
    void AlignToBlocks(StorageRange*) override {}

    int32_t inode() const { return inode_; }
    int64_t dataSize() const { return dataSize_; }

private:
    int32_t inode_;
    int64_t dataSize_;
};

}  // namespace Corvalen::Storage
