/*
 * Checks which slots the allocator picks from a given pattern of free ones, when a slot with
 * several holders becomes free, and how runs map to memory. Each case builds its own small cache,
 * so neither the process-wide one nor its block size matters here.
 */
#include "streaming/store/block_cache.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Corvalen::Storage {
namespace {

// A cache whose slots outside `free` are held once.
void HoldAllBut(BlockCache& cache, const std::set<int32_t>& free) {
    for (int32_t slot = 0; slot < kCacheSlots; ++slot) {
        // AddBlockUse asks for one byte, which rounds up to one slot. It raises the count without
        // an allocation, so the statistics stay at zero.
        if (free.count(slot) == 0)
            cache.AddBlockUse(slot, 0);
    }
}

std::set<int32_t> Slots(int32_t first, int32_t last) {
    std::set<int32_t> slots;
    for (int32_t slot = first; slot <= last; ++slot)
        slots.insert(slot);
    return slots;
}

std::set<int32_t> Join(std::initializer_list<std::set<int32_t>> parts) {
    std::set<int32_t> all;
    for (const auto& part : parts)
        all.insert(part.begin(), part.end());
    return all;
}

TEST(BlockCacheTest, AllocatesRunsFromTheFreeSlots) {
    struct Case {
        const char* name;
        std::set<int32_t> free;
        bool exact;
        int32_t count;
        int32_t start;  // expected
        int32_t length;
    };
    // In the case with 3, 5 and 2 free slots the searches start at 0, 4, 16 and 33. The last finds
    // nothing, and the run of 5 at slot 10 is the best seen.
    const std::vector<Case> cases = {
        {"longest run is capped at 127 slots", Slots(0, 127), false, 200, 0, 127},
        {"exact run after the used slots", Slots(10, 127), true, 4, 10, 4},
        {"exact run inside a longer free run", Slots(20, 60), true, 8, 20, 8},
        {"exact run too long for any free run", Join({Slots(0, 2), Slots(5, 9)}), true, 6, 0, 0},
        {"a run ending at the last slot is not searched for",
         Join({Slots(117, 118), Slots(120, 127)}), true, 8, 0, 0},
        {"longest of 3, 5 and 2 free slots", Join({Slots(0, 2), Slots(10, 14), Slots(30, 31)}),
         false, 10, 10, 5},
        {"first run of the asked length wins", Join({Slots(0, 2), Slots(10, 12)}), false, 3, 0, 3},
        {"nothing free", {}, false, 4, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockCache cache(64);
        HoldAllBut(cache, c.free);
        const CacheRun run =
            c.exact ? cache.AllocExactRun(c.count) : cache.AllocLongestRun(c.count);
        EXPECT_EQ(RunCount(run), c.length);
        if (c.length > 0) {
            EXPECT_EQ(RunStart(run), c.start);
            for (int32_t slot = c.start; slot < c.start + c.length; ++slot)
                EXPECT_EQ(cache.UseCount(slot), 1) << slot;
        }
    }
}

TEST(BlockCacheTest, SlotsFreeOnlyWhenEveryHolderGaveThemBack) {
    BlockCache cache(64);
    const CacheRun run = cache.AllocExactRun(3);
    ASSERT_EQ(RunCount(run), 3);
    // A queued write holds the run too.
    const CacheRun queued = cache.AddRunUses(RunStart(run), 0, 3 * 64 - 1);
    EXPECT_EQ(queued, run);
    EXPECT_EQ(cache.stats().slotsInUse, 3);
    cache.ReleaseRun(run);
    EXPECT_EQ(cache.UseCount(RunStart(run)), 1);
    EXPECT_EQ(RunStart(cache.AllocLongestRun(1)), 3);  // still held: the next run comes after
    cache.ReleaseRun(queued);
    EXPECT_EQ(cache.UseCount(RunStart(run)), 0);
    // The one left is slot 3, allocated while slots 0 to 2 were still held; together they made the
    // peak of 4.
    EXPECT_EQ(cache.stats().slotsInUse, 1);
    EXPECT_EQ(cache.stats().peakInUse, 4);
    EXPECT_EQ(RunStart(cache.AllocLongestRun(2)), 0);
}

TEST(BlockCacheTest, RunsAddressTheirOwnSlotMemory) {
    BlockCache cache(100);
    // Only the start slot decides the address: 5 slots of 100 bytes lie before slot 5, whatever
    // the run's length.
    EXPECT_EQ(cache.RunAddress(MakeCacheRun(5, 2)) - cache.RunAddress(MakeCacheRun(0, 1)), 500);
    EXPECT_EQ(RunCount(MakeCacheRun(3, 127)), 127);
    EXPECT_EQ(RunStart(MakeCacheRun(3, 127)), 3);
}

}  // namespace
}  // namespace Corvalen::Storage
