/*
 * Starts, tracks and ends threads through reference-counted records. NewThreadRecord makes a
 * record with two references and registers it; StartOsThread runs Trampoline on it, which stores
 * the record in a thread-local slot, waits while it is suspended, calls the entry, publishes the
 * result and drops its own reference. Whoever drops the last reference frees the record. A record
 * run by a pool worker has no system thread of its own, so Wait, Resume and Cancel reach it
 * through the worker. Registry and slot exist only after Initialize, which the public functions
 * that need them call first.
 */
#include "core/thread/thread.h"

#include <errno.h>
#include <limits.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

#include "core/lock/atomic.h"
#include "core/lock/event.h"
#include "core/lock/run_once.h"
#include "core/module/module_use.h"
#include "core/thread/pool_worker.h"
#include "core/thread/thread_internal.h"
#include "core/thread/thread_leak_tracker.h"
#include "platform/exception_port/exception_port.h"
#include "platform/thread_name/thread_name.h"

namespace Corvalen::Thread {
namespace {

constexpr const char* kUnnamedSystemName = "CorvalenCore Thread";
// Longest single sleep in milliseconds; Sleep splits anything longer.
constexpr uint32_t kSleepSliceMs = 4000000;

Lock::RunOnceFlag g_initOnce;
std::atomic<bool> g_initialized{false};

pthread_mutex_t g_registryMutex;                // guards g_registry
std::set<ThreadRecord*>* g_registry = nullptr;  // owned; exists while it has entries

ThreadLocalStorage::TlsKey g_currentThreadSlot;  // value: the thread's own record (borrowed)
// Null until the main record is made, and again once that record is freed or Shutdown has taken
// it.
std::atomic<ThreadRecord*> g_mainRecord{nullptr};
// Used when a thread is started with stack size 0. While this is 0 too, the system's own default
// applies.
std::atomic<int32_t> g_defaultStackSize{0};
std::atomic<bool (*)()> g_defaultPoolDestroyer{nullptr};  // set by the pools' default pool

// Every record, the main one included, is registered here, so the leak tracker sees each.
void RegisterNoInit(ThreadRecord* record) {
    Lock::LockMutex(&g_registryMutex);
    // The set is made on demand, because UnregisterThreadRecord deletes it whenever the last entry
    // goes.
    if (g_registry == nullptr)
        g_registry = new std::set<ThreadRecord*>();
    g_registry->insert(record);
    Lock::UnlockMutex(&g_registryMutex);
    TrackThreadRecord(record);
}

ThreadRecord* CreateMainThreadRecordNoInit();

// Runs under the run-once flag: nothing here may call Initialize() again.
void InitializeOnce(void*) {
    // The order matters: making the main record at the end locks this mutex and writes the slot,
    // so both must be ready by then. The NoInit variants are used because the public ones would
    // enter the run-once flag again.
    Lock::InitRecursiveMutex(&g_registryMutex);
    Internal::InitSlotTable();
    Internal::CreateTlsKeyNoInit(&g_currentThreadSlot, nullptr);
    Internal::InitServices();
    g_initialized.store(true);
    CreateMainThreadRecordNoInit();
}

// The module's own handle, built at its start-up stage on the thread that runs static
// initialisation (the one that will run main), which therefore gets the "Main" record. The slot
// module shuts down before this one: its destructors may still ask for the current record.
struct ThreadModuleHandle : Using::ModuleUse {
    ThreadModuleHandle() : ModuleUse("Corvalen::Thread", &Shutdown, {"Corvalen::Memory"}) {
        Using::AddDependency("Corvalen::ThreadLocalStorage", "Corvalen::Thread");
        Initialize();
    }
};
CORVALEN_MODULE_STARTUP(Using::kStartupThread) ThreadModuleHandle g_threadModule;

// Record and name share one block, with the name stored behind the record: "Main" takes
// sizeof(ThreadRecord) + 4 + 1 bytes. A null name is stored as an empty one. Returns null when
// memory runs out; the caller sets state and reference count.
ThreadRecord* AllocateRecord(ThreadFunction entry, void* userData, const char* name) {
    const std::size_t length = name != nullptr ? std::strlen(name) : 0;
    void* block = ::operator new(sizeof(ThreadRecord) + length + 1, std::nothrow);
    if (block == nullptr)
        return nullptr;
    ThreadRecord* record = new (block) ThreadRecord();
    record->entry = entry;
    record->userData = userData;
    if (length > 0)
        std::memcpy(record->MutableName(), name, length);
    record->MutableName()[length] = '\0';
    return record;
}

ThreadRecord* CreateMainThreadRecordNoInit() {
    ThreadRecord* record = AllocateRecord(nullptr, nullptr, "Main");
    if (record == nullptr)
        return nullptr;
    // One reference only, unlike NewThreadRecord: the main thread does not pass through
    // Trampoline, so there is no second one to be dropped.
    record->refCount = 1;
    record->state.store(kStateRunning);
    RegisterNoInit(record);
    g_mainRecord.store(record);
    ThreadLocalStorage::SetValue(&g_currentThreadSlot, record);
    return record;
}

// The counterpart of AllocateRecord. The block came from ::operator new and placement new, so the
// destructor is called by hand and the raw block is freed; a plain delete would not match.
void DeleteRecordMemory(ThreadRecord* record) {
    record->~ThreadRecord();
    ::operator delete(static_cast<void*>(record));
}

void SleepSpan(uint32_t milliseconds) {
    // Splits into whole seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns.
    timespec remaining = {static_cast<time_t>(milliseconds / 1000),
                          static_cast<long>(milliseconds % 1000) * 1000000L};
    // A signal ends nanosleep early and leaves the unslept time in `remaining`, so the loop goes
    // on with the rest instead of starting over.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

// The worker's own record also has `worker` set; what tells the two apart is that a logical record
// has no system thread.
bool IsLogical(const ThreadRecord* record) {
    return record->worker != nullptr && record->thread == 0;
}

// The notification is needed as well as the store: a suspended thread sleeps in wait() on this
// value and would not wake from the store alone.
void SetState(ThreadRecord* record, int32_t state) {
    record->state.store(state);
    record->state.notify_all();
}

// Every thread the core starts gets an alternate signal stack, so that a fault from running out
// of its own stack can still be handled (and reported); it goes with the thread, also when the
// thread is cancelled.
struct AlternateStack {
    AlternateStack() { Platform::ExceptionPort::EnsureAlternateStack(); }
    ~AlternateStack() { Platform::ExceptionPort::ReleaseAlternateStack(); }
    AlternateStack(const AlternateStack&) = delete;
    AlternateStack& operator=(const AlternateStack&) = delete;
};

void* Trampoline(void* argument) {
    ThreadRecord* record = static_cast<ThreadRecord*>(argument);
    // Done before anything else, so that code running on this thread, the entry included, finds
    // its own record through the slot.
    ThreadLocalStorage::SetValue(&g_currentThreadSlot, record);
    const AlternateStack alternateStack;

    // A suspended thread sleeps here until Resume or Cancel changes the state.
    int32_t state = record->state.load();
    while (state == kStateCreated) {
        record->state.wait(kStateCreated);
        state = record->state.load();
    }
    // Cancelled before it ever ran: leave through the pending cancellation request.
    if (state < 0)
        pthread_testcancel();

    Platform::ThreadName::SetCurrentThreadName(record->Name()[0] != '\0' ? record->Name()
                                                                         : kUnnamedSystemName);
    int32_t exitCode = 0;
    // A negative state skips the entry even when no cancellation request was pending; the thread
    // then finishes normally with exit code 0.
    if (state > 0)
        exitCode = static_cast<int32_t>(record->entry(record->userData));
    // Stored before the state, so that whoever sees the thread finished also sees its exit code.
    record->exitCode = exitCode;
    SetState(record, kStateFinished);

    // Cleared while this thread still holds its reference; afterwards the slot could point to
    // freed memory.
    ThreadLocalStorage::SetValue(&g_currentThreadSlot, nullptr);
    // The record may be freed by another holder as soon as this reference is gone.
    if (Lock::AtomicDecrement(&record->refCount) <= 0) {
        pthread_detach(pthread_self());
        FreeThreadRecord(record);
    }
    return reinterpret_cast<void*>(static_cast<intptr_t>(exitCode));
}

}  // namespace

namespace Internal {

bool IsInitialized() {
    return g_initialized.load();
}

// Takes a reference only while the count is above 0. A count that has reached 0 belongs to a
// record on its way to being freed and must not be raised again. When another thread changes the
// count between load and swap, the loop reads it anew.
bool TryRetain(ThreadRecord* record) {
    int32_t count = Lock::AtomicLoad(&record->refCount);
    while (count > 0) {
        if (Lock::AtomicCompareAndSwap(count, count + 1, &record->refCount))
            return true;
        count = Lock::AtomicLoad(&record->refCount);
    }
    return false;
}

// The lock keeps the records readable during the walk: FreeThreadRecord has to unregister a record
// under the same mutex before it frees the memory. Records whose count is already 0 are left out.
// The caller owes one Release for each record it gets.
void SnapshotRetained(std::vector<ThreadRecord*>* out) {
    Initialize();
    Lock::LockMutex(&g_registryMutex);
    if (g_registry != nullptr) {
        for (ThreadRecord* record : *g_registry) {
            if (TryRetain(record))
                out->push_back(record);
        }
    }
    Lock::UnlockMutex(&g_registryMutex);
}

}  // namespace Internal

void Initialize() {
    Lock::RunOnce(&g_initOnce, &InitializeOnce, nullptr);
}

ThreadRecord* NewThreadRecord(ThreadFunction entry, void* userData, const char* name) {
    Initialize();
    ThreadRecord* record = AllocateRecord(entry, userData, name);
    if (record == nullptr)
        return nullptr;
    record->state.store(kStateCreated);
    // One reference for the creator and one for the thread, which Trampoline drops at its end. Set
    // before registering, since other threads can find the record from then on.
    record->refCount = 2;
    RegisterThreadRecord(record);
    return record;
}

bool StartOsThread(ThreadRecord* record, int32_t stackSize) {
    if (record == nullptr)
        return false;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    // A negative size, given here or as the default, fails the test below and leaves the system's
    // default in place.
    const int32_t size = stackSize != 0 ? stackSize : g_defaultStackSize.load();
    if (size > 0) {
        // The system refuses stacks below its minimum; such a request gets the minimum.
        std::size_t bytes = static_cast<std::size_t>(size);
        if (bytes < static_cast<std::size_t>(PTHREAD_STACK_MIN))
            bytes = PTHREAD_STACK_MIN;
        pthread_attr_setstacksize(&attributes, bytes);
    }
    const int result = pthread_create(&record->thread, &attributes, &Trampoline, record);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        // A failed pthread_create leaves the handle undefined, and a value other than 0 would be
        // taken for a real thread by Release, Join and Cancel.
        record->thread = 0;
        return false;
    }
    return true;
}

bool Create(ThreadFunction entry, void* userData, ThreadRecord** out, const char* name,
            uint32_t flags, int32_t stackSize) {
    Initialize();
    ThreadRecord* record = NewThreadRecord(entry, userData, name);
    if (record == nullptr) {
        if (out != nullptr)
            *out = nullptr;
        return false;
    }
    // Handed out before the thread starts, so that the entry can already use the caller's
    // variable.
    if (out != nullptr)
        *out = record;
    // Must come before the start: this store wakes nobody, so a thread already asleep in
    // Trampoline would stay there.
    if ((flags & kCreateSuspended) == 0)
        record->state.store(kStateRunning);
    if (!StartOsThread(record, stackSize)) {
        // Freed directly, whatever the count says: no thread was started, so nobody will drop the
        // second reference.
        FreeThreadRecord(record);
        if (out != nullptr)
            *out = nullptr;
        return false;
    }
    // Nobody to hand the creator's reference to.
    if (out == nullptr)
        Release(record);
    return true;
}

bool Join(ThreadRecord* record) {
    if (record == nullptr)
        return false;
    // Held across pthread_join, because joining a handle twice is undefined. A second caller waits
    // here, then finds `joined` set and returns true.
    std::lock_guard<Lock::Mutex> hold(record->joinLock);
    if (record->joined)
        return true;
    // A logical record, or one that was never started, has no handle to join.
    if (record->thread == 0)
        return false;
    if (pthread_join(record->thread, nullptr) != 0)
        return false;
    record->joined = true;
    return true;
}

// A record whose state is already negative returns at once without being joined, so true does not
// mean that the handle has been given back; Join or the last Release sees to that.
bool Wait(ThreadRecord* record) {
    if (record == nullptr || record->state.load() < 0)
        return true;
    if (IsLogical(record)) {
        PoolWorker* worker = record->worker;
        // The worker has gone on to another record or is idle, so this one's run is over.
        if (worker->current.load() != record)
            return true;
        Lock::WaitEvent(&worker->idleEvent);
        // Pass the wake-up on, so that every waiter and the pool see the worker idle.
        Lock::SignalEvent(&worker->idleEvent);
        return true;
    }
    return Join(record);
}

// The caller must not touch the record afterwards, as this may have been the last reference. A
// thread nobody joined is detached first, so that the system can reclaim its resources when it
// ends.
bool Release(ThreadRecord* record) {
    if (record == nullptr)
        return true;
    if (Lock::AtomicDecrement(&record->refCount) <= 0) {
        if (record->thread != 0 && !record->joined)
            pthread_detach(record->thread);
        FreeThreadRecord(record);
    }
    return true;
}

// Marks the record as joined, so a later Join returns true without waiting for the thread.
void Detach(ThreadRecord* record) {
    if (record == nullptr || record->thread == 0)
        return;
    std::lock_guard<Lock::Mutex> hold(record->joinLock);
    if (record->joined)
        return;
    pthread_detach(record->thread);
    record->joined = true;  // the handle must not be joined or detached again
}

// The state turns negative before the system thread is gone: Trampoline sets it ahead of its last
// steps, CancelPhysical right after the request. False therefore does not mean that the thread has
// exited.
bool IsAlive(const ThreadRecord* record) {
    return record != nullptr && record->state.load() >= 0;
}

bool ResumePhysical(ThreadRecord* record) {
    if (record == nullptr)
        return true;
    int32_t expected = kStateCreated;
    // The exchange succeeds only from the created state, so resuming a running or finished thread
    // changes nothing, and repeated calls are harmless.
    if (record->state.compare_exchange_strong(expected, kStateRunning)) {
        record->state.notify_all();
    }
    return true;
}

bool Resume(ThreadRecord* record) {
    if (record == nullptr)
        return true;
    if (!IsLogical(record))
        return ResumePhysical(record);
    PoolWorker* worker = record->worker;
    // The worker no longer runs this record; signalling it now would start something else.
    if (worker->current.load() != record)
        return true;
    int32_t expected = kStateCreated;
    // Only the call that makes the change signals the worker, so two calls do not give two start
    // signals.
    if (record->state.compare_exchange_strong(expected, kStateRunning)) {
        Lock::SignalEvent(&worker->startEvent);
    }
    return true;
}

bool CancelPhysical(ThreadRecord* record) {
    if (record == nullptr)
        return false;
    int result = ESRCH;
    {
        std::lock_guard<Lock::Mutex> hold(record->joinLock);
        // A joined or detached handle may already belong to another thread.
        if (record->thread != 0 && !record->joined)
            result = pthread_cancel(record->thread);
    }
    // Comes after the request on purpose: a suspended thread wakes on this change and goes
    // straight to pthread_testcancel, which needs the request to be pending. The state is set even
    // when the request failed.
    SetState(record, kStateFinished);
    return result == 0;
}

// A logical record has no thread to cancel, so the request goes to the worker's thread and it is
// the worker's own record that becomes finished.
bool Cancel(ThreadRecord* record) {
    if (record == nullptr)
        return false;
    if (IsLogical(record))
        return CancelPhysical(record->worker->thread);
    return CancelPhysical(record);
}

pthread_t GetHandle(const ThreadRecord* record) {
    return record != nullptr ? record->thread : 0;
}

PoolWorker* GetPoolWorker(const ThreadRecord* record) {
    return record != nullptr ? record->worker : nullptr;
}

ThreadRecord* GetCurrentPhysicalThreadRecord() {
    Initialize();
    return static_cast<ThreadRecord*>(ThreadLocalStorage::GetValue(&g_currentThreadSlot));
}

// On a pool worker the slot holds the worker's own record, so the logical record it is running is
// returned instead, or null while it is idle.
ThreadRecord* GetCurrentThreadRecord() {
    ThreadRecord* record = GetCurrentPhysicalThreadRecord();
    if (record != nullptr && record->worker != nullptr)
        return record->worker->current.load();
    return record;
}

// Null asks for the calling thread. One without a current record, such as an idle pool worker,
// gets an empty name.
const char* GetThreadName(const ThreadRecord* record) {
    if (record == nullptr)
        record = GetCurrentThreadRecord();
    return record != nullptr ? record->Name() : "";
}

bool IsMainThread() {
    const ThreadRecord* current = GetCurrentThreadRecord();
    // The null test matters: after Shutdown the main record is null, and a thread without a record
    // would otherwise pass for the main one.
    return current != nullptr && current == g_mainRecord.load();
}

void RegisterThreadRecord(ThreadRecord* record) {
    if (record == nullptr)
        return;
    Initialize();
    RegisterNoInit(record);
}

// Deletes the set along with its last entry, so nothing is left allocated once the records are
// gone. Removing an unregistered record does no harm to the set.
void UnregisterThreadRecord(ThreadRecord* record) {
    if (record == nullptr)
        return;
    Initialize();
    Lock::LockMutex(&g_registryMutex);
    if (g_registry != nullptr) {
        g_registry->erase(record);
        if (g_registry->empty()) {
            delete g_registry;
            g_registry = nullptr;
        }
    }
    Lock::UnlockMutex(&g_registryMutex);
    UntrackThreadRecord(record);
}

// Ignores the reference count, so the caller must know that nobody else uses the record. It is
// unregistered first, because a walk over the registry could otherwise meet freed memory.
void FreeThreadRecord(ThreadRecord* record) {
    if (record == nullptr)
        return;
    UnregisterThreadRecord(record);
    ThreadRecord* expected = record;
    // Clears the main pointer only if it still points to this record.
    g_mainRecord.compare_exchange_strong(expected, nullptr);
    DeleteRecordMemory(record);
}

ThreadRecord* CreateMainThreadRecord() {
    Initialize();
    return CreateMainThreadRecordNoInit();
}

// Appends to what *out already holds and takes no references, so the pointers stay valid only as
// long as something else keeps the records alive.
void SnapshotThreads(std::vector<ThreadRecord*>* out) {
    if (out == nullptr)
        return;
    Initialize();
    Lock::LockMutex(&g_registryMutex);
    if (g_registry != nullptr)
        out->insert(out->end(), g_registry->begin(), g_registry->end());
    Lock::UnlockMutex(&g_registryMutex);
}

// The callbacks run on a retained copy with the registry unlocked, so they may create or release
// threads. The Release after each callback can be the last one and free the record.
void EnumerateThreads(EnumerateCallback callback, void* user) {
    Initialize();
    std::vector<ThreadRecord*> records;
    Internal::SnapshotRetained(&records);
    for (ThreadRecord* record : records) {
        if (callback != nullptr)
            callback(record, user);
        Release(record);
    }
}

bool Sleep(uint32_t milliseconds) {
    // 9000000 ms is slept as two slices of 4000000 and a rest of 1000000; exactly 4000000 leaves a
    // rest of 0.
    while (milliseconds >= kSleepSliceMs) {
        SleepSpan(kSleepSliceMs);
        milliseconds -= kSleepSliceMs;
    }
    SleepSpan(milliseconds);
    return true;
}

void SetDefaultStackSize(int32_t bytes) {
    g_defaultStackSize.store(bytes);
}
int32_t GetDefaultStackSize() {
    return g_defaultStackSize.load();
}

void SetDefaultPoolDestroyer(bool (*destroy)()) {
    g_defaultPoolDestroyer.store(destroy);
}

void Shutdown() {
    // Taking the pointer out in one step makes a second call, or one without a main record, return
    // without doing anything.
    ThreadRecord* main = g_mainRecord.exchange(nullptr);
    if (main == nullptr)
        return;
    // Only the calling thread's slot can be cleared from here, and only if it holds the record
    // about to be freed.
    if (ThreadLocalStorage::GetValue(&g_currentThreadSlot) == main) {
        ThreadLocalStorage::SetValue(&g_currentThreadSlot, nullptr);
    }
    FreeThreadRecord(main);
    // The pool goes before the report: its workers' records are freed with it and so are not
    // reported as leaked.
    if (bool (*destroy)() = g_defaultPoolDestroyer.load())
        destroy();
    ShutdownThreadTracker();
}

}  // namespace Corvalen::Thread
