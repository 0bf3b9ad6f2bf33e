// The job controller: worker pools that run ready jobs, and the bookkeeping that passes each
// finished job's output on to its consumer.
//
// Driving it: schedule jobs (directly with Schedule, or by SubmitJobGraph), then call Update
// repeatedly until it returns false. Each Update collects the finished jobs of every pool,
// delivers their outputs (a failed or cancelled job cancels its consumer), schedules the
// consumers that became ready, and hands queued jobs to pool threads, at most a pool's thread
// count per pool and call. A job runs on the pool mapped from its GetJobType(), pool 0 when
// the type is not mapped.
//
// Stopping: StopAll drops every queued and finished job and makes the pools refuse new work
// until resumed; jobs already running go on, and StopAndWait returns only once they have all
// finished.
//
// Ownership: the controller owns its pools (deleted with it; deleting a pool waits for its
// running jobs). A pool holds one reference to every job it has queued, running or finished
// and not yet collected.
//
// Threads: every controller function may be called from any thread; they serialise on the
// controller's recursive mutex. Jobs execute on pool threads, or inline on the thread that
// calls Update. The per-pool counters are safe to read from any thread. Nothing here throws;
// only Schedule sets the last error (ERROR_INVALID when the controller has no pool for the
// job).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "core/job/job.h"
#include "core/job/thread_pool.h"
#include "core/lock/mutex.h"

namespace Corvalen::Jobs {

// A pool of job threads over a Thread::ThreadPool with `threadCount` workers at most.
class WorkerPool {
public:
    struct Impl;  // queues, counters and the thread pool; see job_controller.cpp

    explicit WorkerPool(int32_t threadCount);
    // Waits for running jobs (by destroying the thread pool), then drops every job it holds.
    virtual ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs function(argument) on one of the pool's threads; false when none could take it.
    virtual bool Post(Thread::ThreadFunction function, void* argument);

    int32_t GetThreadCount() const { return threadCount_; }
    Impl* GetImpl() const { return impl_; }

private:
    Impl* impl_;  // owned
    int32_t threadCount_;
};

class JobController {
public:
    JobController() = default;
    // Deletes every pool (waiting for their running jobs).
    virtual ~JobController();
    JobController(const JobController&) = delete;
    JobController& operator=(const JobController&) = delete;

    // Makes the pool AddPool appends; the controller owns the result.
    virtual WorkerPool* CreatePool(int32_t threadCount);

private:
    friend int32_t AddPool(JobController*, int32_t);
    friend void SetPoolForJobType(JobController*, int32_t, int32_t);
    friend WorkerPool* GetPool(JobController*, int32_t);
    friend bool Schedule(JobController*, Job*);
    friend bool Update(JobController*);
    friend void StopAll(JobController*);
    friend void StopAndWait(JobController*);
    friend void ResumeAll(JobController*);
    friend int32_t GetQueuedJobCount(JobController*);
    friend int32_t GetQueuedJobCount(JobController*, int32_t);

    std::vector<WorkerPool*> pools_;          // owned
    std::map<int32_t, int32_t> poolForType_;  // job type -> index into pools_
    Lock::Mutex mutex_;                       // recursive; guards the two above and all pools
};

// Appends a pool with `threadCount` threads; returns its index.
int32_t AddPool(JobController* controller, int32_t threadCount);
void SetPoolForJobType(JobController* controller, int32_t jobType, int32_t poolIndex);
// The pool at `index` (borrowed), or null.
WorkerPool* GetPool(JobController* controller, int32_t index);

// Queues a ready job on its pool (a cancelled one goes straight to the finished jobs without
// running). False when the job is not ready, or when the pool it maps to (pool 0 for an
// unmapped type) does not exist.
bool Schedule(JobController* controller, Job* job);
// One round of collecting, delivering, scheduling and running; true while any pool still has
// queued, running or uncollected jobs.
bool Update(JobController* controller);
void StopAll(JobController* controller);
// StopAll, then waits (in 10 ms steps, without holding the mutex while asleep) until every job
// that was handed to a thread has finished.
void StopAndWait(JobController* controller);
void ResumeAll(JobController* controller);
void ResumePool(WorkerPool* pool);

// Jobs waiting in the ready queues of all pools, or of one pool (0 for an unknown index).
int32_t GetQueuedJobCount(JobController* controller);
int32_t GetQueuedJobCount(JobController* controller, int32_t poolIndex);
// Jobs handed to threads and not finished yet.
int32_t GetRunningJobCount(WorkerPool* pool);
// Jobs finished and not yet collected.
int32_t GetFinishedJobCount(WorkerPool* pool);

// Runs function(argument) on a thread of `pool` (null: the default pool) and drops the logical
// thread record; returns whether it was handed to a thread.
bool PostToThreadPool(Thread::ThreadPool* pool, Thread::ThreadFunction function, void* argument,
                      uint32_t flags, int32_t stackSize);
// With `flag` 0: makes a thread pool of `count` workers and that maximum into *out; true.
// Any other flag (or a null out): false.
bool CreateThreadPool(Thread::ThreadPool** out, int32_t count, int32_t maximum, int32_t flag,
                      uint64_t attribute);
// Destroys and frees the pool (null is ignored); true.
bool DestroyThreadPool(Thread::ThreadPool* pool);

}  // namespace Corvalen::Jobs
