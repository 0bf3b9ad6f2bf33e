// Tells ThreadSanitizer about the timed waits it does not intercept (sem_clockwait,
// pthread_mutex_clocklock), so that it sees the ordering they give. Empty in other builds.
// Not part of this folder's interface.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define CORVALEN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVALEN_TSAN 1
#endif
#endif

#if defined(CORVALEN_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace Corvalen::Lock::Sanitizer {

#if defined(CORVALEN_TSAN)
// A count taken from the semaphore at `address` (sem_post releases on that address).
inline void SemaphoreAcquired(void* address) {
    __tsan_acquire(address);
}
inline void MutexPreLock(void* mutex) {
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
}
inline void MutexPostLock(void* mutex, bool locked) {
    __tsan_mutex_post_lock(mutex,
                           __tsan_mutex_try_lock | (locked ? 0 : __tsan_mutex_try_lock_failed), 0);
}
#else
inline void SemaphoreAcquired(void*) {}
inline void MutexPreLock(void*) {}
inline void MutexPostLock(void*, bool) {}
#endif

}  // namespace Corvalen::Lock::Sanitizer
