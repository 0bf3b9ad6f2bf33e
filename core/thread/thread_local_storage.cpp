#include "core/thread/thread_local_storage.h"

#include "core/lock/mutex.h"
#include "core/module/module_use.h"
#include "core/thread/thread.h"
#include "core/thread/thread_internal.h"

namespace Corvalen::ThreadLocalStorage {
namespace {

pthread_mutex_t g_slotTableMutex;  // guards g_slots and g_slotCount
TlsKey* g_slots[kMaxTlsKeys] = {};
uint32_t g_slotCount = 0;

void SetCreated(TlsKey* key, bool created) {
    __atomic_store_n(&key->created, created ? 1 : 0, __ATOMIC_RELEASE);
}

// Registration without initialising the module; the caller holds the slot-table mutex or runs
// inside Initialize.
bool RegisterNoInit(TlsKey* key) {
    Lock::LockMutex(&g_slotTableMutex);
    const bool room = g_slotCount < kMaxTlsKeys;
    if (room)
        g_slots[g_slotCount++] = key;
    Lock::UnlockMutex(&g_slotTableMutex);
    return room;
}

bool CreateUnregisteredNoInit(TlsKey* key, TlsDestructor destructor) {
    if (pthread_key_create(&key->key, destructor) != 0)
        return false;
    key->destructor = destructor;
    SetCreated(key, true);
    return true;
}

// The slot module's own handle. Its dependency on "Corvalen::Thread" is declared by the thread
// module's handle, one stage earlier.
struct ThreadLocalStorageModuleHandle : Using::ModuleUse {
    ThreadLocalStorageModuleHandle() : ModuleUse("Corvalen::ThreadLocalStorage", &Shutdown) {}
};
CORVALEN_MODULE_STARTUP(Using::kStartupThreadLocalStorage)
ThreadLocalStorageModuleHandle g_threadLocalStorageModule;

}  // namespace
}  // namespace Corvalen::ThreadLocalStorage

namespace Corvalen::Thread::Internal {

void InitSlotTable() {
    Lock::InitRecursiveMutex(&ThreadLocalStorage::g_slotTableMutex);
}

bool CreateTlsKeyNoInit(ThreadLocalStorage::TlsKey* key, ThreadLocalStorage::TlsDestructor d) {
    using namespace ThreadLocalStorage;
    if (key == nullptr)
        return false;
    Lock::LockMutex(&g_slotTableMutex);
    bool created = CreateUnregisteredNoInit(key, d);
    if (created && !RegisterNoInit(key)) {
        // A full table would lose the key's shutdown destructor; refuse the key instead.
        pthread_key_delete(key->key);
        SetCreated(key, false);
        created = false;
    }
    Lock::UnlockMutex(&g_slotTableMutex);
    return created;
}

}  // namespace Corvalen::Thread::Internal

namespace Corvalen::ThreadLocalStorage {

bool CreateTlsKey(TlsKey* key, TlsDestructor destructor) {
    Thread::Initialize();
    return Thread::Internal::CreateTlsKeyNoInit(key, destructor);
}

bool CreateTlsKeyOnce(TlsKey* key, TlsDestructor destructor) {
    if (key == nullptr)
        return false;
    if (IsCreated(key))
        return true;
    Thread::Initialize();
    Lock::LockMutex(&g_slotTableMutex);
    const bool created = IsCreated(key) || Thread::Internal::CreateTlsKeyNoInit(key, destructor);
    Lock::UnlockMutex(&g_slotTableMutex);
    return created;
}

bool CreateTlsKeyUnregistered(TlsKey* key, TlsDestructor destructor) {
    return key != nullptr && CreateUnregisteredNoInit(key, destructor);
}

bool RegisterTlsKey(TlsKey* key) {
    if (key == nullptr)
        return false;
    Thread::Initialize();
    return RegisterNoInit(key);
}

void UnregisterTlsKey(TlsKey* key) {
    if (key == nullptr)
        return;
    Thread::Initialize();
    Lock::LockMutex(&g_slotTableMutex);
    for (uint32_t i = 0; i < g_slotCount; ++i) {
        if (g_slots[i] != key)
            continue;
        g_slots[i] = g_slots[g_slotCount - 1];
        g_slots[g_slotCount - 1] = nullptr;
        --g_slotCount;
        break;
    }
    Lock::UnlockMutex(&g_slotTableMutex);
}

bool DeleteTlsKeyUnregistered(TlsKey* key) {
    if (key == nullptr)
        return false;
    if (IsCreated(key))
        pthread_key_delete(key->key);
    SetCreated(key, false);
    return true;
}

bool DeleteTlsKey(TlsKey* key) {
    if (key == nullptr)
        return false;
    Thread::Initialize();
    Lock::LockMutex(&g_slotTableMutex);
    DeleteTlsKeyUnregistered(key);
    UnregisterTlsKey(key);
    Lock::UnlockMutex(&g_slotTableMutex);
    return true;
}

bool IsCreated(const TlsKey* key) {
    return key != nullptr && __atomic_load_n(&key->created, __ATOMIC_ACQUIRE) != 0;
}

uint32_t GetRegisteredKeyCount() {
    Thread::Initialize();
    Lock::LockMutex(&g_slotTableMutex);
    const uint32_t count = g_slotCount;
    Lock::UnlockMutex(&g_slotTableMutex);
    return count;
}

void* GetValue(const TlsKey* key) {
    return IsCreated(key) ? pthread_getspecific(key->key) : nullptr;
}

bool SetValue(TlsKey* key, void* value) {
    return IsCreated(key) && pthread_setspecific(key->key, value) == 0;
}

void* GetOrCreateValue(TlsKey* key, TlsFactory factory, void* userData, TlsDestructor destructor) {
    if (key == nullptr)
        return nullptr;
    if (IsCreated(key)) {
        if (void* value = GetValue(key))
            return value;
    } else if (!CreateTlsKeyOnce(key, destructor)) {
        return nullptr;
    }
    if (factory == nullptr)
        return nullptr;
    void* value = factory(userData);
    SetValue(key, value);
    return value;
}

bool ClearValue(TlsKey* key) {
    void* value = GetValue(key);
    if (value != nullptr) {
        // Cleared first: a destructor that touches the slot again finds it empty, and a value
        // it makes anew survives.
        SetValue(key, nullptr);
        if (key->destructor != nullptr)
            key->destructor(value);
    }
    return true;
}

void RunDestructors() {
    if (!Thread::Internal::IsInitialized())
        return;
    Lock::LockMutex(&g_slotTableMutex);
    // A destructor may create or delete keys, so the bound is read afresh on every step.
    for (uint32_t i = 0; i < g_slotCount; ++i) {
        TlsKey* key = g_slots[i];
        if (key == nullptr || key->destructor == nullptr || !IsCreated(key))
            continue;
        void* value = pthread_getspecific(key->key);
        if (value == nullptr)
            continue;
        // Cleared so that neither the system (at thread exit) nor a later call destroys the
        // value a second time.
        pthread_setspecific(key->key, nullptr);
        key->destructor(value);
    }
    Lock::UnlockMutex(&g_slotTableMutex);
}

void Shutdown() {
    RunDestructors();
}

}  // namespace Corvalen::ThreadLocalStorage
