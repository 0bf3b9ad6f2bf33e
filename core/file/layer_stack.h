// The file-system layer stack. Every file operation is a FileRequest that travels down a
// stack of layers; a layer is a table of 32 slots (FileSystemOps), and the first layer from the
// top whose slot for the request's op is filled serves it. A slot function may serve the
// request itself, or pass it on to the stack below it:
//
//     bool MyRead(LayerRef* link, FileRequest* request) {
//         ++g_reads;                              // do this layer's part ...
//         return DispatchBelow(link, request);    // ... and let the layers below serve it
//     }
//     const FileSystemOps FileStack_Mine = [] { FileSystemOps ops{};
//         ops.slots[SlotOfOp(FILE_OP_READ)] = &MyRead; return ops; }();
//     PushLayer(GetGlobalStack(), &FileStack_Mine);    // extend the process-wide stack
//     ...
//     PopLayer(GetGlobalStack(), &FileStack_Mine);     // and take it off again
//
// Pushing a layer is the normal way to extend the system (streaming storage and the archive
// engine push their own, a throttle can be pushed to emulate a slow medium). A node is named by
// the table it was made from (its identity); PopLayer, FindLayer and GetNativeStack compare
// identities.
//
// The process-wide stack starts, on first use, as one FileStack_Default node whose every slot
// replaces that node with FileStack_Posix over FileStack_Null and then serves the request.
// Only the default node is replaced: layers pushed above it before the first request stay.
//
// Ownership: nodes are reference counted; a LayerRef holds one reference, and a node holds
// its next node. A request in flight holds a reference to the node it visits, so a layer popped
// meanwhile is freed only when the last request inside it returns.
//
// Threads: Dispatch and every lookup may run on any thread at any time, also while another
// thread pushes, pops, swaps or replaces. Reading a LayerRef and taking its reference happen
// together under the reference's own lock, so a reader never takes a reference to a node that
// is being freed. Stack changes (push, pop, swap, replace, raise, the first-use build) are
// serialised by one process-wide lock. Slot entries changed in place are atomic stores.
// Nothing here throws or sets the last error.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/file/file_request.h"

namespace Corvalen::File {

class LayerRef;
struct FileSystemLayer;

// A slot entry: (the walker's reference to the layer being asked, the request) -> answer.
using SlotFunction = bool (*)(LayerRef* link, FileRequest* request);

struct FileSystemOps {
    SlotFunction slots[kSlotCount];  // null: not handled here, ask the layer below
};

// A counted reference to a node (or empty).
class LayerRef {
public:
    constexpr LayerRef() = default;
    // Takes a new reference to `node` (which the caller must keep alive meanwhile).
    explicit LayerRef(FileSystemLayer* node);
    LayerRef(const LayerRef& other);
    LayerRef(LayerRef&& other) noexcept;
    LayerRef& operator=(const LayerRef& other);
    LayerRef& operator=(LayerRef&& other) noexcept;
    ~LayerRef();

    // The node held, borrowed: valid while this reference (or another) holds it. Other threads
    // may change a shared reference at any time; copy it to keep what was read.
    FileSystemLayer* Get() const { return node_.load(std::memory_order_acquire); }
    FileSystemLayer* operator->() const { return Get(); }
    explicit operator bool() const { return Get() != nullptr; }

    // Holds `node` instead (a new reference to it; the old one is dropped).
    void Assign(FileSystemLayer* node);
    void Reset() { Assign(nullptr); }
    // Exchanges what the two hold; no count changes.
    void Swap(LayerRef& other);

    // The node held, with one new reference owned by the caller (null when empty).
    FileSystemLayer* Acquire() const;
    // Stores `node`, whose reference the caller hands over, and hands back the old node with
    // its reference (the caller must ReleaseNode it).
    FileSystemLayer* Exchange(FileSystemLayer* node);

private:
    void LockRef() const;
    void UnlockRef() const;

    mutable std::atomic<uint8_t> lock_{0};
    std::atomic<FileSystemLayer*> node_{nullptr};
};

// One node of a stack.
struct FileSystemLayer {
    LayerRef next;                  // the layer below (empty at the bottom)
    FileSystemOps ops;              // this node's own copy of its table's slots
    const FileSystemOps* identity;  // the table the node was made from
    uint32_t references;            // changed only atomically
};

// A node made from `table` (its slots a copy of it), with no reference yet.
FileSystemLayer* MakeLayer(const FileSystemOps* table);
// Adds one reference.
void RetainNode(FileSystemLayer* node);
// Drops one reference, freeing the node (and, in turn, the nodes below it) at 0. Null is fine.
void ReleaseNode(FileSystemLayer* node);
// The node's slot entry for `op` (atomic read).
SlotFunction GetSlot(const FileSystemLayer* node, uint64_t op);
void SetSlot(FileSystemLayer* node, uint64_t op, SlotFunction entry);

// The answer of the layer that serves the request; false when the stack is empty, the op is
// not a slot's, or no layer fills the slot (the last error is then left as it was).
bool Dispatch(LayerRef* stack, FileRequest* request);
// From inside a slot function: dispatches on the stack below the layer `link` holds.
bool DispatchBelow(LayerRef* link, FileRequest* request);

void AssignLayerRef(LayerRef* reference, FileSystemLayer* node);
// Makes a node from the table and makes it the top of the stack.
void PushLayer(LayerRef* stack, const FileSystemOps* table);
// When the top's identity is `table`: the stack takes the top's next node, true. Otherwise
// (also for an empty stack) false and nothing changes.
bool PopLayer(LayerRef* stack, const FileSystemOps* table);
// `out` holds the first node from the top whose identity is `table` (the stack from that layer
// down), or nothing.
void FindLayer(LayerRef* out, const FileSystemOps* table);
void FindLayerIn(LayerRef* out, LayerRef* stack, const FileSystemOps* table);
// The process-wide stack, made on first use (then one FileStack_Default node). The cell itself
// lives for the whole process.
LayerRef* GetGlobalStack();
// The stack below the first FileStack_Streaming layer of the process-wide stack (the layer
// streaming storage made known through its hooks, core/file/streaming_hooks.h); the whole stack
// when there is none; empty when the stack is empty.
void GetNativeStack(LayerRef* out);
// `cell` receives the process-wide stack, which becomes what the cell held or, when the cell
// was empty, a fresh FileStack_Default node.
void SwapGlobalStack(LayerRef* cell);
// ReplaceSlots, then every node whose identity is `oldTable` takes `newTable` as identity.
void ReplaceLayer(const FileSystemOps* oldTable, const FileSystemOps* newTable);
void ReplaceLayerIn(LayerRef* stack, const FileSystemOps* oldTable, const FileSystemOps* newTable);
// In every node and every slot, an entry equal to oldTable's entry for the slot becomes
// newTable's entry.
void ReplaceSlots(LayerRef* stack, const FileSystemOps* oldTable, const FileSystemOps* newTable);
void ReplaceSlot(LayerRef* stack, const FileSystemOps* oldTable, const FileSystemOps* newTable,
                 uint64_t op);
// When the top's entry for the slot is empty, each node's entry takes that of the node below it
// and the bottom's becomes empty; nothing when the top's entry is filled.
void RaiseSlot(LayerRef* stack, uint64_t op);
void RaiseEmptySlots(LayerRef* stack);
// `out` holds new nodes made from the identity tables of the source's nodes, in order.
void CloneStack(LayerRef* source, LayerRef* out);
// Empties the process-wide stack (the next use builds the default one again).
void ReleaseGlobalStack();
// Dispatches Shutdown on the process-wide stack (the POSIX layer reports leaked streams), then
// ReleaseGlobalStack. A later file operation starts again from the default stack. The shutdown
// callback of "Corvalen::File": the registry calls it at exit, once nothing uses the module.
void ShutdownFileModule();
// The slot function of every slot of FileStack_Default.
bool BuildDefaultStack(LayerRef* link, FileRequest* request);

}  // namespace Corvalen::File

// Every slot is Corvalen::File::BuildDefaultStack.
extern const Corvalen::File::FileSystemOps FileStack_Default;
