/*
 * Keeps threads parked on their own start events and reuses them to run one posted function at a
 * time. The atomic task pointer is the whole state of a worker: PostTask stores the argument, then
 * the task, and signals; WorkerMain runs the task, clears both and signals back; WaitTask sleeps
 * until the pointer is null again. A start signal with a null task tells the thread to end, which
 * is how DestroyWorker stops it. The pool's mutex covers the idle list and the handed-out count,
 * not what happens on a worker.
 */
#include "core/job/distributed_task.h"

#include <algorithm>
#include <new>

#include "core/lock/mutex.h"
#include "platform/sysinfo/sysinfo.h"

namespace Corvalen::DistributedTask {
namespace {

std::atomic<int32_t> g_processorCount{-1};  // -1 = not looked up yet

// Gives 0 when neither name yields a count, and the pool's limit is then 0, so it hands out no
// workers. The cap keeps the cast from turning negative, which GetProcessorCount would take for
// "not looked up yet".
int32_t LookUpProcessorCount() {
    uint64_t count = 0;
    if (!Platform::SysInfo::GetInteger("hw.physicalcpu", &count) || count == 0) {
        count = 0;
        if (!Platform::SysInfo::GetInteger("hw.ncpu", &count))
            count = 0;
    }
    return static_cast<int32_t>(std::min<uint64_t>(count, INT32_MAX));
}

intptr_t WorkerMain(void* argument) {
    auto* worker = static_cast<Worker*>(argument);
    for (;;) {
        if (!Lock::WaitEvent(&worker->startEvent))
            break;
        // Pairs with the release store in PostTask: a thread that sees the task also sees the
        // argument written before it.
        const TaskFunction task = worker->task.load(std::memory_order_acquire);
        if (task == nullptr)
            break;
        task(worker->argument);
        // The argument is cleared before the task, so a PostTask that sees the worker idle
        // cannot have its argument wiped.
        worker->argument = nullptr;
        // Stored before the signal, so that a waiter woken by doneEvent finds the worker idle.
        worker->task.store(nullptr, std::memory_order_release);
        Lock::SignalEvent(&worker->doneEvent);
    }
    return 0;
}

void FreeWorker(Worker* worker) {
    DestroyWorker(worker);
    delete worker;
}

}  // namespace

int32_t GetProcessorCount() {
    int32_t count = g_processorCount.load();
    if (count >= 0)
        return count;
    // Two threads arriving at once may both look it up; they store the same value.
    count = LookUpProcessorCount();
    int32_t expected = -1;
    g_processorCount.compare_exchange_strong(expected, count);
    return g_processorCount.load();
}

void ResetProcessorCountForTesting() {
    g_processorCount.store(-1);
}

// Starts no threads; AcquireWorkers creates workers when the idle list runs out.
int32_t InitPool(Pool* pool) {
    Lock::InitRecursiveMutex(&pool->mutex);
    pool->idle.clear();
    pool->handedOut = 0;
    pool->limit = GetProcessorCount();
    return pool->limit;
}

int32_t AcquireWorkers(Pool* pool, int32_t wanted, Worker** out) {
    if (wanted <= 0 || out == nullptr)
        return 0;
    Lock::LockMutex(&pool->mutex);
    // With a limit of 8 and 6 handed out, a request for 5 gives min(5, 2) = 2.
    const int32_t n = std::max(0, std::min(wanted, pool->limit - pool->handedOut));
    int32_t given = 0;
    while (given < n && !pool->idle.empty()) {
        out[given++] = pool->idle.back();
        pool->idle.pop_back();
    }
    while (given < n) {
        auto* worker = new (std::nothrow) Worker();
        if (worker == nullptr)
            break;
        if (!InitWorker(worker)) {
            FreeWorker(worker);
            break;
        }
        out[given++] = worker;
    }
    // Counts the workers delivered, not n, so a failed creation uses up none of the limit.
    pool->handedOut += given;
    Lock::UnlockMutex(&pool->mutex);
    return given;
}

// Each worker must come back once: the pointers go into the idle list unchecked, and handedOut
// falls by the full count.
void ReleaseWorkers(Pool* pool, int32_t count, Worker** workers) {
    if (count <= 0 || workers == nullptr)
        return;
    Lock::LockMutex(&pool->mutex);
    for (int32_t i = 0; i < count; ++i)
        pool->idle.push_back(workers[i]);
    pool->handedOut -= count;
    Lock::UnlockMutex(&pool->mutex);
}

bool InitWorker(Worker* worker) {
    worker->task.store(nullptr);
    worker->argument = nullptr;
    worker->thread = nullptr;
    if (!Lock::CreateEvent(&worker->startEvent) || !Lock::CreateEvent(&worker->doneEvent)) {
        return false;
    }
    // Comes last because the new thread waits on startEvent and reads the task straight away.
    return Thread::Create(&WorkerMain, worker, &worker->thread, kWorkerThreadName, 0,
                          kWorkerStackSize);
}

bool PostTask(Worker* worker, TaskFunction function, void* argument) {
    if (worker == nullptr || function == nullptr)
        return false;
    if (worker->task.load(std::memory_order_acquire) != nullptr)
        return false;
    worker->argument = argument;
    worker->task.store(function, std::memory_order_release);
    return Lock::SignalEvent(&worker->startEvent);
}

bool IsIdle(const Worker* worker) {
    return worker->task.load(std::memory_order_acquire) == nullptr;
}

// A done signal left over from a task nobody waited for only costs one more turn of the loop.
bool WaitTask(Worker* worker) {
    while (!IsIdle(worker)) {
        if (!Lock::WaitEvent(&worker->doneEvent))
            return false;
    }
    return true;
}

void DestroyWorker(Worker* worker) {
    if (worker == nullptr)
        return;
    if (worker->thread != nullptr) {
        // A task that is running finishes; one posted but not yet started is dropped.
        worker->task.store(nullptr);
        Lock::SignalEvent(&worker->startEvent);
        // The events can go only after this wait, since the thread may still be signalling
        // doneEvent for its last task.
        Thread::Wait(worker->thread);
        Thread::Release(worker->thread);
        worker->thread = nullptr;
    }
    Lock::DestroyEvent(&worker->startEvent);
    Lock::DestroyEvent(&worker->doneEvent);
}

// The list is swapped out under the lock, so the mutex is not held while each thread is waited
// for. Workers still handed out are not touched.
void DestroyPool(Pool* pool) {
    Lock::LockMutex(&pool->mutex);
    std::vector<Worker*> idle;
    idle.swap(pool->idle);
    Lock::UnlockMutex(&pool->mutex);
    for (Worker* worker : idle)
        FreeWorker(worker);
    Lock::DestroyMutex(&pool->mutex);
}

}  // namespace Corvalen::DistributedTask
