// The distributed-task pool: up to one worker thread per processor core, each running one
// posted task at a time and signalling when it is done.
//
// Usage: InitPool once; AcquireWorkers hands out up to the limit (the processor count) minus
// what is handed out already; PostTask / WaitTask on each worker; ReleaseWorkers gives them
// back for reuse (the most recently returned is handed out first); DestroyPool ends the idle
// ones. Workers come from the pool's heap and are freed by DestroyPool (idle ones) or
// DestroyWorker plus delete (a worker the caller keeps).
//
// Threads: AcquireWorkers and ReleaseWorkers may be called from any thread at once (the pool's
// mutex). A worker is driven by one thread at a time: PostTask, then WaitTask, then the next
// PostTask. InitPool and DestroyPool must not race with any other use of the pool. Nothing
// here sets the last error.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/lock/event.h"
#include "core/thread/thread.h"

namespace Corvalen::DistributedTask {

inline constexpr const char kWorkerThreadName[] = "Corvalen DistributedTask Thread";
inline constexpr int32_t kWorkerStackSize = 0x40000;

using TaskFunction = void (*)(void* argument);

struct Worker {
    Thread::ThreadRecord* thread = nullptr;   // owned: the creator's reference
    Lock::Event startEvent;                   // posted task (or the order to end) is waiting
    Lock::Event doneEvent;                    // a task has finished
    std::atomic<TaskFunction> task{nullptr};  // null = idle
    void* argument = nullptr;                 // not owned; valid while a task is set
};

struct Pool {
    pthread_mutex_t mutex;      // recursive; guards the fields below
    std::vector<Worker*> idle;  // owned; the last one was returned most recently
    int32_t handedOut = 0;
    int32_t limit = 0;
};

// Initialises the pool with limit = GetProcessorCount(); returns the limit.
int32_t InitPool(Pool* pool);
// Physical cores ("hw.physicalcpu"), or the logical processors ("hw.ncpu") when that reads 0
// or cannot be read; looked up once per process and kept.
int32_t GetProcessorCount();
// Test seam: forget the kept processor count so the next call looks it up again.
void ResetProcessorCountForTesting();

// Hands out n = min(wanted, limit - handed out) workers into `out` (capacity `wanted`): idle
// ones first, most recently returned first, then new ones. A new worker whose thread cannot
// be created is dropped, and the result is the number actually stored. 0 when wanted <= 0.
int32_t AcquireWorkers(Pool* pool, int32_t wanted, Worker** out);
// Takes `count` workers back into the idle list, in array order.
void ReleaseWorkers(Pool* pool, int32_t count, Worker** workers);

// Creates the worker's events and its thread (kWorkerThreadName, kWorkerStackSize); returns
// whether the thread was created.
bool InitWorker(Worker* worker);
// Starts function(argument) on the worker; false when it still has a task.
bool PostTask(Worker* worker, TaskFunction function, void* argument);
bool IsIdle(const Worker* worker);
// Returns once the worker has no task, sleeping on its done event while it has one.
bool WaitTask(Worker* worker);
// Drops a task that has not started, ends the worker's thread (after a running task returns),
// releases its record and closes its events. The Worker object itself is the caller's.
void DestroyWorker(Worker* worker);
// Destroys and frees every idle worker and destroys the mutex.
void DestroyPool(Pool* pool);

}  // namespace Corvalen::DistributedTask
