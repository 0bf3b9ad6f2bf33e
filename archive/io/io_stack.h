// Building, caching and extending IO layer stacks (see io_layer.h for the records).
//
// Threads: GetIOStack may be called on any thread. Lookups walk the cache without a lock;
// insertions take the cache's recursive mutex, and a node once linked is never changed or
// unlinked before the module shuts down. Two threads asking for a new mask at once may both
// build it; one result is thrown away. PushIOLayer and BuildIOStack work on the caller's
// records only.
#pragma once

#include <cstdint>

#include "archive/io/io_layer.h"

namespace System_Kovex {

inline constexpr const char kIOStackManagerModule[] = "System_Kovex::IOStackManager";

// The stack for `mask`, built and cached on first request; valid until the stack manager
// module shuts down. The first call of the process registers that module. Null only when
// memory for a new stack cannot be had.
IOLayer* GetIOStack(uint32_t mask);

// Makes *top the terminal layer, then pushes the layers `mask` asks for, bottom to top: the
// base layer (archive read for 0x2, else memory for 0x4, else disk for 0x1, else none), the
// base-offset layer unless 0x8000, then delta 0x400, attributes 0x8, hook 0x40, write-verify
// 0x100 with the aligned-unit layer above it, metadata 0x200, MD5 blocks 0x4000 and the lock
// layer 0x10 on top. Layers whose template is absent are left out. The copies of the layers
// below *top are heap blocks; free them with FreeIOLayerCopies. False when memory is short
// (the copies made so far are freed and *top is the terminal layer again).
bool BuildIOStack(IOLayer* top, uint32_t mask);

// Pushes `layerTemplate` onto the stack whose top record is *top: a heap copy of *top goes
// below, *top becomes the template, its mask the template's own OR the copy's, and for every
// slot the template leaves empty, each layer from *top down takes the entry of the layer below
// it (the bottom one's becomes empty). So for every slot the entries from the top down are the
// implementations in stack order, the terminal's last, then empty ones. False, with nothing
// changed, when memory is short.
bool PushIOLayer(IOLayer* top, const IOLayer& layerTemplate);

// Frees every heap copy below `top` (top itself is the caller's) and clears top->lower.
void FreeIOLayerCopies(IOLayer* top);

// The terminal layer: slots 0 to 9 answer false, the physical span true (unchanged).
const IOLayer& GetTerminalLayer();
// The hook layer's template: no entries and no bit of its own, so it changes nothing.
const IOLayer& GetHookLayerTemplate();

// The template of one of the layers that a build mask names by its bit (kLayerAttributes,
// kLayerLock, kLayerAlignUnit, kLayerWriteVerify, kLayerMetadata, kLayerDelta, kLayerMd5Blocks),
// or null for any other bit.
const IOLayer* GetOptionalLayerTemplate(uint32_t bit);

// The two layers of write_verify_layers.cpp, which has no header of its own: the aligned-unit
// cache and the write-verify layer.
const IOLayer& GetAlignUnitLayerTemplate();
const IOLayer& GetWriteVerifyLayerTemplate();
// Whether chunk `chunk` of a file opened with the write-verify layer waits for its read-back to
// match (false without that layer).
bool IsChunkPending(const IOFileRecord* record, uint64_t chunk);

// The stack manager module's shutdown: frees every cached stack and the cache. Stacks handed
// out before are invalid afterwards; the next GetIOStack builds the cache again.
void ShutdownIOStackManager();

}  // namespace System_Kovex
