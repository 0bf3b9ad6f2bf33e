// Shared between the thread and slot parts of this folder; not part of its interface.
#pragma once

#include "core/thread/thread.h"
#include "core/thread/thread_local_storage.h"

namespace Corvalen::Thread::Internal {

// Initialises the slot-table mutex; called once, from Initialize().
void InitSlotTable();
// Whether Initialize() has completed.
bool IsInitialized();
// CreateTlsKey without initialising the module (Initialize itself uses it).
bool CreateTlsKeyNoInit(ThreadLocalStorage::TlsKey* key, ThreadLocalStorage::TlsDestructor d);

// Adds a reference unless the count already reached 0 (the record is then being freed).
bool TryRetain(ThreadRecord* record);
// Every registered record that could be retained; each must be Release()d by the caller.
void SnapshotRetained(std::vector<ThreadRecord*>* out);

// Called by Initialize() to set up the watchdog's and housekeeper's state.
void InitServices();

}  // namespace Corvalen::Thread::Internal
