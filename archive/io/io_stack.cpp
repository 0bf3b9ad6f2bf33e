/*
 * Builds layer stacks and caches one for each build mask, so files opened with the same mask share
 * it. GetIOStack looks up the mask, has BuildIOStack push layer templates one by one onto a
 * terminal layer, and appends the finished node to a list in the global pool. Lookups walk that
 * list without a lock, which relies on nodes being complete before they are linked and on appends
 * being made under the pool mutex. The first request also registers the module whose shutdown
 * callback tears the pool down.
 */
#include "archive/io/io_stack.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <mutex>

#include "archive/io/attributes_layer.h"
#include "archive/io/base_layers.h"
#include "archive/io/delta_layer.h"
#include "archive/io/lock_layer.h"
#include "archive/io/md5_block_layer.h"
#include "archive/io/metadata_layer.h"
#include "core/memory/memory.h"
#include "core/memory/memory_pool.h"
#include "core/module/module_registry.h"

namespace System_Kovex {
namespace {

using Corvalen::Memory::Pool;
using Corvalen::Memory::PoolBlock;
using Corvalen::Memory::PoolRecord;

// A private copy of a layer below the top of a stack. Its block link mirrors the layer's lower
// link, so the memory module's pool teardown frees a stack's copies by walking the blocks.
struct LayerCopy {
    PoolBlock block;
    IOLayer layer;
};

// One cached stack. The pool record comes first, so a record pointer is a node pointer.
struct StackNode {
    PoolRecord record;
    uint32_t mask;
    IOLayer top;
};

// Valid only for a layer stored inside a LayerCopy, as each record below the top is; the top
// itself lies in a StackNode or in the caller's storage.
LayerCopy* CopyOf(IOLayer* layer) {
    return reinterpret_cast<LayerCopy*>(reinterpret_cast<char*>(layer) -
                                        offsetof(LayerCopy, layer));
}

bool TerminalFails(IOLayer*, IORequest*) {
    return false;
}

bool TerminalSpan(IOLayer*, IORequest*) {
    return true;  // a range maps to itself
}

constexpr IOLayer kTerminalLayer = [] {
    IOLayer layer{};
    for (uint32_t s = 0; s < kIOOperationCount; ++s)
        layer.ops[s] = &TerminalFails;
    layer.ops[IO_OP_GET_PHYSICAL_SPAN] = &TerminalSpan;
    return layer;
}();

// All slots are null, so pushing this adds a record and moves each implementation up one level
// without changing what runs.
constexpr IOLayer kHookLayer{};

// Serialises the first registration (and one after a shutdown). Never destroyed: stacks may be
// asked for from exit-time code.
std::mutex g_registrationMutex;
// Uses of the stack manager module this engine took and still has to give back at exit.
int g_pendingModuleUses = 0;
bool g_exitHandlerInstalled = false;

void DropModuleUsesAtExit() {
    int uses;
    {
        // The count is taken under the lock but the releases run after it is given up, so a
        // shutdown callback they trigger does not run with this mutex held.
        std::lock_guard<std::mutex> guard(g_registrationMutex);
        uses = g_pendingModuleUses;
        g_pendingModuleUses = 0;
    }
    for (; uses > 0; --uses)
        Corvalen::Using::Release(kIOStackManagerModule);
}

Pool* GetCache() {
    if (Pool* pool = Corvalen::Memory::GetGlobalPool())
        return pool;
    std::lock_guard<std::mutex> guard(g_registrationMutex);
    if (Pool* pool = Corvalen::Memory::GetGlobalPool())
        return pool;
    Corvalen::Using::Acquire(kIOStackManagerModule);
    Corvalen::Using::SetShutdownCallback(kIOStackManagerModule, &ShutdownIOStackManager);
    // Counted before the allocation below can fail: one failed try followed by a successful one
    // leaves 2 uses, and the exit handler releases both.
    ++g_pendingModuleUses;
    if (!g_exitHandlerInstalled && std::atexit(&DropModuleUsesAtExit) == 0)
        g_exitHandlerInstalled = true;
    auto* pool = static_cast<Pool*>(
        Corvalen::Memory::Allocate(sizeof(Pool), Corvalen::Memory::kAllocateZeroed));
    if (pool == nullptr)
        return nullptr;
    Corvalen::Memory::InitPool(pool);
    // Set only after InitPool, because the first check in GetCache can pick the pool up without
    // the mutex.
    Corvalen::Memory::SetGlobalPool(pool);
    return pool;
}

PoolRecord* LoadLink(PoolRecord*& link) {
    return std::atomic_ref<PoolRecord*>(link).load(std::memory_order_acquire);
}

IOLayer* FindNode(Pool* pool, uint32_t mask) {
    // The acquire loads pair with the release store in GetIOStack, so a node seen here has its
    // mask and stack fully written.
    for (PoolRecord* r = LoadLink(pool->first); r != nullptr; r = LoadLink(r->next)) {
        StackNode* node = reinterpret_cast<StackNode*>(r);
        if (node->mask == mask)
            return &node->top;
    }
    return nullptr;
}

void FreeNode(StackNode* node) {
    FreeIOLayerCopies(&node->top);
    Corvalen::Memory::Free(node);
}

}  // namespace

const IOLayer& GetTerminalLayer() {
    return kTerminalLayer;
}

const IOLayer& GetHookLayerTemplate() {
    return kHookLayer;
}

const IOLayer* GetOptionalLayerTemplate(uint32_t bit) {
    switch (bit) {
        case kLayerAttributes:
            return &GetAttributesLayerTemplate();
        case kLayerAlignUnit:
            return &GetAlignUnitLayerTemplate();
        case kLayerWriteVerify:
            return &GetWriteVerifyLayerTemplate();
        case kLayerLock:
            return &GetLockLayerTemplate();
        case kLayerMetadata:
            return &GetMetadataLayerTemplate();
        case kLayerMd5Blocks:
            return &GetMd5BlockLayerTemplate();
        case kLayerDelta:
            return &GetDeltaLayerTemplate();
        default:
            return nullptr;
    }
}

bool PushIOLayer(IOLayer* top, const IOLayer& layerTemplate) {
    auto* copy = static_cast<LayerCopy*>(
        Corvalen::Memory::Allocate(sizeof(LayerCopy), Corvalen::Memory::kAllocateZeroed));
    if (copy == nullptr)
        return false;
    copy->layer = *top;
    copy->block.payload = &copy->layer;
    copy->block.link = top->lower != nullptr ? &CopyOf(top->lower)->block : nullptr;

    *top = layerTemplate;
    top->lower = &copy->layer;
    top->mask = layerTemplate.mask | copy->layer.mask;
    for (uint32_t s = 0; s < kIOOperationCount; ++s) {
        if (layerTemplate.ops[s] != nullptr)
            continue;
        // Going down from the top, each layer takes the slot below it before that slot is
        // overwritten, so implementations move up one record and the bottom gets null. Pushing A
        // without a read slot onto the terminal puts TerminalFails in A; pushing B with a read
        // slot then leaves A alone, and a read B forwards reaches TerminalFails there. An
        // operation can therefore be called with a layer record that did not come from its own
        // template.
        for (IOLayer* layer = top; layer != nullptr; layer = layer->lower)
            layer->ops[s] = layer->lower != nullptr ? layer->lower->ops[s] : nullptr;
    }
    return true;
}

void FreeIOLayerCopies(IOLayer* top) {
    IOLayer* layer = top->lower;
    top->lower = nullptr;
    while (layer != nullptr) {
        IOLayer* next = layer->lower;
        Corvalen::Memory::Free(CopyOf(layer));
        layer = next;
    }
}

bool BuildIOStack(IOLayer* top, uint32_t mask) {
    *top = kTerminalLayer;
    const IOLayer* order[12] = {};
    int count = 0;
    // At most one base layer is chosen: archive read wins over memory, and memory over disk. Later
    // entries lie higher, so the lock layer, when asked for, ends up on top.
    if (mask & kLayerArchiveRead)
        order[count++] = &GetArchiveReadLayerTemplate();
    else if (mask & kLayerMemory)
        order[count++] = &GetMemoryLayerTemplate();
    else if (mask & kLayerDisk)
        order[count++] = &GetDiskLayerTemplate();
    if (!(mask & kLayerBaseOffset))
        order[count++] = &GetBaseOffsetLayerTemplate();
    if (mask & kLayerDelta)
        order[count++] = GetOptionalLayerTemplate(kLayerDelta);
    if (mask & kLayerAttributes)
        order[count++] = GetOptionalLayerTemplate(kLayerAttributes);
    if (mask & kLayerHook)
        order[count++] = &kHookLayer;
    // This bit brings in both layers, with aligned unit above write verify; kLayerAlignUnit by
    // itself adds nothing here.
    if (mask & kLayerWriteVerify) {
        order[count++] = GetOptionalLayerTemplate(kLayerWriteVerify);
        order[count++] = GetOptionalLayerTemplate(kLayerAlignUnit);
    }
    if (mask & kLayerMetadata)
        order[count++] = GetOptionalLayerTemplate(kLayerMetadata);
    if (mask & kLayerMd5Blocks)
        order[count++] = GetOptionalLayerTemplate(kLayerMd5Blocks);
    if (mask & kLayerLock)
        order[count++] = GetOptionalLayerTemplate(kLayerLock);

    for (int i = 0; i < count; ++i) {
        if (order[i] == nullptr)
            continue;
        if (!PushIOLayer(top, *order[i])) {
            // Leaves a bare terminal with no copies, so GetIOStack can free the node directly.
            FreeIOLayerCopies(top);
            *top = kTerminalLayer;
            return false;
        }
    }
    return true;
}

IOLayer* GetIOStack(uint32_t mask) {
    Pool* pool = GetCache();
    if (pool == nullptr)
        return nullptr;
    if (IOLayer* found = FindNode(pool, mask))
        return found;

    auto* node = static_cast<StackNode*>(
        Corvalen::Memory::Allocate(sizeof(StackNode), Corvalen::Memory::kAllocateZeroed));
    if (node == nullptr)
        return nullptr;
    // The key is the mask asked for, not top.mask, because the base-offset bit means absent in the
    // one and present in the other.
    node->mask = mask;
    if (!BuildIOStack(&node->top, mask)) {
        Corvalen::Memory::Free(node);
        return nullptr;
    }
    node->record.key = node;
    // Links the pool record to the first copy's block; the top needs no block because it is part
    // of the node.
    node->record.layers.link =
        node->top.lower != nullptr ? &CopyOf(node->top.lower)->block : nullptr;

    pthread_mutex_lock(&pool->mutex);
    // The stack was built without the lock, so the mask is looked up again; the losing thread
    // frees its own node and the final FindNode returns the winner's.
    if (FindNode(pool, mask) != nullptr) {
        FreeNode(node);  // another thread was first
    } else {
        PoolRecord** link = &pool->first;
        while (LoadLink(*link) != nullptr)
            link = &(*link)->next;
        std::atomic_ref<PoolRecord*>(*link).store(&node->record, std::memory_order_release);
    }
    pthread_mutex_unlock(&pool->mutex);
    return FindNode(pool, mask);
}

void ShutdownIOStackManager() {
    Corvalen::Memory::ShutdownGlobalPool();
}

}  // namespace System_Kovex
