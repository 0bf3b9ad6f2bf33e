/*
 * Keeps one bump-allocated block per thread in a thread-local slot and falls back to the heap when
 * the block is missing or too full. GetThreadArena creates the block, ArenaAlloc only moves next
 * forward, and ResetArena moves it back.
 */
#include "archive/codec/codec_arena.h"

#include <cstdlib>
#include <new>

#include "core/thread/thread_local_storage.h"

namespace System_ZComp {
namespace {

Corvalen::ThreadLocalStorage::TlsKey g_arenaKey;

void DeleteArena(void* value) {
    delete static_cast<ZCompArena*>(value);
}

bool InBlock(const ZCompArena* arena, const void* pointer) {
    const auto* p = static_cast<const uint8_t*>(pointer);
    return arena != nullptr && p >= arena->block && p < arena->block + kArenaBlockSize;
}

}  // namespace

ZCompArena* GetThreadArena() {
    using namespace Corvalen::ThreadLocalStorage;
    // The key must exist before the slot is read; DeleteArena is registered with it to free the
    // arena at thread end.
    if (!CreateTlsKeyOnce(&g_arenaKey, &DeleteArena))
        return nullptr;
    auto* arena = static_cast<ZCompArena*>(GetValue(&g_arenaKey));
    if (arena != nullptr)
        return arena;
    // The block is left uninitialised: every stage writes what it later reads.
    arena = new (std::nothrow) ZCompArena;
    if (arena == nullptr)
        return nullptr;
    arena->next = arena->block;
    // An arena that cannot be stored would be lost to later calls and leak, so it is deleted.
    if (!SetValue(&g_arenaKey, arena)) {
        delete arena;
        return nullptr;
    }
    return arena;
}

void ReleaseThreadArena() {
    if (Corvalen::ThreadLocalStorage::IsCreated(&g_arenaKey))
        Corvalen::ThreadLocalStorage::ClearValue(&g_arenaKey);
}

void ResetArena(ZCompArena* arena) {
    if (arena != nullptr)
        arena->next = arena->block;
}

void* ArenaAlloc(ZCompArena* arena, size_t size) {
    // Without this check the rounding would wrap and a huge request would get a tiny block.
    if (size > SIZE_MAX - 7)
        return nullptr;
    const size_t rounded = (size + 7) & ~static_cast<size_t>(7);
    if (arena != nullptr) {
        const size_t left = static_cast<size_t>(arena->block + kArenaBlockSize - arena->next);
        if (rounded < left) {
            void* pointer = arena->next;
            arena->next += rounded;
            return pointer;
        }
    }
    // Asking for at least one byte keeps null as a sign of failure only.
    return std::malloc(rounded == 0 ? 1 : rounded);
}

void ArenaFree(ZCompArena* arena, void* pointer) {
    if (pointer != nullptr && !InBlock(arena, pointer))
        std::free(pointer);
}

}  // namespace System_ZComp
