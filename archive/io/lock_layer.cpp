/*
 * Wraps the layers below in a mutex that hangs on the file record. LockOpen creates it once the
 * lower open has succeeded, LockedForward holds it around a forwarded operation, and LockClose
 * removes it after the lower close.
 */
#include "archive/io/lock_layer.h"

#include <pthread.h>

#include <new>

#include "core/lock/mutex.h"

namespace System_Kovex {
namespace {

pthread_mutex_t* MutexOf(IOFileRecord* record) {
    return static_cast<pthread_mutex_t*>(record->lock);
}

bool LockOpen(IOLayer* layer, IORequest* request) {
    if (!ForwardToLower(layer, request))
        return false;
    IOFileRecord* record = request->file;
    if (record->lock != nullptr)
        return true;  // a reopen on another stack keeps the mutex (it may be held right now)
    auto* mutex = new (std::nothrow) pthread_mutex_t;
    if (mutex == nullptr || !Corvalen::Lock::InitRecursiveMutex(mutex)) {
        delete mutex;
        return false;
    }
    record->lock = mutex;
    return true;
}

bool LockClose(IOLayer* layer, IORequest* request) {
    // The lower close runs first and its result is kept, so the mutex goes away even when that
    // close fails.
    const bool closed = ForwardToLower(layer, request);
    IOFileRecord* record = request->file;
    if (pthread_mutex_t* mutex = MutexOf(record)) {
        Corvalen::Lock::DestroyMutex(mutex);
        delete mutex;
        record->lock = nullptr;
    }
    return closed;
}

bool LockedForward(IOLayer* layer, IORequest* request) {
    pthread_mutex_t* mutex = MutexOf(request->file);
    // Without a mutex, as before the open has finished, the request passes unlocked.
    if (mutex == nullptr)
        return ForwardToLower(layer, request);
    Corvalen::Lock::LockMutex(mutex);
    const bool result = ForwardToLower(layer, request);
    Corvalen::Lock::UnlockMutex(mutex);
    return result;
}

constexpr IOLayer kLockLayer = [] {
    IOLayer layer{};
    layer.mask = kLayerLock;
    layer.ops[IO_OP_OPEN] = &LockOpen;
    layer.ops[IO_OP_CLOSE] = &LockClose;
    // Relies on the operation codes from read to purge being consecutive; a new code placed
    // between them is locked too.
    for (uint32_t slot = IO_OP_READ; slot <= IO_OP_PURGE; ++slot)
        layer.ops[slot] = &LockedForward;
    return layer;
}();

}  // namespace

const IOLayer& GetLockLayerTemplate() {
    return kLockLayer;
}

}  // namespace System_Kovex
