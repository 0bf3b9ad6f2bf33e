// Mutexes of the core library. Every one of them is made with one process-wide recursive
// attribute, so code may re-enter its own locks; a thread must unlock as often as it locked.
//
// Timed try-locks are real timed waits on CLOCK_MONOTONIC: a waiting thread sleeps in the
// kernel until the mutex is free or the time-out has passed. A time-out of 0 is one try.
//
// Threads: the free functions and the wrappers may be used from any thread; a mutex must be
// unlocked by the thread that locked it.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace Corvalen::Lock {

// The process-wide recursive attribute, made on first use (under a run-once flag) and never
// destroyed.
const pthread_mutexattr_t* GetRecursiveAttribute();
// Initialises the process-wide attribute and makes it recursive, without the run-once guard:
// only for the run-once function itself and for callers that already hold that guarantee.
void MakeRecursiveAttribute();

// Initialises `mutex` with the recursive attribute, making the attribute first when needed.
// Returns false when the system refuses (the mutex is then unusable).
bool InitRecursiveMutex(pthread_mutex_t* mutex);

bool LockMutex(pthread_mutex_t* mutex);
bool UnlockMutex(pthread_mutex_t* mutex);
bool DestroyMutex(pthread_mutex_t* mutex);

// One try: `mutex` when it was locked, else null.
pthread_mutex_t* TryLock(pthread_mutex_t* mutex);
// Waits up to `timeoutMs` milliseconds for the mutex (0: one try). `mutex` when it was locked,
// null on time-out or failure. Returns no earlier than the time-out when it fails by time-out.
pthread_mutex_t* TryLockMutex(uint32_t timeoutMs, pthread_mutex_t* mutex);

// An OS mutex with the recursive attribute, owned by the object that embeds it. Not copyable
// or movable (the OS object must not move). Usable with std::lock_guard / std::unique_lock.
class Mutex {
public:
    Mutex() { InitRecursiveMutex(&mutex_); }
    ~Mutex() { DestroyMutex(&mutex_); }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() { LockMutex(&mutex_); }
    void Unlock() { UnlockMutex(&mutex_); }
    bool TryLock() { return Lock::TryLock(&mutex_) != nullptr; }
    // Waits up to `timeoutMs` (0: one try); true when locked.
    bool TryLockFor(uint32_t timeoutMs) { return TryLockMutex(timeoutMs, &mutex_) != nullptr; }

    // Standard Lockable names.
    void lock() { Lock(); }
    void unlock() { Unlock(); }
    bool try_lock() { return TryLock(); }

    pthread_mutex_t* Native() { return &mutex_; }

private:
    pthread_mutex_t mutex_;
};

// The same recursive mutex under the name its other users know it by.
class RMutex : public Mutex {};

}  // namespace Corvalen::Lock
