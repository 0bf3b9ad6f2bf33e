/*
 * Hands out runs of fixed-size memory slots and takes them back by counting uses per slot. The
 * allocating calls search with FindFreeRun and mark what they found in the same hold of the
 * recursive mutex, so no other thread can take the slots in between. A holder that passes slots on
 * adds a use with AddRunUses before giving back its own, and ReleaseRun wakes the threads in
 * WaitForFreeSlot when a count falls to zero.
 */
#include "streaming/store/block_cache.h"

#include <algorithm>
#include <chrono>

#include "streaming/storage/storage_source.h"

namespace Corvalen::Storage {

BlockCache::BlockCache(int32_t blockSize)
    : blockSize_(blockSize),
      memory_(new uint8_t[static_cast<size_t>(kCacheSlots) * static_cast<size_t>(blockSize)]) {}

CacheRun BlockCache::FindFreeRun(int32_t count, int32_t first) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int32_t start = -1;
    int32_t length = 0;
    for (int32_t slot = std::max(first, 0); slot < kCacheSlots; ++slot) {
        if (uses_[slot] == 0) {
            if (start < 0)
                start = slot;
            ++length;
            if (length >= count)
                break;
        } else if (start >= 0) {
            break;
        }
    }
    if (start < 0)
        return 0;
    return MakeCacheRun(start, std::min(length, kMaxRunSlots));
}

// The caller holds the mutex and has just found the run free. Counts are set to 1, not raised, so
// on a used slot this would wipe out the other holders' uses.
void BlockCache::MarkAllocated(CacheRun run) {
    const int32_t start = RunStart(run);
    const int32_t count = RunCount(run);
    for (int32_t slot = start; slot < start + count; ++slot)
        uses_[slot] = 1;
    stats_.highWater = std::max(stats_.highWater, start + count);
    stats_.longestRun = std::max(stats_.longestRun, count);
    stats_.slotsAllocated += count;
    stats_.slotsInUse += count;
    stats_.peakInUse = std::max(stats_.peakInUse, stats_.slotsInUse);
}

CacheRun BlockCache::AllocLongestRun(int32_t count) {
    if (count <= 0)
        return 0;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    CacheRun best = 0;
    int32_t from = 0;
    while (from + RunCount(best) < kCacheSlots) {
        const CacheRun run = FindFreeRun(count, from);
        if (RunCount(run) == 0)
            break;
        // A run cut short by a used slot is followed by that slot, so the search resumes one past
        // it: after free slots 0 to 2 it goes on at 4.
        from = RunStart(run) + RunCount(run) + 1;
        if (RunCount(run) > RunCount(best))
            best = run;
        if (RunCount(run) == count)
            break;
    }
    if (RunCount(best) > 0)
        MarkAllocated(best);
    return RunCount(best) > 0 ? best : 0;
}

CacheRun BlockCache::AllocExactRun(int32_t count) {
    if (count <= 0 || count > kMaxRunSlots)
        return 0;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    CacheRun run = 0;
    int32_t from = 0;
    while (count + from < kCacheSlots) {
        run = FindFreeRun(count, from);
        if (RunCount(run) == 0)
            break;
        from = RunStart(run) + RunCount(run) + 1;
        if (RunCount(run) == count)
            break;
    }
    if (RunCount(run) != count)
        return 0;
    MarkAllocated(run);
    return run;
}

CacheRun BlockCache::AddRunUses(int32_t start, int64_t offset, int64_t length) {
    const int64_t n = (length + blockSize_ - 1) / blockSize_;
    if (n <= 0)
        return 0;
    const int32_t first = static_cast<int32_t>((offset / blockSize_ + start) % kCacheSlots);
    // A run cannot wrap round: 4 slots asked from slot 126 are cut to 2, and the answer tells the
    // caller how many it holds.
    const int32_t count = static_cast<int32_t>(std::min<int64_t>(n, kCacheSlots - first));
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // slotsInUse is not raised here because MarkAllocated has counted the slot already; a further
    // use belongs on a slot that somebody holds.
    for (int32_t slot = first; slot < first + count; ++slot)
        ++uses_[slot];
    return MakeCacheRun(first, count);
}

CacheRun BlockCache::AddBlockUse(int32_t start, int64_t offset) {
    return AddRunUses(start, offset, 1);
}

void BlockCache::ReleaseRun(CacheRun run) {
    const int32_t start = RunStart(run);
    const int32_t count = RunCount(run);
    if (count == 0)
        return;
    bool anyFreed = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (int32_t slot = start; slot < start + count && slot < kCacheSlots; ++slot) {
            if (uses_[slot] == 0)
                continue;
            if (--uses_[slot] == 0) {
                --stats_.slotsInUse;
                anyFreed = true;
            }
        }
    }
    // Passing through freedMutex_ means a waiter either has yet to test the counts or is already
    // asleep, so the notification cannot fall between its test and its sleep. mutex_ is released
    // first because the waiter takes the two in the opposite order.
    if (anyFreed) {
        { std::lock_guard<std::mutex> lock(freedMutex_); }
        freed_.notify_all();
    }
}

bool BlockCache::WaitForFreeSlot(uint32_t timeoutMs) {
    auto anyFree = [this] {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (const uint8_t uses : uses_) {
            if (uses == 0)
                return true;
        }
        return false;
    };
    std::unique_lock<std::mutex> lock(freedMutex_);
    // A true answer reserves nothing: another thread may take the slot first, so the caller has to
    // allocate and check the result.
    return freed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), anyFree);
}

uint8_t* BlockCache::RunAddress(CacheRun run) const {
    return memory_.get() + static_cast<size_t>(RunStart(run)) * static_cast<size_t>(blockSize_);
}

int32_t BlockCache::UseCount(int32_t slot) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return slot >= 0 && slot < kCacheSlots ? uses_[slot] : 0;
}

BlockCacheStats BlockCache::stats() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return stats_;
}

BlockCache& GetBlockCache() {
    static BlockCache cache(GetBlockSize());
    return cache;
}

void InitBlockCache() {
    (void)GetBlockCache();
}

}  // namespace Corvalen::Storage
