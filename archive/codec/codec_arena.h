// The per-thread codec arena: one 300,000-byte block from which the zlib and LZMA stages take
// their working memory, so that an ordinary sector never reaches the heap.
//
// Contract: a stage calls ResetArena before it starts and then allocates through ArenaAlloc /
// ArenaFree (or the zlib and liblzma adapters of its own file). Nothing is ever returned to the
// block piecewise; the next reset reclaims it all, so the memory of one stage must be dead
// before the next stage on the same thread begins. Requests that do not fit in what is left of
// the block come from the heap and go back to it on ArenaFree.
//
// Threads: each thread has its own arena, made on first use and deleted when the thread ends
// (or by ReleaseThreadArena); an arena is never handed to another thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace System_ZComp {

inline constexpr size_t kArenaBlockSize = 300000;

struct ZCompArena {
    alignas(16) uint8_t block[kArenaBlockSize];
    uint8_t* next;  // first free byte of block
};

// The calling thread's arena, made on first use; null only when it cannot be allocated (the
// allocation functions then use the heap for everything).
ZCompArena* GetThreadArena();
// Deletes the calling thread's arena at once and clears its slot; a later GetThreadArena makes
// a new one. Nothing happens on a thread without an arena.
void ReleaseThreadArena();

// Makes the whole block free again. A null arena is allowed.
void ResetArena(ZCompArena* arena);
// `size` bytes, 8-byte aligned: from the block when the size, rounded up to a multiple of 8,
// is below the space left, otherwise from the heap. Null when the heap refuses.
void* ArenaAlloc(ZCompArena* arena, size_t size);
// Nothing for memory inside the block; memory from the heap is freed. Null is allowed.
void ArenaFree(ZCompArena* arena, void* pointer);

}  // namespace System_ZComp
