// The cache holder of the archive engine's layer-stack manager: a mutex-guarded chain of cached
// records, each owning a list of heap blocks.
//
// Ownership: the holder owns the whole chain. Records and blocks are heap blocks of this
// module (Allocate/Free); FreePoolBlocks and DestroyPool give them back with Free. A holder
// that has been initialised holds one use of "Corvalen::Memory", so the memory module shuts
// down after it.
//
// The global holder is made by the archive engine when it first needs its layer cache (it
// allocates a Pool with Allocate, calls InitPool and stores it with SetGlobalPool) and destroyed
// by ShutdownGlobalPool, the shutdown callback of "System_Kovex::IOStackManager".
//
// Threads: the archive engine takes `mutex` while it changes the chain. InitPool, DestroyPool
// and ShutdownGlobalPool take and release module uses without a lock (see
// core/module/module_registry.h): call them at start-up and shutdown, or serialised with every
// other registry caller. The teardown does not take the mutex.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace Corvalen::Memory {

// A block of a record's list. Only the link, its second pointer-sized word, belongs to the
// holder; what the rest holds is the archive engine's.
struct PoolBlock {
    void* payload;
    PoolBlock* link;  // next block, or null
};

// The layer table embedded in a cached record; its link field heads the record's block list.
struct PoolLayerTable {
    PoolBlock* link;  // owned: first block, or null
};

// One cached record of the archive engine.
struct PoolRecord {
    const void* key;        // the archive engine's key (not owned)
    PoolLayerTable layers;  // owns the block list
    PoolRecord* next;       // owned: next record, or null
};

struct Pool {
    PoolRecord* first;      // owned: first cached record, or null
    pthread_mutex_t mutex;  // recursive; guards the chain
};

// Empties the holder, takes a use of "Corvalen::Memory" and initialises the recursive mutex.
void InitPool(Pool* holder);
// Frees every record after `record` and their blocks, then `record`'s own blocks; `record`
// itself is left (with an empty list and no next record) for its owner to free.
void FreePoolBlocks(PoolRecord* record);
// Frees the whole chain, destroys the mutex and releases "Corvalen::Memory". The holder itself
// is the caller's.
void DestroyPool(Pool* holder);

// The global holder, or null.
Pool* GetGlobalPool();
void SetGlobalPool(Pool* holder);
// DestroyPool on the global holder (when there is one), frees it and clears the pointer.
void ShutdownGlobalPool();

}  // namespace Corvalen::Memory
