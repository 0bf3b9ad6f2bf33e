/*
 * Checks the arena through its addresses: where the block's allocations land, when the heap takes
 * over, and that threads do not share an arena. The last two tests use threads of their own.
 */
#include "archive/codec/codec_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

namespace System_ZComp {
namespace {

bool InBlock(const ZCompArena* arena, const void* p) {
    const auto* byte = static_cast<const uint8_t*>(p);
    return byte >= arena->block && byte < arena->block + kArenaBlockSize;
}

TEST(CodecArenaTest, HandsOutRoundedBlockMemoryUntilItRunsShort) {
    ZCompArena* arena = GetThreadArena();
    ASSERT_NE(arena, nullptr);
    // The arena belongs to the thread and outlives a single test, so the offsets below hold only
    // after a reset.
    ResetArena(arena);
    void* first = ArenaAlloc(arena, 1);
    // Sizes 1, 13 and 16 round to 8, 16 and 16, which gives the offsets 0, 8 and 24 and leaves
    // next at 40.
    void* second = ArenaAlloc(arena, 13);
    void* third = ArenaAlloc(arena, 16);
    EXPECT_EQ(first, arena->block);
    EXPECT_EQ(static_cast<uint8_t*>(second), arena->block + 8);
    EXPECT_EQ(static_cast<uint8_t*>(third), arena->block + 24);
    EXPECT_EQ(arena->next, arena->block + 40);

    // A request that reaches the end of the block goes to the heap.
    const size_t left = static_cast<size_t>(arena->block + kArenaBlockSize - arena->next);
    // 299960 bytes are left, and a request for exactly that many is not below the space left.
    void* heap = ArenaAlloc(arena, left);
    EXPECT_FALSE(InBlock(arena, heap));
    void* last = ArenaAlloc(arena, left - 8);
    EXPECT_TRUE(InBlock(arena, last));
    ArenaFree(arena, heap);  // back to the heap (ASan reports a leak otherwise)
    ArenaFree(arena, last);  // nothing
    ArenaFree(arena, nullptr);
    EXPECT_EQ(arena->next, arena->block + kArenaBlockSize - 8);

    ResetArena(arena);
    EXPECT_EQ(arena->next, arena->block);
}

TEST(CodecArenaTest, WithoutArenaEverythingIsHeap) {
    void* p = ArenaAlloc(nullptr, 64);
    ASSERT_NE(p, nullptr);
    ArenaFree(nullptr, p);
    ResetArena(nullptr);
}

TEST(CodecArenaTest, EachThreadHasItsOwn) {
    ZCompArena* mine = GetThreadArena();
    EXPECT_EQ(GetThreadArena(), mine);
    ZCompArena* other = nullptr;
    std::thread thread([&] { other = GetThreadArena(); });
    thread.join();
    EXPECT_NE(other, nullptr);
    // The first arena is still alive when the second is allocated, so their addresses must differ.
    EXPECT_NE(other, mine);
}

TEST(CodecArenaTest, ReleaseDeletesTheArena) {
    // A new thread is sure to start without an arena.
    std::thread thread([] {
        ReleaseThreadArena();  // none yet: nothing happens
        ZCompArena* arena = GetThreadArena();
        ASSERT_NE(arena, nullptr);
        ReleaseThreadArena();
        ZCompArena* again = GetThreadArena();
        ASSERT_NE(again, nullptr);
        // The two pointers are not compared, since the heap may hand out the same address again.
        EXPECT_EQ(again->next, again->block);
    });
    thread.join();
}

}  // namespace
}  // namespace System_ZComp
