// The worker of a thread pool, as the thread records see it. A logical thread run by a pool
// worker has `worker` set in its ThreadRecord; so has the worker's own thread record. Wait,
// Resume, Cancel and GetCurrentThreadRecord read the fields below; the pool writes them.
//
// Threads: `current` is written by the pool and the worker thread and read by any thread, so it
// is atomic; the events are safe from any thread; the other fields belong to the pool.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/lock/event.h"
#include "core/thread/thread.h"

namespace Corvalen::Thread {

class ThreadPool;

struct PoolWorker {
    ThreadRecord* thread = nullptr;  // the worker's own thread record (owned: one reference)
    ThreadPool* pool = nullptr;      // not owned
    Lock::Event startEvent;          // signalled to make the worker run `function`, or end
    Lock::Event idleEvent;           // signalled when the worker is (again) free
    std::atomic<ThreadRecord*> current{nullptr};  // the logical record being run; null when idle
    ThreadFunction function = nullptr;
    void* argument = nullptr;
    uint64_t attribute = 0;
};

// The thread module's shutdown (Thread::Shutdown) frees the main record, then calls the function
// registered here, and only then reports the records still registered: the pools register the
// destruction of their default pool when they make it, so that its workers are freed first and
// are not reported as leaked. Null clears it. Any thread.
void SetDefaultPoolDestroyer(bool (*destroy)());

}  // namespace Corvalen::Thread
