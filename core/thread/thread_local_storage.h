// Thread-local slots with a process-wide table of registered keys, whose destructors can also
// be run on demand for the calling thread (RunDestructors), since the system runs none for the
// main thread at process exit.
//
// A key's destructor runs, on the exiting thread, for every non-null value when a thread ends
// (the system does this), on ClearValue and on RunDestructors; after it ran the slot holds
// null, so no value is destroyed twice.
//
// Threads: values are per thread. Creating, registering and deleting keys are serialised by
// the slot-table mutex (recursive: a destructor may create or delete keys). A key must not be
// deleted while other threads still use it. Nothing here sets the last error.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace Corvalen::ThreadLocalStorage {

using TlsDestructor = void (*)(void* value);
using TlsFactory = void* (*)(void* userData);

// Most keys the slot table holds; registering more fails.
inline constexpr uint32_t kMaxTlsKeys = 128;

// Zero-initialised when static; usable only after one of the creating calls succeeded.
struct TlsKey {
    pthread_key_t key = 0;
    TlsDestructor destructor = nullptr;  // may be null
    uint8_t created = 0;
};

// Creates the system key with `destructor` and registers it. False (and not created) when the
// system refuses a key or the table is full.
bool CreateTlsKey(TlsKey* key, TlsDestructor destructor);
// CreateTlsKey at most once per key, also when called from several threads at once.
bool CreateTlsKeyOnce(TlsKey* key, TlsDestructor destructor);
// The system key only, not registered.
bool CreateTlsKeyUnregistered(TlsKey* key, TlsDestructor destructor);
// False when the table is full.
bool RegisterTlsKey(TlsKey* key);
void UnregisterTlsKey(TlsKey* key);
bool DeleteTlsKey(TlsKey* key);
bool DeleteTlsKeyUnregistered(TlsKey* key);
bool IsCreated(const TlsKey* key);
// Number of keys in the slot table.
uint32_t GetRegisteredKeyCount();

// The calling thread's value (null when none or the key is not created).
void* GetValue(const TlsKey* key);
bool SetValue(TlsKey* key, void* value);
// The calling thread's value; when it has none, creates the key once (with `destructor`),
// stores factory(userData) and returns it. Null when the key cannot be created.
void* GetOrCreateValue(TlsKey* key, TlsFactory factory, void* userData, TlsDestructor destructor);
// Runs the destructor on the calling thread's value, when it has one, and clears it. True.
bool ClearValue(TlsKey* key);
// For every registered key with a destructor and a value on the calling thread: runs the
// destructor on the value and clears the value.
void RunDestructors();
// The slot module's shutdown: RunDestructors on the calling (main) thread.
void Shutdown();

// A per-thread value of type T, each thread's own heap copy, freed when the thread ends.
// The key is created on construction (once) and deleted on destruction; a thread that reads
// before it wrote gets a value-initialised T.
template <typename T>
class ThreadLocal {
public:
    explicit ThreadLocal(const T& initial = T()) {
        CreateTlsKeyOnce(&key_, &ThreadLocal::DeleteValue);
        Get() = initial;
    }
    ~ThreadLocal() {
        ClearValue(&key_);
        DeleteTlsKey(&key_);
    }
    ThreadLocal(const ThreadLocal&) = delete;
    ThreadLocal& operator=(const ThreadLocal&) = delete;

    // The calling thread's value. When the key could not be created, all threads share one
    // fallback value.
    T& Get() {
        if (!IsCreated(&key_))
            return fallback_;
        void* value = GetValue(&key_);
        if (value == nullptr) {
            value = new T();
            SetValue(&key_, value);
        }
        return *static_cast<T*>(value);
    }
    void Set(const T& value) { Get() = value; }
    operator T() { return Get(); }
    ThreadLocal& operator=(const T& value) {
        Set(value);
        return *this;
    }

private:
    static void DeleteValue(void* value) { delete static_cast<T*>(value); }

    TlsKey key_;
    T fallback_{};
};

}  // namespace Corvalen::ThreadLocalStorage
