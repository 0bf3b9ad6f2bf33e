// The process-wide block cache: 128 slots of one block each, through which fetched data travels
// from the network to the storage thread's disk writes without an allocation per fetch.
//
// A CacheRun names consecutive slots in 16 bits: start slot in bits 0-6, slot count in bits
// 7-13, 0 for no run; a run never holds more than 127 slots. Each slot has a use count: the
// fetching code holds one use while it fills a run, and each queued write of the run holds one
// more until the storage thread has written it. A slot is free again when every use is given
// back.
//
// Threads: any thread. The cache mutex guards the use counts and statistics only; slot memory is
// written by the thread that holds a run's allocation and read by the storage thread while a
// queued write holds a use, so no two writers touch one slot. Lock order: the storage registry
// mutex before the cache mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace Corvalen::Storage {

inline constexpr int32_t kCacheSlots = 128;
inline constexpr int32_t kMaxRunSlots = kCacheSlots - 1;

using CacheRun = uint16_t;

constexpr CacheRun MakeCacheRun(int32_t start, int32_t count) {
    return static_cast<CacheRun>((start & 0x7F) | ((count & 0x7F) << 7));
}
constexpr int32_t RunStart(CacheRun run) {
    return run & 0x7F;
}
constexpr int32_t RunCount(CacheRun run) {
    return (run >> 7) & 0x7F;
}

struct BlockCacheStats {
    int32_t highWater = 0;  // greatest end of a run ever allocated
    int32_t longestRun = 0;
    int32_t slotsAllocated = 0;  // running total
    int32_t slotsInUse = 0;
    int32_t peakInUse = 0;
};

class BlockCache {
public:
    // Slots of `blockSize` bytes each, all free.
    explicit BlockCache(int32_t blockSize);
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;

    // The free run that begins at the first free slot from `first` on: as long as `count` at
    // most, ended by a used slot, never longer than 127. A count of 0 in the answer: no free
    // slot from `first` on.
    CacheRun FindFreeRun(int32_t count, int32_t first) const;
    // The longest free run of at most `count` slots (the first one of exactly `count` when there
    // is one), allocated with one use per slot; 0 when no slot is free.
    CacheRun AllocLongestRun(int32_t count);
    // A free run of exactly `count` slots, allocated; 0 when the search finds none.
    CacheRun AllocExactRun(int32_t count);
    // One more use of each of the ceil(length / block size) slots from slot
    // (offset / block size + start) mod 128; answers those slots as a run.
    CacheRun AddRunUses(int32_t start, int64_t offset, int64_t length);
    CacheRun AddBlockUse(int32_t start, int64_t offset);
    // One use less of each slot of the run; a run of 0 slots changes nothing.
    void ReleaseRun(CacheRun run);
    uint8_t* RunAddress(CacheRun run) const;
    // Waits until some slot is free (queued writes give theirs back as the storage thread
    // writes them), at most `timeoutMs`; whether one is.
    bool WaitForFreeSlot(uint32_t timeoutMs);

    int32_t blockSize() const { return blockSize_; }
    int32_t UseCount(int32_t slot) const;
    BlockCacheStats stats() const;

private:
    void MarkAllocated(CacheRun run);

    const int32_t blockSize_;
    std::unique_ptr<uint8_t[]> memory_;
    uint8_t uses_[kCacheSlots] = {};
    BlockCacheStats stats_;
    mutable std::recursive_mutex mutex_;
    std::mutex freedMutex_;
    std::condition_variable freed_;
};

// The process-wide cache, made on first use with the process block size of that moment; the
// block size must not change afterwards (slot addresses follow the first one).
BlockCache& GetBlockCache();
// Makes the process-wide cache now (start-up calls it before any storage exists).
void InitBlockCache();

}  // namespace Corvalen::Storage
