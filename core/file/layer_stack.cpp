/*
 * Runs file requests through linked lists of reference-counted slot tables that can be edited
 * while requests are in flight. A walk copies the stack's LayerRef and steps down node by node,
 * holding a count on the node it stands on, so it needs no global lock. Pushes, pops, swaps and
 * in-place replacements take MutationGuard instead. The process-wide list sits in GlobalCell:
 * GetGlobalStack puts a default node there, and the first request to reach that node makes
 * BuildDefaultStack splice in the real layers.
 */
#include "core/file/layer_stack.h"

#include <sched.h>

#include <vector>

#include "core/file/inode_module.h"
#include "core/file/null_layer.h"
#include "core/file/posix_layer.h"
#include "core/file/streaming_hooks.h"
#include "core/lock/atomic.h"
#include "core/lock/mutex.h"
#include "core/module/module_use.h"

namespace Corvalen::File {
namespace {

// Serialises every change of a stack's shape. Never destroyed: file operations may run from
// other objects' exit-time destructors.
Lock::Mutex& MutationLock() {
    static Lock::Mutex* mutex = new Lock::Mutex();
    return *mutex;
}

// The guard nests on one thread: ReplaceLayerIn reaches ReplaceSlot, and BuildDefaultStack calls
// PushLayer, while already holding it. The mutex behind it therefore has to be recursive.
class MutationGuard {
public:
    MutationGuard() { MutationLock().Lock(); }
    ~MutationGuard() { MutationLock().Unlock(); }
    MutationGuard(const MutationGuard&) = delete;
    MutationGuard& operator=(const MutationGuard&) = delete;
};

// The process-wide cell; empty means "no stack". Never destroyed, like the lock.
LayerRef& GlobalCell() {
    static LayerRef* cell = new LayerRef();
    return *cell;
}

const FileSystemOps* GetIdentity(const FileSystemLayer* node) {
    return __atomic_load_n(&node->identity, __ATOMIC_ACQUIRE);
}

void SetIdentity(FileSystemLayer* node, const FileSystemOps* table) {
    __atomic_store_n(&node->identity, table, __ATOMIC_RELEASE);
}

// The handles of "Corvalen::Inode" and "Corvalen::File". They live here, with the stack every
// file operation goes through, so that any program doing file operations links both.
struct InodeModuleHandle {
    InodeModuleHandle() { RegisterInodeModule(); }  // also: "Corvalen::File" on "Corvalen::Inode"
    ~InodeModuleHandle() { Using::Release(Inode::kModuleName); }
    InodeModuleHandle(const InodeModuleHandle&) = delete;
    InodeModuleHandle& operator=(const InodeModuleHandle&) = delete;
};
CORVALEN_MODULE_STARTUP(Using::kStartupInode) InodeModuleHandle g_inodeModule;

struct FileModuleHandle : Using::ModuleUse {
    FileModuleHandle()
        : ModuleUse("Corvalen::File", &ShutdownFileModule,
                    {"Corvalen::Memory", "Corvalen::ThreadLocalStorage"}) {}
};
CORVALEN_MODULE_STARTUP(Using::kStartupFile) FileModuleHandle g_fileModule;

constexpr FileSystemOps MakeDefaultTable() {
    FileSystemOps ops{};
    for (auto& slot : ops.slots)
        slot = &BuildDefaultStack;
    return ops;
}

// The nodes of a stack from the top down, each held by a reference.
std::vector<LayerRef> CollectNodes(LayerRef* stack) {
    std::vector<LayerRef> nodes;
    LayerRef walker(*stack);
    while (FileSystemLayer* node = walker.Get()) {
        // The copy adds a count for the vector, so the nodes stay valid while a caller relinks the
        // stack during its loop, as BuildDefaultStack does.
        nodes.push_back(walker);
        walker = node->next;
    }
    return nodes;
}

// An op is a slot number times 8: op 24 names slot 3, while 25 fails the remainder test. The range
// test keeps indexing inside slots[].
bool ValidOp(uint64_t op) {
    return op % 8 == 0 && SlotOfOp(op) < kSlotCount;
}

}  // namespace

// --- LayerRef ------------------------------------------------------------------------------

LayerRef::LayerRef(FileSystemLayer* node) {
    RetainNode(node);
    node_.store(node, std::memory_order_release);
}

LayerRef::LayerRef(const LayerRef& other) {
    node_.store(other.Acquire(), std::memory_order_release);
}

LayerRef::LayerRef(LayerRef&& other) noexcept {
    node_.store(other.Exchange(nullptr), std::memory_order_release);
}

LayerRef& LayerRef::operator=(const LayerRef& other) {
    // The order is Acquire, Exchange, then release of the old node. Walks depend on it in walker =
    // node->next: the release may free node and the field being read, but the next node is already
    // counted.
    if (this != &other)
        ReleaseNode(Exchange(other.Acquire()));
    return *this;
}

LayerRef& LayerRef::operator=(LayerRef&& other) noexcept {
    if (this != &other)
        ReleaseNode(Exchange(other.Exchange(nullptr)));
    return *this;
}

LayerRef::~LayerRef() {
    ReleaseNode(Exchange(nullptr));
}

void LayerRef::LockRef() const {
    // While the lock is taken, the inner loop only reads, so waiters do not keep writing to it.
    // Once the counter passes 64 they yield, letting a preempted holder run.
    for (int spins = 0; lock_.exchange(1, std::memory_order_acquire) != 0; ++spins) {
        while (lock_.load(std::memory_order_relaxed) != 0) {
            if (++spins > 64)
                sched_yield();
        }
    }
}

void LayerRef::UnlockRef() const {
    lock_.store(0, std::memory_order_release);
}

FileSystemLayer* LayerRef::Acquire() const {
    LockRef();
    FileSystemLayer* node = node_.load(std::memory_order_relaxed);
    RetainNode(node);
    UnlockRef();
    return node;
}

FileSystemLayer* LayerRef::Exchange(FileSystemLayer* node) {
    LockRef();
    FileSystemLayer* old = node_.load(std::memory_order_relaxed);
    node_.store(node, std::memory_order_release);
    UnlockRef();
    return old;
}

void LayerRef::Assign(FileSystemLayer* node) {
    if (Get() == node)
        return;
    // The new node is counted first because the old one may own it: in
    // ref.Assign(ref->next.Get()), releasing first could free the very node about to be stored.
    RetainNode(node);
    ReleaseNode(Exchange(node));
}

void LayerRef::Swap(LayerRef& other) {
    if (this == &other)
        return;
    // Locking in address order means a.Swap(b) and b.Swap(a) on two threads start with the same
    // lock, so neither can hold one while waiting for the other.
    LayerRef* first = this < &other ? this : &other;
    LayerRef* second = this < &other ? &other : this;
    first->LockRef();
    second->LockRef();
    FileSystemLayer* mine = node_.load(std::memory_order_relaxed);
    node_.store(other.node_.load(std::memory_order_relaxed), std::memory_order_release);
    other.node_.store(mine, std::memory_order_release);
    second->UnlockRef();
    first->UnlockRef();
}

// --- nodes ---------------------------------------------------------------------------------

FileSystemLayer* MakeLayer(const FileSystemOps* table) {
    auto* node = new FileSystemLayer();
    if (table != nullptr)
        node->ops = *table;
    node->identity = table;
    // The first holder brings this to 1. Assign and the LayerRef constructor count by themselves,
    // but Exchange does not, so PushLayer and SwapGlobalStack call RetainNode before it.
    node->references = 0;
    return node;
}

void RetainNode(FileSystemLayer* node) {
    if (node != nullptr)
        Lock::AtomicIncrement(&node->references);
}

void ReleaseNode(FileSystemLayer* node) {
    // A loop, not recursion through the destructors, so a long chain frees in constant stack.
    while (node != nullptr) {
        if (Lock::AtomicDecrement(&node->references) != 0)
            return;
        // Moves the count on the next node into this loop, leaving the destructor nothing to
        // release. With counts 1, 2, 1 the first node is freed, the second drops to 1, and the
        // loop stops there.
        FileSystemLayer* next = node->next.Exchange(nullptr);
        delete node;
        node = next;
    }
}

SlotFunction GetSlot(const FileSystemLayer* node, uint64_t op) {
    if (node == nullptr || !ValidOp(op))
        return nullptr;
    return __atomic_load_n(&node->ops.slots[SlotOfOp(op)], __ATOMIC_ACQUIRE);
}

void SetSlot(FileSystemLayer* node, uint64_t op, SlotFunction entry) {
    if (node == nullptr || !ValidOp(op))
        return;
    __atomic_store_n(&node->ops.slots[SlotOfOp(op)], entry, __ATOMIC_RELEASE);
}

// --- dispatch ------------------------------------------------------------------------------

bool Dispatch(LayerRef* stack, FileRequest* request) {
    if (stack == nullptr || request == nullptr || !ValidOp(request->op))
        return false;
    LayerRef walker(*stack);
    while (FileSystemLayer* node = walker.Get()) {
        // The entry is read once into a local; reading it again for the call could yield null
        // after a concurrent SetSlot.
        if (SlotFunction entry = GetSlot(node, request->op)) {
            // The walker's destructor drops the reference, also when the entry throws.
            return entry(&walker, request);
        }
        walker = node->next;
    }
    return false;
}

bool DispatchBelow(LayerRef* link, FileRequest* request) {
    FileSystemLayer* node = link != nullptr ? link->Get() : nullptr;
    if (node == nullptr)
        return false;
    return Dispatch(&node->next, request);
}

// --- stack changes -------------------------------------------------------------------------

void AssignLayerRef(LayerRef* reference, FileSystemLayer* node) {
    if (reference != nullptr)
        reference->Assign(node);
}

void PushLayer(LayerRef* stack, const FileSystemOps* table) {
    if (stack == nullptr)
        return;
    FileSystemLayer* node = MakeLayer(table);
    MutationGuard guard;
    // Linked before the exchange publishes the node, so no walk sees it without the layers below.
    // The old top's count goes from 1 to 2 here and back to 1 after the exchange.
    node->next = *stack;
    RetainNode(node);
    ReleaseNode(stack->Exchange(node));
}

bool PopLayer(LayerRef* stack, const FileSystemOps* table) {
    if (stack == nullptr)
        return false;
    FileSystemLayer* old = nullptr;
    {
        MutationGuard guard;
        FileSystemLayer* top = stack->Get();
        if (top == nullptr || GetIdentity(top) != table)
            return false;
        // The popped node keeps its own next for requests still inside it, so the stack needs a
        // separate count on the new top, which Acquire supplies.
        old = stack->Exchange(top->next.Acquire());
    }
    ReleaseNode(old);
    return true;
}

void FindLayerIn(LayerRef* out, LayerRef* stack, const FileSystemOps* table) {
    if (out == nullptr)
        return;
    if (stack == nullptr) {
        out->Reset();
        return;
    }
    LayerRef walker(*stack);
    while (FileSystemLayer* node = walker.Get()) {
        if (GetIdentity(node) == table) {
            out->Assign(node);
            return;
        }
        walker = node->next;
    }
    out->Reset();
}

void FindLayer(LayerRef* out, const FileSystemOps* table) {
    FindLayerIn(out, GetGlobalStack(), table);
}

LayerRef* GetGlobalStack() {
    LayerRef& cell = GlobalCell();
    if (!cell) {
        MutationGuard guard;
        // Tested again under the lock: two threads may both have found the cell empty, and a
        // second Assign would discard the first node with any layers pushed onto it.
        if (!cell)
            cell.Assign(MakeLayer(&FileStack_Default));
    }
    return &cell;
}

void GetNativeStack(LayerRef* out) {
    if (out == nullptr)
        return;
    LayerRef* global = GetGlobalStack();
    LayerRef walker(*global);
    const LayerRef whole(walker);
    const FileSystemOps* streaming = GetStreamingLayer();
    while (FileSystemLayer* node = walker.Get()) {
        if (streaming != nullptr && GetIdentity(node) == streaming) {
            *out = node->next;
            return;
        }
        walker = node->next;
    }
    *out = whole;
}

void SwapGlobalStack(LayerRef* cell) {
    if (cell == nullptr)
        return;
    MutationGuard guard;
    LayerRef* global = GetGlobalStack();
    if (cell == global)
        return;
    FileSystemLayer* incoming = cell->Exchange(nullptr);
    if (incoming == nullptr) {
        incoming = MakeLayer(&FileStack_Default);
        // The exchange below takes over a count. A node from the cell brings its own, but a fresh
        // one starts at 0.
        RetainNode(incoming);
    }
    // Both exchanges hand references over, so no count changes.
    ReleaseNode(cell->Exchange(global->Exchange(incoming)));
}

void ReplaceSlots(LayerRef* stack, const FileSystemOps* oldTable, const FileSystemOps* newTable) {
    if (stack == nullptr || oldTable == nullptr || newTable == nullptr)
        return;
    for (int slot = 0; slot < kSlotCount; ++slot) {
        ReplaceSlot(stack, oldTable, newTable, static_cast<uint64_t>(slot) * 8);
    }
}

void ReplaceSlot(LayerRef* stack, const FileSystemOps* oldTable, const FileSystemOps* newTable,
                 uint64_t op) {
    if (stack == nullptr || oldTable == nullptr || newTable == nullptr || !ValidOp(op))
        return;
    MutationGuard guard;
    const uint64_t slot = SlotOfOp(op);
    for (LayerRef& ref : CollectNodes(stack)) {
        // Only the entry is compared, not the node's identity. Null matches too: where oldTable
        // leaves the slot empty, each node with an empty slot takes newTable's entry.
        if (GetSlot(ref.Get(), op) == oldTable->slots[slot]) {
            SetSlot(ref.Get(), op, newTable->slots[slot]);
        }
    }
}

void ReplaceLayerIn(LayerRef* stack, const FileSystemOps* oldTable, const FileSystemOps* newTable) {
    if (stack == nullptr || oldTable == nullptr || newTable == nullptr)
        return;
    MutationGuard guard;
    ReplaceSlots(stack, oldTable, newTable);
    for (LayerRef& ref : CollectNodes(stack)) {
        if (GetIdentity(ref.Get()) == oldTable)
            SetIdentity(ref.Get(), newTable);
    }
}

void ReplaceLayer(const FileSystemOps* oldTable, const FileSystemOps* newTable) {
    ReplaceLayerIn(GetGlobalStack(), oldTable, newTable);
}

void RaiseSlot(LayerRef* stack, uint64_t op) {
    if (stack == nullptr || !ValidOp(op))
        return;
    MutationGuard guard;
    std::vector<LayerRef> nodes = CollectNodes(stack);
    if (nodes.empty() || GetSlot(nodes.front().Get(), op) != nullptr)
        return;
    // Going from the top reads each entry before overwriting it: (null, A, B) becomes (A, A, B),
    // then (A, B, B), and the last store gives (A, B, null). One call moves entries up one node
    // only, so (null, null, A) still has an empty top afterwards.
    for (size_t i = 0; i + 1 < nodes.size(); ++i) {
        SetSlot(nodes[i].Get(), op, GetSlot(nodes[i + 1].Get(), op));
    }
    SetSlot(nodes.back().Get(), op, nullptr);
}

void RaiseEmptySlots(LayerRef* stack) {
    for (int slot = 0; slot < kSlotCount; ++slot)
        RaiseSlot(stack, static_cast<uint64_t>(slot) * 8);
}

void CloneStack(LayerRef* source, LayerRef* out) {
    if (source == nullptr || out == nullptr)
        return;
    std::vector<LayerRef> nodes = CollectNodes(source);
    LayerRef clone;
    // Pushing from the bottom keeps the order: for A over B, B goes first and A lands on top.
    // Slots come from the identity table, so entries changed only in the source's nodes are not
    // carried over.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
        PushLayer(&clone, GetIdentity(it->Get()));
    }
    out->Assign(clone.Get());
}

void ReleaseGlobalStack() {
    FileSystemLayer* old = nullptr;
    {
        MutationGuard guard;
        old = GlobalCell().Exchange(nullptr);
    }
    ReleaseNode(old);
}

void ShutdownFileModule() {
    FileRequest request{};
    request.op = FILE_OP_SHUTDOWN;
    // Must precede the release, while there are layers to receive it. On an unused stack this
    // request itself makes the default node build them.
    Dispatch(GetGlobalStack(), &request);
    ReleaseGlobalStack();
}

// The default node forwards to the stack it built (kept as its own next node), so a request
// that still holds the default node after it was replaced is served by that same stack.
bool BuildDefaultStack(LayerRef* link, FileRequest* request) {
    FileSystemLayer* defaultNode = link != nullptr ? link->Get() : nullptr;
    if (defaultNode == nullptr)
        return false;
    LayerRef built;
    {
        MutationGuard guard;
        built = defaultNode->next;
        // Two threads may hold the same default node. The first stores what it builds in next; the
        // second, after waiting for the lock, finds it there and builds nothing.
        if (!built) {
            LayerRef local(MakeLayer(&FileStack_Null));
            PushLayer(&local, &FileStack_Posix);
            defaultNode->next = local;
            built = local;
        }
        // Replace the default node where it sits in the process-wide stack, keeping every layer
        // a caller pushed above it.
        LayerRef& global = GlobalCell();
        if (global.Get() == defaultNode) {
            global.Assign(built.Get());
        } else {
            // With L pushed over default node D, L -> D becomes L -> Posix -> Null. If D was
            // already replaced or sits in another stack, nothing matches and the request is still
            // served through built.
            for (LayerRef& ref : CollectNodes(&global)) {
                if (ref->next.Get() == defaultNode) {
                    ref->next.Assign(built.Get());
                    break;
                }
            }
        }
    }
    // Runs after the guard is released, so a slow file operation does not block stack changes;
    // built keeps the layers alive meanwhile.
    return Dispatch(&built, request);
}

}  // namespace Corvalen::File

// Constant-initialised, so a file operation made by another static initialiser finds it filled.
constinit const Corvalen::File::FileSystemOps FileStack_Default =
    Corvalen::File::MakeDefaultTable();
