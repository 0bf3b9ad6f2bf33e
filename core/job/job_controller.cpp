/*
 * Moves jobs through two queues in each pool. Schedule puts a job in ready, Pump starts it, and
 * the run ends by pushing it onto finished, where Update collects it, delivers its output and
 * schedules the consumer if that is now ready. The pending counter rises before a job can reach
 * finished and falls after it is taken off, so pending minus finished is the number still running.
 * Pool threads do not take the controller's mutex for this; they run the job and push it.
 */
#include "core/job/job_controller.h"

#include <memory>
#include <mutex>
#include <new>

#include "core/error/error.h"
#include "core/util/thread_safe_queue.h"

namespace Corvalen::Jobs {

struct WorkerPool::Impl {
    // Jobs handed to threads (or run inline) and not collected yet. Changed only by the
    // controller side, under the controller's mutex; read from anywhere.
    std::atomic<int32_t> pending{0};
    // While set, RunJob starts nothing and finished jobs are dropped undelivered. Schedule still
    // accepts jobs, which wait in ready until the pool is resumed.
    std::atomic<bool> stopping{false};
    Thread::ThreadPool* threadPool = nullptr;  // owned
    Util::ThreadSafeQueue<RefPtr<Job>> ready;
    // Each pointer carries the reference the job's run took.
    Util::ThreadSafeQueue<Job*> finished;
};

namespace {

constexpr uint32_t kStopPollMs = 10;

// What a pool thread gets: the job (one reference) and where to put it when done.
struct PooledRun {
    WorkerPool::Impl* impl;  // not owned; outlives the run (the pool joins its threads first)
    Job* job;                // one reference, passed on to the finished queue
};

intptr_t RunPooledJob(void* argument) {
    std::unique_ptr<PooledRun> run(static_cast<PooledRun*>(argument));
    run->job->Run();
    // Passes the run's reference on. The controller may collect and free the job right after this,
    // so it must not be touched again here.
    run->impl->finished.Push(run->job);
    return 0;
}

// Takes the first finished job: true when there was one. *out receives it, or stays null when
// the pool is stopping (the job is dropped then).
bool CollectFinished(WorkerPool::Impl* impl, RefPtr<Job>* out) {
    Job* job = nullptr;
    if (!impl->finished.TryPop(job))
        return false;
    // Lowered after the pop, so that pending minus finished is briefly one too high rather than
    // one too low.
    impl->pending.fetch_sub(1);
    // Takes over the run's reference without adding one; if the pool is stopping, it is dropped on
    // return.
    RefPtr<Job> taken = RefPtr<Job>::Adopt(job);
    if (!impl->stopping.load())
        *out = std::move(taken);
    return true;
}

void DropFinished(WorkerPool::Impl* impl) {
    Job* job = nullptr;
    while (impl->finished.TryPop(job)) {
        impl->pending.fetch_sub(1);
        job->Release();
    }
}

void HandToPool(WorkerPool* pool, Job* job) {
    WorkerPool::Impl* impl = pool->GetImpl();
    if (!job->IsCancelled()) {
        impl->ready.Push(RefPtr<Job>(job));
        return;
    }
    job->Run();  // records the failure without executing
    job->AddRef();
    impl->pending.fetch_add(1);
    impl->finished.Push(job);
}

bool RunJob(WorkerPool* pool, Job* job) {
    WorkerPool::Impl* impl = pool->GetImpl();
    if (impl->stopping.load())
        return false;
    job->AddRef();  // the run's reference
    // Counted before the job can appear in the finished queue, so running = pending - finished
    // never goes below 0.
    impl->pending.fetch_add(1);
    // Runs with the controller's mutex held, because Pump is called under it, so a long inline job
    // holds up other threads' controller calls.
    if (job->IsRunInline()) {
        job->Run();
        impl->finished.Push(job);
        Thread::Sleep(0);
        return true;
    }
    auto* run = new (std::nothrow) PooledRun{impl, job};
    // On failure everything done for the run is undone. The job itself is not lost, since Pump
    // leaves it at the front of ready.
    if (run == nullptr || !pool->Post(&RunPooledJob, run)) {
        delete run;
        impl->pending.fetch_sub(1);
        job->Release();
        return false;
    }
    return true;
}

bool Pump(WorkerPool* pool) {
    WorkerPool::Impl* impl = pool->GetImpl();
    if (impl->stopping.load())
        DropFinished(impl);
    // With 4 threads and 6 queued jobs, one call starts 4 and leaves 2 for the next. If the pool
    // refuses a job, the remaining tries go to that same job, so the order is kept.
    for (int32_t i = 0; i < pool->GetThreadCount(); ++i) {
        RefPtr<Job> front;
        {
            // The controller is the queue's only consumer, so the front stays put.
            if (impl->ready.Empty())
                break;
            front = impl->ready.Front();
        }
        if (RunJob(pool, front.Get()))
            impl->ready.Pop();
    }
    return impl->pending.load() != 0 || !impl->ready.Empty() || !impl->finished.Empty();
}

// Runs still going are not interrupted; their jobs reach finished later and are dropped by the
// next Pump or Update.
void StopPool(WorkerPool* pool) {
    WorkerPool::Impl* impl = pool->GetImpl();
    RefPtr<Job> dropped;
    while (impl->ready.TryPop(dropped))
        dropped.Reset();
    impl->stopping.store(true);
    DropFinished(impl);
}

}  // namespace

WorkerPool::WorkerPool(int32_t threadCount) : impl_(new Impl()), threadCount_(threadCount) {
    // If this fails, threadPool stays null and Post returns false: pooled jobs then stay queued,
    // while inline ones still run.
    CreateThreadPool(&impl_->threadPool, threadCount, threadCount, 0, 1);
}

WorkerPool::~WorkerPool() {
    // Joins the threads, so no run touches the queues any more.
    DestroyThreadPool(impl_->threadPool);
    impl_->threadPool = nullptr;
    // Has to follow the join, because the last runs push their jobs during it. These are raw
    // pointers, so their references must be released by hand.
    DropFinished(impl_);
    delete impl_;
}

bool WorkerPool::Post(Thread::ThreadFunction function, void* argument) {
    if (impl_->threadPool == nullptr)
        return false;
    return PostToThreadPool(impl_->threadPool, function, argument, 0, 0);
}

JobController::~JobController() {
    for (WorkerPool* pool : pools_)
        delete pool;
}

WorkerPool* JobController::CreatePool(int32_t threadCount) {
    return new (std::nothrow) WorkerPool(threadCount);
}

int32_t AddPool(JobController* controller, int32_t threadCount) {
    if (controller == nullptr)
        return -1;
    std::lock_guard<Lock::Mutex> hold(controller->mutex_);
    WorkerPool* pool = controller->CreatePool(threadCount);
    if (pool == nullptr)
        return -1;
    controller->pools_.push_back(pool);
    // Pools are only ever appended, so an index stays valid as long as the controller lives.
    return static_cast<int32_t>(controller->pools_.size() - 1);
}

// The index is not checked here but in Schedule, so a type may be mapped before its pool is added.
// Jobs already queued stay where they are.
void SetPoolForJobType(JobController* controller, int32_t jobType, int32_t poolIndex) {
    if (controller == nullptr)
        return;
    std::lock_guard<Lock::Mutex> hold(controller->mutex_);
    controller->poolForType_[jobType] = poolIndex;
}

WorkerPool* GetPool(JobController* controller, int32_t index) {
    if (controller == nullptr)
        return nullptr;
    std::lock_guard<Lock::Mutex> hold(controller->mutex_);
    if (index < 0 || static_cast<std::size_t>(index) >= controller->pools_.size())
        return nullptr;
    return controller->pools_[static_cast<std::size_t>(index)];
}

bool Schedule(JobController* controller, Job* job) {
    if (controller == nullptr || job == nullptr)
        return false;
    // Update calls this with the mutex already held, which works because the mutex is recursive.
    std::lock_guard<Lock::Mutex> hold(controller->mutex_);
    if (!job->IsReady())
        return false;
    int32_t index = 0;
    const auto mapped = controller->poolForType_.find(job->GetJobType());
    if (mapped != controller->poolForType_.end())
        index = mapped->second;
    if (index < 0 || static_cast<std::size_t>(index) >= controller->pools_.size()) {
        Error::SetLastError(Error::ERROR_INVALID);
        return false;
    }
    HandToPool(controller->pools_[static_cast<std::size_t>(index)], job);
    return true;
}

// Collects from all pools before starting anything, so a consumer made ready by a job in pool 1
// can still start in pool 0 during the same call. A cancelled consumer goes straight to a finished
// queue; if that belongs to this pool or a later one, it is collected in this call too, and a
// failure can pass down several jobs at once.
bool Update(JobController* controller) {
    if (controller == nullptr)
        return false;
    std::lock_guard<Lock::Mutex> hold(controller->mutex_);
    // Indexed: scheduling a consumer never adds pools, but keep clear of iterator rules.
    for (std::size_t i = 0; i < controller->pools_.size(); ++i) {
        WorkerPool::Impl* impl = controller->pools_[i]->GetImpl();
        RefPtr<Job> job;
        while (CollectFinished(impl, &job)) {
            if (!job)
                continue;
            RefPtr<Job> consumer = job->DeliverOutput();
            // Must be null before the next round, because CollectFinished leaves it unchanged when
            // it drops a job.
            job.Reset();
            if (consumer && consumer->IsReady())
                Schedule(controller, consumer.Get());
        }
    }
    bool busy = false;
    for (WorkerPool* pool : controller->pools_) {
        if (Pump(pool))
            busy = true;
    }
    return busy;
}

void StopAll(JobController* controller) {
    if (controller == nullptr)
        return;
    std::lock_guard<Lock::Mutex> hold(controller->mutex_);
    for (WorkerPool* pool : controller->pools_)
        StopPool(pool);
}

void StopAndWait(JobController* controller) {
    if (controller == nullptr)
        return;
    StopAll(controller);
    for (;;) {
        bool settled = true;
        {
            std::lock_guard<Lock::Mutex> hold(controller->mutex_);
            for (WorkerPool* pool : controller->pools_) {
                WorkerPool::Impl* impl = pool->GetImpl();
                // Both counts are read before Pump changes them. With 3 pending and 1 finished,
                // two jobs still run: Pump drops the finished one, and a later round that reads 2
                // and 2 is settled and drops those.
                const int32_t pending = impl->pending.load();
                const auto finished = static_cast<int32_t>(impl->finished.Size());
                Pump(pool);
                if (pending != finished)
                    settled = false;
            }
        }
        if (settled)
            return;
        Thread::Sleep(kStopPollMs);
    }
}

void ResumeAll(JobController* controller) {
    if (controller == nullptr)
        return;
    std::lock_guard<Lock::Mutex> hold(controller->mutex_);
    for (WorkerPool* pool : controller->pools_)
        ResumePool(pool);
}

// Only clears the flag, without the mutex. Jobs dropped by the stop do not come back; those queued
// since then start at the next Update.
void ResumePool(WorkerPool* pool) {
    if (pool != nullptr)
        pool->GetImpl()->stopping.store(false);
}

int32_t GetQueuedJobCount(JobController* controller) {
    if (controller == nullptr)
        return 0;
    std::lock_guard<Lock::Mutex> hold(controller->mutex_);
    int32_t count = 0;
    for (WorkerPool* pool : controller->pools_) {
        count += static_cast<int32_t>(pool->GetImpl()->ready.Size());
    }
    return count;
}

int32_t GetQueuedJobCount(JobController* controller, int32_t poolIndex) {
    if (controller == nullptr)
        return 0;
    std::lock_guard<Lock::Mutex> hold(controller->mutex_);
    if (poolIndex < 0 || static_cast<std::size_t>(poolIndex) >= controller->pools_.size()) {
        return 0;
    }
    return static_cast<int32_t>(
        controller->pools_[static_cast<std::size_t>(poolIndex)]->GetImpl()->ready.Size());
}

// Takes no mutex, so the result is a snapshot: 5 pending and 2 finished give 3 running.
int32_t GetRunningJobCount(WorkerPool* pool) {
    if (pool == nullptr)
        return 0;
    WorkerPool::Impl* impl = pool->GetImpl();
    return impl->pending.load() - static_cast<int32_t>(impl->finished.Size());
}

int32_t GetFinishedJobCount(WorkerPool* pool) {
    if (pool == nullptr)
        return 0;
    return static_cast<int32_t>(pool->GetImpl()->finished.Size());
}

bool PostToThreadPool(Thread::ThreadPool* pool, Thread::ThreadFunction function, void* argument,
                      uint32_t flags, int32_t stackSize) {
    Thread::ThreadRecord* record = nullptr;
    if (!Thread::RunOnPool(pool, function, argument, &record, flags, stackSize))
        return false;
    // Nobody waits on this record; a job's completion is seen through the finished queue instead.
    Thread::Release(record);
    return true;
}

// *out is written only on success, so a caller that set it to null beforehand can tell failure
// from the pointer alone, as WorkerPool::Post does.
bool CreateThreadPool(Thread::ThreadPool** out, int32_t count, int32_t maximum, int32_t flag,
                      uint64_t attribute) {
    if (flag != 0 || out == nullptr)
        return false;
    auto* pool = new (std::nothrow) Thread::ThreadPool(count, maximum, attribute);
    if (pool == nullptr)
        return false;
    *out = pool;
    return true;
}

bool DestroyThreadPool(Thread::ThreadPool* pool) {
    delete pool;
    return true;
}

}  // namespace Corvalen::Jobs
