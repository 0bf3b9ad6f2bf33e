#include "core/memory/memory_pool.h"

#include <atomic>

#include "core/lock/mutex.h"
#include "core/memory/memory.h"
#include "core/module/module_registry.h"

namespace Corvalen::Memory {
namespace {

std::atomic<Pool*> g_globalPool{nullptr};

void FreeBlockList(PoolLayerTable* table) {
    PoolBlock* block = table->link;
    while (block != nullptr) {
        PoolBlock* next = block->link;
        Free(block);
        block = next;
    }
    table->link = nullptr;
}

}  // namespace

void InitPool(Pool* holder) {
    if (holder == nullptr)
        return;
    holder->first = nullptr;
    Using::Acquire(kModuleName);
    Lock::InitRecursiveMutex(&holder->mutex);
}

// Each later record is freed with its blocks in chain order. A loop rather than recursion, so
// that a long chain cannot run out of stack; the records freed are the same.
void FreePoolBlocks(PoolRecord* record) {
    if (record == nullptr)
        return;
    PoolRecord* next = record->next;
    record->next = nullptr;
    while (next != nullptr) {
        PoolRecord* after = next->next;
        FreeBlockList(&next->layers);
        Free(next);
        next = after;
    }
    FreeBlockList(&record->layers);
}

void DestroyPool(Pool* holder) {
    if (holder == nullptr)
        return;
    if (holder->first != nullptr) {
        FreePoolBlocks(holder->first);
        Free(holder->first);
        holder->first = nullptr;
    }
    Lock::DestroyMutex(&holder->mutex);
    Using::Release(kModuleName);
}

Pool* GetGlobalPool() {
    return g_globalPool.load();
}

void SetGlobalPool(Pool* holder) {
    g_globalPool.store(holder);
}

void ShutdownGlobalPool() {
    Pool* holder = g_globalPool.exchange(nullptr);
    if (holder == nullptr)
        return;
    DestroyPool(holder);
    Free(holder);
}

}  // namespace Corvalen::Memory
