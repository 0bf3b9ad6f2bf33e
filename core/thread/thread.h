// Threads of the core library: every thread the system starts gets a reference-counted
// ThreadRecord, kept in a process-wide registry, and reachable on its own thread through
// GetCurrentThreadRecord(). Also the process-wide watchdog (threads that stop sending
// heartbeats) and housekeeper (periodic tasks).
//
// Lifetime of a record: Create hands out a record with two references, one for the creator and
// one for the running thread. The creator drops its own with Release (after Wait when it wants
// the thread finished or its exit code); the thread drops its own when its entry returns.
// Whichever reference is dropped last frees the record. A record obtained any other way (the
// current record, a snapshot) is borrowed and must not be released.
//
// Names: the record keeps the full name; the name handed to the system is cut to Linux's
// 15 bytes (see platform/thread_name), and a thread without a name is "CorvalenCore Thread"
// there while GetThreadName answers "".
//
// Threads: all functions may be called from any thread. Wait/Join on a record is safe from
// several threads at once (one joins, the others wait for that join). Nothing here throws or
// sets the last error.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/lock/mutex.h"

namespace Corvalen::Thread {

struct PoolWorker;  // core/thread/pool_worker.h

// A thread's body: takes the userData given at creation; the low 32 bits of the result become
// the exit code.
using ThreadFunction = intptr_t (*)(void* userData);

// Create flag: start suspended (the entry runs only after Resume).
inline constexpr uint32_t kCreateSuspended = 1u << 0;

inline constexpr int32_t kStateCreated = 0;    // waiting to be resumed
inline constexpr int32_t kStateRunning = 1;    // resumed or started
inline constexpr int32_t kStateFinished = -1;  // entry returned, or cancel requested

// One heap block: the record, with its NUL-terminated name stored right behind it.
struct ThreadRecord {
    pthread_t thread = 0;      // 0 for the main record and for logical threads of a pool
    uint64_t attribute = 0;    // copied in by thread pools; nothing reads it
    void* userData = nullptr;  // not owned
    ThreadFunction entry = nullptr;
    std::atomic<int32_t> state{kStateCreated};
    int32_t refCount = 0;          // changed only with Lock::AtomicIncrement/AtomicDecrement
    int32_t exitCode = 0;          // valid once state is kStateFinished (after Wait)
    PoolWorker* worker = nullptr;  // not owned; see pool_worker.h
    std::atomic<int64_t> lastHeartbeat{0};    // wall-clock nanoseconds since 2000
    std::atomic<int64_t> watchdogTimeout{0};  // nanoseconds; 0 = not watched

    // Serialises joining, so that concurrent Wait/Join calls join the OS thread once.
    Lock::Mutex joinLock;
    bool joined = false;  // under joinLock

    const char* Name() const { return reinterpret_cast<const char*>(this + 1); }
    char* MutableName() { return reinterpret_cast<char*>(this + 1); }
};

// Once per process; every entry point below calls it. The module's handle calls it during
// static initialisation, so the thread running main() gets the "Main" record.
void Initialize();

// Starts `entry(userData)` on a new thread named `name` (null or "" for none). *out receives
// the record (two references, see above) before the thread exists. `flags` may hold
// kCreateSuspended; `stackSize` in bytes: 0 takes the default stack size (SetDefaultStackSize),
// and a result of 0 or below leaves the system's default. On failure *out is null, nothing
// stays registered and the result is false.
bool Create(ThreadFunction entry, void* userData, ThreadRecord** out, const char* name,
            uint32_t flags, int32_t stackSize);
// The two halves of Create: a registered record (state 0, two references) without a thread,
// then the thread for it. StartOsThread does not free the record when it fails.
ThreadRecord* NewThreadRecord(ThreadFunction entry, void* userData, const char* name);
bool StartOsThread(ThreadRecord* record, int32_t stackSize);

// True at once for null or a finished record. A logical thread of a pool worker: waits until
// the worker has finished running it. Otherwise joins the OS thread; true when it was joined.
bool Wait(ThreadRecord* record);
bool Join(ThreadRecord* record);
// Drops one reference; the last one detaches the thread (when it has one and it was not
// joined), unregisters and frees the record. Always true.
bool Release(ThreadRecord* record);
void Detach(ThreadRecord* record);
bool IsAlive(const ThreadRecord* record);
// Starts a record created with kCreateSuspended. Always true.
bool Resume(ThreadRecord* record);
bool ResumePhysical(ThreadRecord* record);
// Marks the thread finished and asks the system to cancel it (deferred cancellation: the
// thread ends at its next cancellation point and never drops its own reference, so its record
// stays registered). True when the request was accepted.
bool Cancel(ThreadRecord* record);
bool CancelPhysical(ThreadRecord* record);

pthread_t GetHandle(const ThreadRecord* record);
PoolWorker* GetPoolWorker(const ThreadRecord* record);
// The calling thread's record; for a pool worker, the logical thread it runs now. Null on a
// thread the module did not start (other than the one that initialised it).
ThreadRecord* GetCurrentThreadRecord();
ThreadRecord* GetCurrentPhysicalThreadRecord();
// The full name of `record`, or of the current (logical) record when null; "" when there is
// none. Never null; valid while the record lives.
const char* GetThreadName(const ThreadRecord* record);
bool IsMainThread();

// Registering also tracks the record for the leak report; unregistering stops tracking it.
void RegisterThreadRecord(ThreadRecord* record);
void UnregisterThreadRecord(ThreadRecord* record);
// Unregisters and frees the record whatever its count.
void FreeThreadRecord(ThreadRecord* record);
// A new "Main" record (one reference, running, no handle), registered, made the main record
// and the calling thread's current record.
ThreadRecord* CreateMainThreadRecord();

// Appends every registered record. The pointers are borrowed: a record may be freed as soon as
// the call returns unless the caller knows it lives (EnumerateThreads does not have this
// problem).
void SnapshotThreads(std::vector<ThreadRecord*>* out);
using EnumerateCallback = void (*)(ThreadRecord* record, void* user);
// Calls `callback` for every registered record, outside the registry lock; each record is
// kept alive until its callback has returned.
void EnumerateThreads(EnumerateCallback callback, void* user);

// Sleeps `milliseconds` (spans of 4,000,000 ms or more in slices of 4,000,000 ms). Always true.
bool Sleep(uint32_t milliseconds);
void SetDefaultStackSize(int32_t bytes);
int32_t GetDefaultStackSize();

// Stores the wall-clock time as the record's heartbeat (null: the current logical record) and
// returns it (Corvalen::Time::GetTime); 0 when there is no record.
int64_t Heartbeat(ThreadRecord* record);
// A non-zero time-out also stores a heartbeat and starts the watchdog.
void SetWatchdogTimeout(ThreadRecord* record, int64_t timeoutNs);
// Called on the watchdog thread, without locks held, for each watched record whose last
// heartbeat is at least its time-out old, every 250 ms. `record` lives until it returns.
using WatchdogHandler = void (*)(ThreadRecord* record, int64_t now);
void SetWatchdogHandler(WatchdogHandler handler);
// Once per process: the "Corvalen Watchdog" thread, which runs until the process ends.
void StartWatchdog();

// A periodic task: called on the housekeeper thread when its due time (wall-clock
// nanoseconds) has come; returns the next due time, or 0 to keep the old one (and so run again
// on the next pass). Tasks are never removed.
using HousekeepingFunction = int64_t (*)(void* userData);
// Once per process: the "Corvalen Housekeeper" thread, which runs until the process ends.
void StartHousekeeper();
// Appends a task. A task added before the housekeeper starts waits for it.
void AddHousekeepingTaskAt(HousekeepingFunction function, void* userData, int64_t dueTime);
// Starts the housekeeper when needed and appends a task due now.
void AddHousekeepingTask(HousekeepingFunction function, void* userData);

// The module's shutdown (the registry calls it at exit, after the slot module's): unregisters
// and frees the main record and forgets it, destroys the default thread pool when there is one,
// then prints a "Leaked ..." line on standard error for every record still registered (threads
// never released, the watchdog and housekeeper, cancelled threads) and tears the leak registry
// down. On the main thread, after every other thread is done creating and releasing records.
// A second call does nothing.
void Shutdown();

}  // namespace Corvalen::Thread
