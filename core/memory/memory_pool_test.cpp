/*
 * Builds record chains by hand with the module's own Allocate, then checks what the pool teardown
 * leaves behind. Tests that involve a holder also compare the memory module's use count before and
 * after, since InitPool and DestroyPool must balance. The chain tests need no holder, because
 * FreePoolBlocks works on a bare record.
 */
#include "core/memory/memory_pool.h"

#include <gtest/gtest.h>

#include "core/memory/memory.h"
#include "core/module/module_registry.h"

namespace Corvalen::Memory {
namespace {

// Callers compare this with an earlier reading rather than a fixed number, because the module
// already holds a use of its own.
int16_t MemoryUses() {
    return Using::GetModuleRecord(kModuleName)->useCount;
}

// Pushes each block at the head of the list. Zeroed memory supplies the null link that ends the
// list and the null `next`, so a record with 0 blocks is valid too.
PoolRecord* NewRecord(int blocks) {
    auto* record = static_cast<PoolRecord*>(Allocate(sizeof(PoolRecord), kAllocateZeroed));
    for (int i = 0; i < blocks; ++i) {
        auto* block = static_cast<PoolBlock*>(Allocate(64, kAllocateZeroed));
        block->link = record->layers.link;
        record->layers.link = block;
    }
    return record;
}

// Leaks would show under LeakSanitizer; the checks here are on what is left behind.
TEST(MemoryPoolTest, FreeingLeavesOnlyTheFirstRecord) {
    PoolRecord* first = NewRecord(3);
    PoolRecord* tail = first;
    for (int i = 0; i < 4; ++i) {
        // The appended records own 0, 1, 2 and 3 blocks, so the walk also meets an empty list in
        // mid-chain.
        tail->next = NewRecord(i);
        tail = tail->next;
    }
    FreePoolBlocks(first);
    EXPECT_EQ(first->next, nullptr);
    EXPECT_EQ(first->layers.link, nullptr);
    Free(first);
    FreePoolBlocks(nullptr);
}

TEST(MemoryPoolTest, LongChainIsFreedWithoutDeepRecursion) {
    PoolRecord* first = NewRecord(1);
    PoolRecord* tail = first;
    for (int i = 0; i < 200000; ++i) {
        tail->next = NewRecord(1);
        tail = tail->next;
    }
    FreePoolBlocks(first);
    Free(first);
}

TEST(MemoryPoolTest, HolderHoldsAUseOfTheMemoryModule) {
    const int16_t before = MemoryUses();
    Pool holder;
    InitPool(&holder);
    EXPECT_EQ(holder.first, nullptr);
    EXPECT_EQ(MemoryUses(), before + 1);
    // Recursive: the archive engine may lock again while it holds the lock.
    ASSERT_EQ(pthread_mutex_lock(&holder.mutex), 0);
    EXPECT_EQ(pthread_mutex_lock(&holder.mutex), 0);
    pthread_mutex_unlock(&holder.mutex);
    pthread_mutex_unlock(&holder.mutex);

    holder.first = NewRecord(2);
    holder.first->next = NewRecord(2);
    DestroyPool(&holder);
    EXPECT_EQ(holder.first, nullptr);
    EXPECT_EQ(MemoryUses(), before);
}

TEST(MemoryPoolTest, GlobalHolderIsTornDownByItsShutdown) {
    ShutdownGlobalPool();  // nothing to do
    EXPECT_EQ(GetGlobalPool(), nullptr);

    const int16_t before = MemoryUses();
    // The holder must come from Allocate, unlike the stack holder above, because
    // ShutdownGlobalPool passes it to Free after destroying it.
    auto* holder = static_cast<Pool*>(Allocate(sizeof(Pool), kAllocateZeroed));
    InitPool(holder);
    holder->first = NewRecord(1);
    SetGlobalPool(holder);
    EXPECT_EQ(GetGlobalPool(), holder);

    ShutdownGlobalPool();
    EXPECT_EQ(GetGlobalPool(), nullptr);
    EXPECT_EQ(MemoryUses(), before);
}

}  // namespace
}  // namespace Corvalen::Memory
