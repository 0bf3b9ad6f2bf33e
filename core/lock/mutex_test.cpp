/*
 * Checks the recursive mutex through both the free functions and the wrappers. HeldElsewhere
 * supplies the contention: a second thread owns the mutex, because the owner's own try would
 * succeed at once on a recursive mutex. The timing tests then measure how long the waits last, and
 * the last test uses an unprotected counter to show exclusion.
 */
#include "core/lock/mutex.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/lock/event.h"

namespace Corvalen::Lock {
namespace {

using Clock = std::chrono::steady_clock;

int64_t ElapsedMs(Clock::time_point start) {
    // The cast drops fractions, so 30.9 ms counts as 30; a wait that lasted its full time-out
    // still passes the lower bound.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(MutexTest, OneProcessWideRecursiveAttribute) {
    const pthread_mutexattr_t* attribute = GetRecursiveAttribute();
    EXPECT_EQ(attribute, GetRecursiveAttribute());
    int type = -1;
    ASSERT_EQ(pthread_mutexattr_gettype(attribute, &type), 0);
    EXPECT_EQ(type, PTHREAD_MUTEX_RECURSIVE);
}

TEST(MutexTest, OwnerReentersAndOthersWaitForTheLastUnlock) {
    Mutex mutex;
    mutex.Lock();
    mutex.Lock();
    EXPECT_TRUE(mutex.TryLock());  // a third level

    auto tryFromOtherThread = [&] {
        bool locked = false;
        std::thread other([&] {
            locked = mutex.TryLock();
            if (locked)
                mutex.Unlock();
        });
        other.join();
        return locked;
    };
    EXPECT_FALSE(tryFromOtherThread());
    // Three levels are held here. Two unlocks leave one, so the other thread must still fail until
    // the third.
    mutex.Unlock();
    mutex.Unlock();
    EXPECT_FALSE(tryFromOtherThread());
    mutex.Unlock();
    EXPECT_TRUE(tryFromOtherThread());
}

// Holds `mutex` on another thread until released.
class HeldElsewhere {
public:
    explicit HeldElsewhere(pthread_mutex_t* mutex) {
        CreateEvent(&locked_);
        CreateEvent(&release_);
        holder_ = std::thread([this, mutex] {
            LockMutex(mutex);
            SignalEvent(&locked_);
            WaitEvent(&release_);
            UnlockMutex(mutex);
        });
        // Returns only once the other thread owns the mutex; otherwise the test could take it
        // first.
        WaitEvent(&locked_);
    }
    void Release() { SignalEvent(&release_); }
    ~HeldElsewhere() {
        // Signals again for tests that never call Release. The join must come before the events
        // are destroyed, since the holder thread still uses them.
        SignalEvent(&release_);
        holder_.join();
        DestroyEvent(&locked_);
        DestroyEvent(&release_);
    }

private:
    Event locked_;
    Event release_;
    std::thread holder_;
};

TEST(MutexTest, TimedTryLockEndsOnTime) {
    pthread_mutex_t mutex;
    ASSERT_TRUE(InitRecursiveMutex(&mutex));
    {
        HeldElsewhere held(&mutex);
        const uint32_t timeouts[] = {0, 1, 30, 120};
        for (uint32_t timeout : timeouts) {
            SCOPED_TRACE(timeout);
            const auto start = Clock::now();
            EXPECT_EQ(TryLockMutex(timeout, &mutex), nullptr);
            const int64_t elapsed = ElapsedMs(start);
            EXPECT_GE(elapsed, timeout);
            EXPECT_LT(elapsed, timeout + 2000);
        }
        EXPECT_EQ(TryLock(&mutex), nullptr);
    }
    // The inner scope has ended, so the holder has unlocked and been joined, and a single try must
    // succeed.
    EXPECT_EQ(TryLockMutex(0, &mutex), &mutex);
    UnlockMutex(&mutex);
    EXPECT_TRUE(DestroyMutex(&mutex));
}

TEST(MutexTest, TimedTryLockTakesTheMutexWhenFreed) {
    Mutex mutex;
    // Declared after the mutex, so it is destroyed first and its thread never outlives the mutex.
    HeldElsewhere held(mutex.Native());
    std::thread releaser([&] { held.Release(); });
    const auto start = Clock::now();
    EXPECT_TRUE(mutex.TryLockFor(20000));
    EXPECT_LT(ElapsedMs(start), 10000);
    mutex.Unlock();
    releaser.join();
}

TEST(MutexTest, WorksWithStandardGuards) {
    RMutex mutex;
    int counter = 0;
    std::thread threads[4];
    for (auto& thread : threads) {
        thread = std::thread([&] {
            for (int i = 0; i < 10000; ++i) {
                std::lock_guard<RMutex> outer(mutex);
                std::lock_guard<RMutex> inner(mutex);
                ++counter;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // 4 threads times 10000 rounds; a lost update on the plain int would give less.
    EXPECT_EQ(counter, 40000);
}

}  // namespace
}  // namespace Corvalen::Lock
