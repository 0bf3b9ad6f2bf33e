#include "core/job/thread_pool.h"

#include <atomic>
#include <new>
#include <utility>

#include "core/lock/event.h"
#include "core/lock/mutex.h"
#include "core/lock/run_once.h"

namespace Corvalen::Thread {
namespace {

Lock::RunOnceFlag g_defaultPoolOnce;
std::atomic<ThreadPool*> g_defaultPool{nullptr};  // owned

void MakeDefaultPool(void*) {
    g_defaultPool.store(new (std::nothrow) ThreadPool(1, 0, 1));
    SetDefaultPoolDestroyer(&DestroyDefaultPool);  // the thread module's shutdown destroys it
}

ThreadPool* GetDefaultPool() {
    Lock::RunOnce(&g_defaultPoolOnce, &MakeDefaultPool, nullptr);
    return g_defaultPool.load();
}

// Frees a worker whose thread never started (or has been joined).
void FreeWorkerShell(PoolWorker* worker) {
    Lock::DestroyEvent(&worker->startEvent);
    Lock::DestroyEvent(&worker->idleEvent);
    delete worker;
}

}  // namespace

ThreadPool::ThreadPool(int32_t count, int32_t maximum, uint64_t attribute) {
    Lock::InitRecursiveMutex(&mutex_);
    attribute_ = attribute;
    Lock::LockMutex(&mutex_);
    enabledCount_ = count;
    maximum_ = maximum;
    for (int32_t i = 0; i < count; ++i) {
        PoolWorker* worker = MakeWorker(0, 0);
        if (worker == nullptr)
            continue;
        idle_.push_back(worker);
        all_.push_back(worker);
    }
    Lock::UnlockMutex(&mutex_);
}

ThreadPool::~ThreadPool() {
    std::vector<PoolWorker*> workers;
    Lock::LockMutex(&mutex_);
    idle_.clear();
    enabledCount_ = 0;
    workers.swap(all_);
    Lock::UnlockMutex(&mutex_);
    // Outside the lock: a busy worker parks itself (under the lock) before it can end.
    for (PoolWorker* worker : workers)
        DestroyWorker(worker);
    Lock::DestroyMutex(&mutex_);
}

int32_t ThreadPool::GetWorkerCount() {
    Lock::LockMutex(&mutex_);
    const auto count = static_cast<int32_t>(all_.size());
    Lock::UnlockMutex(&mutex_);
    return count;
}

int32_t ThreadPool::GetIdleWorkerCount() {
    Lock::LockMutex(&mutex_);
    const auto count = static_cast<int32_t>(idle_.size());
    Lock::UnlockMutex(&mutex_);
    return count;
}

bool ThreadPool::IsClosed() {
    Lock::LockMutex(&mutex_);
    const bool closed = enabledCount_ <= 0;
    Lock::UnlockMutex(&mutex_);
    return closed;
}

PoolWorker* ThreadPool::MakeWorker(uint32_t flags, int32_t stackSize) {
    auto* worker = new (std::nothrow) PoolWorker();
    if (worker == nullptr)
        return nullptr;
    const bool start = Lock::CreateEvent(&worker->startEvent);
    const bool idle = Lock::CreateEvent(&worker->idleEvent);
    worker->attribute = attribute_;
    if (!start || !idle || !StartPoolWorker(worker, this, flags, stackSize)) {
        FreeWorkerShell(worker);
        return nullptr;
    }
    return worker;
}

intptr_t ThreadPool::WorkerMain(void* argument) {
    auto* worker = static_cast<PoolWorker*>(argument);
    for (;;) {
        Lock::SignalEvent(&worker->idleEvent);
        const bool started = Lock::WaitEvent(&worker->startEvent);
        const ThreadFunction function = worker->function;
        if (!started || function == nullptr) {
            Lock::SignalEvent(&worker->idleEvent);
            break;
        }

        ThreadRecord* logical = worker->current.load();
        logical->state.store(kStateRunning);
        const intptr_t result = function(worker->argument);
        logical->exitCode = static_cast<int32_t>(result);
        worker->argument = nullptr;
        worker->function = nullptr;

        // Parked before the logical thread is marked finished, so that a caller whose Wait
        // has returned finds the worker free for its next run. Whoever takes the worker now
        // waits for the idle signal at the top of the loop before touching it.
        ThreadPool* pool = worker->pool;
        Lock::LockMutex(&pool->mutex_);
        pool->idle_.push_back(worker);
        Lock::UnlockMutex(&pool->mutex_);

        logical->state.store(kStateFinished);
        logical->state.notify_all();
        worker->current.store(nullptr);
        // The caller may have dropped its reference already: this one may free the record.
        Release(logical);
    }
    return 0;
}

void ThreadPool::DestroyWorker(PoolWorker* worker) {
    if (worker->thread != nullptr) {
        // The first start signal ends a waiting worker, or runs a suspended logical thread that
        // was never resumed; the second one ends the worker after that run.
        Lock::SignalEvent(&worker->startEvent);
        Lock::WaitEvent(&worker->idleEvent);
        Lock::SignalEvent(&worker->startEvent);
        Join(worker->thread);
        Release(worker->thread);
        worker->thread = nullptr;
    }
    FreeWorkerShell(worker);
}

bool StartPoolWorker(PoolWorker* worker, ThreadPool* pool, uint32_t flags, int32_t stackSize) {
    if (worker == nullptr)
        return false;
    ThreadRecord* record = NewThreadRecord(&ThreadPool::WorkerMain, worker, kPoolWorkerThreadName);
    if (record == nullptr)
        return false;
    // Set before the thread exists, so that the thread never sees them change.
    record->worker = worker;
    record->attribute = worker->attribute;
    worker->thread = record;
    worker->pool = pool;
    if ((flags & kCreateSuspended) == 0)
        record->state.store(kStateRunning);
    if (!StartOsThread(record, stackSize)) {
        FreeThreadRecord(record);
        worker->thread = nullptr;
        worker->pool = nullptr;
        return false;
    }
    return true;
}

PoolWorker* AcquirePoolWorker(ThreadPool* pool, int32_t stackSize) {
    if (pool == nullptr)
        return nullptr;
    PoolWorker* worker = nullptr;
    Lock::LockMutex(&pool->mutex_);
    if (pool->enabledCount_ > 0) {
        if (!pool->idle_.empty()) {
            worker = pool->idle_.back();
            pool->idle_.pop_back();
        } else if (pool->maximum_ <= 0 ||
                   static_cast<int32_t>(pool->all_.size()) < pool->maximum_) {
            worker = pool->MakeWorker(0, stackSize);
            if (worker != nullptr)
                pool->all_.push_back(worker);
        }
    }
    Lock::UnlockMutex(&pool->mutex_);
    return worker;
}

bool RunOnPool(ThreadPool* pool, ThreadFunction function, void* argument, ThreadRecord** out,
               uint32_t flags, int32_t stackSize) {
    // A worker takes a missing function as the order to end.
    if (function == nullptr)
        return false;
    if (pool == nullptr)
        pool = GetDefaultPool();
    if (pool == nullptr)
        return false;
    PoolWorker* worker = AcquirePoolWorker(pool, stackSize);
    if (worker == nullptr)
        return false;

    // A new worker signals this when its thread starts, a parked one when it finished its run.
    Lock::WaitEvent(&worker->idleEvent);

    ThreadRecord* logical = NewThreadRecord(function, argument, "");
    if (logical == nullptr) {
        // Back to the pool, still idle.
        ThreadPool* owner = worker->pool;
        Lock::LockMutex(&owner->mutex_);
        owner->idle_.push_back(worker);
        Lock::UnlockMutex(&owner->mutex_);
        Lock::SignalEvent(&worker->idleEvent);
        return false;
    }
    logical->worker = worker;
    const bool running = (flags & kCreateSuspended) == 0;
    if (running)
        logical->state.store(kStateRunning);
    worker->current.store(logical);
    worker->function = function;
    worker->argument = argument;
    if (out != nullptr)
        *out = logical;
    if (running)
        Lock::SignalEvent(&worker->startEvent);
    if (out == nullptr)
        Release(logical);
    return true;
}

bool RunOnPoolThread(ThreadFunction function, void* argument, ThreadRecord** out, uint32_t flags,
                     int32_t stackSize) {
    return RunOnPool(nullptr, function, argument, out, flags, stackSize);
}

bool RunDetachedOnPool(ThreadFunction function, void* argument, uint32_t flags, int32_t stackSize) {
    ThreadRecord* record = nullptr;
    if (!RunOnPoolThread(function, argument, &record, flags, stackSize))
        return false;
    Release(record);
    return true;
}

void SetPoolAttribute(ThreadPool* pool, uint64_t value) {
    if (pool == nullptr)
        return;
    Lock::LockMutex(&pool->mutex_);
    pool->attribute_ = value;
    for (PoolWorker* worker : pool->idle_) {
        worker->attribute = value;
        if (worker->thread != nullptr)
            worker->thread->attribute = value;
    }
    for (PoolWorker* worker : pool->all_)
        worker->attribute = value;
    Lock::UnlockMutex(&pool->mutex_);
}

bool DestroyDefaultPool() {
    ThreadPool* pool = g_defaultPool.exchange(nullptr);
    if (pool == nullptr)
        return false;
    delete pool;
    return true;
}

}  // namespace Corvalen::Thread
