/*
 * Wraps the pthread mutex calls and adds a timed lock. Each mutex initialised here takes its type
 * from one shared attribute, which GetRecursiveAttribute builds behind a run-once flag before
 * handing out its address.
 */
#include "core/lock/mutex.h"

#include <errno.h>
#include <time.h>

#include "core/lock/run_once.h"
#include "core/lock/sanitizer_hooks.h"
#include "core/lock/timed_wait.h"

namespace Corvalen::Lock {
namespace {

pthread_mutexattr_t g_recursiveAttribute;
RunOnceFlag g_recursiveAttributeOnce;

void MakeRecursiveAttributeOnce(void*) {
    MakeRecursiveAttribute();
}

}  // namespace

void MakeRecursiveAttribute() {
    pthread_mutexattr_init(&g_recursiveAttribute);
    pthread_mutexattr_settype(&g_recursiveAttribute, PTHREAD_MUTEX_RECURSIVE);
}

const pthread_mutexattr_t* GetRecursiveAttribute() {
    RunOnce(&g_recursiveAttributeOnce, &MakeRecursiveAttributeOnce, nullptr);
    return &g_recursiveAttribute;
}

bool InitRecursiveMutex(pthread_mutex_t* mutex) {
    return pthread_mutex_init(mutex, GetRecursiveAttribute()) == 0;
}

bool LockMutex(pthread_mutex_t* mutex) {
    return pthread_mutex_lock(mutex) == 0;
}
bool UnlockMutex(pthread_mutex_t* mutex) {
    return pthread_mutex_unlock(mutex) == 0;
}
bool DestroyMutex(pthread_mutex_t* mutex) {
    return pthread_mutex_destroy(mutex) == 0;
}

pthread_mutex_t* TryLock(pthread_mutex_t* mutex) {
    return pthread_mutex_trylock(mutex) == 0 ? mutex : nullptr;
}

pthread_mutex_t* TryLockMutex(uint32_t timeoutMs, pthread_mutex_t* mutex) {
    if (timeoutMs == 0)
        return TryLock(mutex);
    // The deadline is absolute and computed once, so a retry after EINTR waits only for the time
    // that remains instead of starting the time-out again.
    const timespec deadline = MonotonicDeadline(timeoutMs);
    for (;;) {
        // The two hooks must bracket every attempt, failed ones included, so that each announced
        // attempt is also reported as finished.
        Sanitizer::MutexPreLock(mutex);
        const int result = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
        Sanitizer::MutexPostLock(mutex, result == 0);
        if (result == 0)
            return mutex;
        if (result != EINTR)
            return nullptr;
    }
}

}  // namespace Corvalen::Lock
