// The core thread pool: logical threads run by parked, reusable worker threads.
//
// RunOnPool asks for `function(argument)` to run as if on a thread of its own and hands back a
// ThreadRecord that behaves like one (Wait, Resume, GetCurrentThreadRecord, GetThreadName; see
// core/thread/thread.h) while a pool worker does the work and returns to the pool afterwards.
// The record comes with two references: the caller's (dropped with Thread::Release, after
// Wait when the caller wants the result) and the worker's, dropped when the function returns.
//
// A pool has an enabled count (its initial worker count; 0 means closed, so a pool made with 0
// workers refuses every run) and a maximum number of workers (0 = no maximum). A run takes the
// most recently parked idle worker, else makes a new one while the maximum allows, else fails.
//
// The default pool (one worker at start, no maximum, attribute 1) is made once per process on
// first use and destroyed by DestroyDefaultPool at the thread module's shutdown; runs on the
// default pool fail after that.
//
// Threads: RunOnPool, AcquirePoolWorker and SetPoolAttribute may be called from any thread at
// once; each pool's lists are guarded by its mutex and workers are handed over through their
// events (core/thread/pool_worker.h). Destroying a pool must not race with runs on it: it
// waits for every running function to return, starts a suspended logical thread that was never
// resumed, and joins every worker. Nothing here sets the last error.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <vector>

#include "core/thread/pool_worker.h"
#include "core/thread/thread.h"

namespace Corvalen::Thread {

// The name of every worker thread of a ThreadPool.
inline constexpr const char kPoolWorkerThreadName[] = "Corvalen Thread Pool Worker";

class ThreadPool {
public:
    // Makes `count` workers (those whose thread cannot be created are dropped) and opens the
    // pool with that enabled count and `maximum` (0 = no maximum).
    ThreadPool(int32_t count, int32_t maximum, uint64_t attribute);
    // Closes the pool, then ends and frees every worker (see the header comment).
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Inspection, under the pool's mutex.
    int32_t GetWorkerCount();
    int32_t GetIdleWorkerCount();
    bool IsClosed();

private:
    friend bool StartPoolWorker(PoolWorker*, ThreadPool*, uint32_t, int32_t);
    friend PoolWorker* AcquirePoolWorker(ThreadPool*, int32_t);
    friend void SetPoolAttribute(ThreadPool*, uint64_t);
    friend bool RunOnPool(ThreadPool*, ThreadFunction, void*, ThreadRecord**, uint32_t, int32_t);

    // The worker thread's loop; its argument is the PoolWorker.
    static intptr_t WorkerMain(void* argument);
    // Ends the worker's thread and frees the worker (outside the pool's mutex).
    static void DestroyWorker(PoolWorker* worker);
    // A new worker with its events and a started thread; null when any of it fails.
    PoolWorker* MakeWorker(uint32_t flags, int32_t stackSize);

    int32_t enabledCount_ = 0;       // 0 = closed
    int32_t maximum_ = 0;            // 0 = no maximum
    pthread_mutex_t mutex_;          // recursive; guards everything here
    std::vector<PoolWorker*> idle_;  // borrowed from all_; last = most recently parked
    std::vector<PoolWorker*> all_;   // owned
    uint64_t attribute_ = 0;
};

// Creates `worker`'s thread (`flags` and `stackSize` as for Thread::Create) and records the
// pool. The worker's events must exist. False, with no thread and no pool recorded, on failure.
bool StartPoolWorker(PoolWorker* worker, ThreadPool* pool, uint32_t flags, int32_t stackSize);

// Under the pool's mutex: null when the pool is closed; else the most recently parked idle
// worker; else a new worker (thread with no flags and `stackSize`) while the maximum allows;
// else null. The worker is not idle any more when this returns, but its thread may still be
// on its way back to waiting: RunOnPool waits for its idle event before handing it work.
PoolWorker* AcquirePoolWorker(ThreadPool* pool, int32_t stackSize);

// Runs `function(argument)` on a worker of `pool` (null: the default pool). *out (when not
// null) receives the logical record, with the caller's reference; with `out` null the caller's
// reference is dropped at once. `flags` bit 0 (kCreateSuspended) makes the logical thread wait
// for Thread::Resume. `stackSize` is used for a worker that has to be made. False (and *out
// untouched) when the pool is closed, at its maximum with no idle worker, or out of memory.
bool RunOnPool(ThreadPool* pool, ThreadFunction function, void* argument, ThreadRecord** out,
               uint32_t flags, int32_t stackSize);
// RunOnPool on the default pool.
bool RunOnPoolThread(ThreadFunction function, void* argument, ThreadRecord** out, uint32_t flags,
                     int32_t stackSize);
// RunOnPoolThread without keeping the logical record.
bool RunDetachedOnPool(ThreadFunction function, void* argument, uint32_t flags, int32_t stackSize);

// Stores `value` as the pool's attribute and in every worker and the thread records of the
// idle ones. Nothing reads it.
void SetPoolAttribute(ThreadPool* pool, uint64_t value);

// Destroys the default pool when it exists; returns whether it existed. Called by the thread
// module's shutdown; must not race with runs on the default pool.
bool DestroyDefaultPool();

}  // namespace Corvalen::Thread
