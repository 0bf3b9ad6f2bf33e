// The sources a streamed file's storage reads through, and the process block size.
//
// A storage looks at a byte range through a short chain of sources: its backing store (the
// partial file, which knows which blocks are present), then its cache source; what is missing
// comes from the HTTP source. StorageRange travels through the chain and each source narrows or
// widens it.
//
// Threads: a source has no lock of its own; its storage serialises the calls that change it.
// The block size may be read from any thread; it is meant to be set before any storage exists.
#pragma once

#include <cstdint>

namespace Corvalen::Storage {

inline constexpr int32_t kDefaultBlockSize = 16384;

// The process block size: the unit of storage and of partial files, taken by each when it is
// made. SetBlockSize ignores sizes below 1.
int32_t GetBlockSize();
void SetBlockSize(int32_t blockSize);

struct StorageRange {
    int64_t offset = 0;
    int64_t length = 0;
    int32_t blockCount = 0;  // set by AlignToBlocks
    bool complete = true;
};

enum SourceKind : uint8_t {
    SOURCE_HTTP = 0,
    SOURCE_PARTIAL_FILE = 3,
    SOURCE_CACHE = 4,
};

class StorageSource {
public:
    explicit StorageSource(uint8_t kind) : kind_(kind) {}
    virtual ~StorageSource();
    StorageSource(const StorageSource&) = delete;
    StorageSource& operator=(const StorageSource&) = delete;

    // Fills `buffer` with the range.
    virtual bool Fetch(void* buffer, int64_t offset, int64_t length) = 0;
    // Moves the range's start past the blocks this source has; false when nothing of the range
    // is missing.
    virtual bool SkipPresentPrefix(StorageRange* range) = 0;
    // Cuts the range to its leading run of missing blocks; false when that run is empty.
    virtual bool MeasureMissingPrefix(StorageRange* range) = 0;
    // Widens the range to whole blocks, not past the data size, and sets its block count.
    virtual void AlignToBlocks(StorageRange* range) = 0;

    uint8_t kind() const { return kind_; }

private:
    uint8_t kind_;
};

class BackingStore : public StorageSource {
public:
    using StorageSource::StorageSource;
    virtual int32_t GetBlockSize() const = 0;
};

}  // namespace Corvalen::Storage
