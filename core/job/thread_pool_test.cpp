/*
 * Holds workers inside blocking functions and checks what further runs, waits and pool destruction
 * then do. BlockUntilReleased and a test talk through two events: the function signals started
 * once it occupies a worker, then stays there until the test signals release, so a full or busy
 * pool is certain and not a matter of timing. CountUp serves where only the number of runs or an
 * exit code matters. A test that receives a record keeps the caller's reference until its last
 * look at it, then calls Release.
 */
#include "core/job/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/job/pool_test_support.h"

namespace Corvalen::Thread {
namespace {

using TestSupport::ConcurrencyMeter;
using TestSupport::ScopedEvent;

// A run that says it started, then holds its worker until released.
struct BlockingRun {
    ConcurrencyMeter* meter = nullptr;
    ScopedEvent started;
    ScopedEvent release;
    std::atomic<bool> finished{false};
    // Plain fields, not atomics: the worker writes them before it signals started, and the tests
    // read them only after Wait.
    ThreadRecord* seenCurrent = nullptr;
    std::string seenName;
};

intptr_t BlockUntilReleased(void* argument) {
    auto* run = static_cast<BlockingRun*>(argument);
    run->seenCurrent = GetCurrentThreadRecord();
    run->seenName = GetThreadName(nullptr);
    if (run->meter != nullptr)
        run->meter->Enter();
    // Comes after Enter, so a test that has seen started can count on Inside() including this run.
    run->started.Signal();
    const bool released = run->release.WaitFor();
    if (run->meter != nullptr)
        run->meter->Leave();
    run->finished.store(true);
    // 42 tells the test that the release arrived; -1 means WaitFor gave up without it.
    return released ? 42 : -1;
}

intptr_t CountUp(void* argument) {
    static_cast<std::atomic<int32_t>*>(argument)->fetch_add(1);
    return 7;
}

// With a maximum of 2, both cases end up with two busy workers. Starting from 1, the second run
// has to make a worker; starting from 2, both runs take idle ones.
TEST(ThreadPoolTest, AtItsMaximumRefusesAnotherRunThenReusesTheFreedWorker) {
    struct Case {
        const char* name;
        int32_t initialWorkers;
    };
    const Case cases[] = {{"workers made on demand", 1}, {"workers made up front", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The runs outlive the pool, so a failed check cannot free what a worker still uses.
        ConcurrencyMeter meter;
        BlockingRun first, second, third;
        ThreadPool pool(c.initialWorkers, 2, 1);
        first.meter = second.meter = third.meter = &meter;

        ThreadRecord* firstRecord = nullptr;
        ThreadRecord* secondRecord = nullptr;
        ASSERT_TRUE(RunOnPool(&pool, &BlockUntilReleased, &first, &firstRecord, 0, 0));
        ASSERT_TRUE(RunOnPool(&pool, &BlockUntilReleased, &second, &secondRecord, 0, 0));
        ASSERT_TRUE(first.started.WaitFor());
        ASSERT_TRUE(second.started.WaitFor());
        EXPECT_EQ(meter.Inside(), 2);

        ThreadRecord* refused = nullptr;
        // No worker is idle and the count is already 2, so the run fails at once instead of
        // queueing, and leaves the null in refused untouched.
        EXPECT_FALSE(RunOnPool(&pool, &BlockUntilReleased, &third, &refused, 0, 0));
        EXPECT_EQ(refused, nullptr);
        EXPECT_EQ(pool.GetWorkerCount(), 2);

        first.release.Signal();
        ASSERT_TRUE(Wait(firstRecord));
        EXPECT_EQ(firstRecord->exitCode, 42);

        ThreadRecord* thirdRecord = nullptr;
        // Succeeds only if the first worker is already on the idle list when Wait returns, since
        // the pool is still at its maximum and cannot make another.
        ASSERT_TRUE(RunOnPool(&pool, &BlockUntilReleased, &third, &thirdRecord, 0, 0));
        EXPECT_EQ(GetPoolWorker(thirdRecord), GetPoolWorker(firstRecord));
        EXPECT_NE(GetPoolWorker(thirdRecord), GetPoolWorker(secondRecord));
        EXPECT_EQ(pool.GetWorkerCount(), 2);
        ASSERT_TRUE(third.started.WaitFor());

        second.release.Signal();
        third.release.Signal();
        EXPECT_TRUE(Wait(secondRecord));
        EXPECT_TRUE(Wait(thirdRecord));
        // Three runs took place, but the third could enter only after the first had left, so the
        // peak stays at 2.
        EXPECT_EQ(meter.Most(), 2);
        Release(firstRecord);
        Release(secondRecord);
        Release(thirdRecord);
    }
}

TEST(ThreadPoolTest, LogicalThreadLooksLikeAThreadOfItsOwn) {
    BlockingRun run;
    ThreadPool pool(1, 0, 1);
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(RunOnPool(&pool, &BlockUntilReleased, &run, &record, 0, 0));
    ASSERT_TRUE(run.started.WaitFor());
    EXPECT_TRUE(IsAlive(record));
    EXPECT_EQ(GetHandle(record), pthread_t{0});  // no OS thread of its own

    run.release.Signal();
    ASSERT_TRUE(Wait(record));
    EXPECT_TRUE(run.finished.load());
    EXPECT_EQ(record->state.load(), kStateFinished);
    EXPECT_EQ(record->exitCode, 42);
    EXPECT_EQ(run.seenCurrent, record);
    // The logical thread has no name of its own, and the function does not see the name of the
    // worker that carries it.
    EXPECT_EQ(run.seenName, "");

    // The worker lives on, parked, with its own named thread.
    PoolWorker* worker = GetPoolWorker(record);
    // The worker belongs to the pool, not to the record, so this pointer stays good until the pool
    // is destroyed.
    ASSERT_NE(worker, nullptr);
    EXPECT_TRUE(IsAlive(worker->thread));
    EXPECT_STREQ(GetThreadName(worker->thread), kPoolWorkerThreadName);
    EXPECT_EQ(pool.GetWorkerCount(), 1);
    Release(record);
}

// The maximum of 1 matters: the suspended run holds the only worker there can be, which makes the
// refusal of the second run certain.
TEST(ThreadPoolTest, SuspendedLogicalThreadRunsOnlyAfterResume) {
    ThreadPool pool(1, 1, 1);
    std::atomic<int32_t> runs{0};
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(RunOnPool(&pool, &CountUp, &runs, &record, kCreateSuspended, 0));
    EXPECT_EQ(record->state.load(), kStateCreated);
    EXPECT_EQ(runs.load(), 0);
    // Its worker is taken while it waits.
    std::atomic<int32_t> other{0};
    EXPECT_FALSE(RunOnPool(&pool, &CountUp, &other, nullptr, 0, 0));

    EXPECT_TRUE(Resume(record));
    ASSERT_TRUE(Wait(record));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(record->exitCode, 7);
    Release(record);
}

// The maximum is 0, meaning none, so neither refusal can come from the worker limit. The second
// case has a worker ready and fails for its null function alone.
TEST(ThreadPoolTest, RefusesWhatItCannotRun) {
    struct Case {
        const char* name;
        int32_t initialWorkers;
        ThreadFunction function;
    };
    const Case cases[] = {
        {"pool made with no workers is closed", 0, &CountUp},
        {"no function", 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThreadPool pool(c.initialWorkers, 0, 1);
        std::atomic<int32_t> runs{0};
        ThreadRecord* record = nullptr;
        EXPECT_FALSE(RunOnPool(&pool, c.function, &runs, &record, 0, 0));
        EXPECT_EQ(record, nullptr);
    }
}

TEST(ThreadPoolTest, ManyRunsOnFewWorkersAllComplete) {
    ThreadPool pool(2, 0, 1);
    std::atomic<int32_t> runs{0};
    std::vector<ThreadRecord*> records;
    for (int i = 0; i < 50; ++i) {
        ThreadRecord* record = nullptr;
        ASSERT_TRUE(RunOnPool(&pool, &CountUp, &runs, &record, 0, 0));
        records.push_back(record);
    }
    for (ThreadRecord* record : records) {
        EXPECT_TRUE(Wait(record));
        Release(record);
    }
    EXPECT_EQ(runs.load(), 50);
    // The count depends on timing. A run that finds no idle worker makes one, so 50 runs can leave
    // anything from the initial 2 up to 50, one for each run.
    EXPECT_LE(pool.GetWorkerCount(), 50);
}

TEST(ThreadPoolTest, DestroyingThePoolWaitsForARunningFunction) {
    BlockingRun run;
    auto pool = std::make_unique<ThreadPool>(1, 0, 1);
    // With a null out the caller's reference is dropped at once, so only the worker's reference
    // keeps the logical record while the function runs.
    ASSERT_TRUE(RunOnPool(pool.get(), &BlockUntilReleased, &run, nullptr, 0, 0));
    ASSERT_TRUE(run.started.WaitFor());
    ScopedEvent destroyed;
    // Destruction blocks until the run returns, so it needs a thread of its own; on the test's
    // thread the release below would never be reached.
    std::thread destroyer([&] {
        pool.reset();
        destroyed.Signal();
    });
    EXPECT_FALSE(destroyed.WaitFor(50));  // still held by the run
    run.release.Signal();
    destroyer.join();
    // The join proves the destructor has returned, and finished is set just before the function
    // returns, so it must be true by now.
    EXPECT_TRUE(run.finished.load());
}

TEST(ThreadPoolTest, AttributeReachesEveryWorker) {
    ThreadPool pool(2, 0, 1);
    std::atomic<int32_t> runs{0};
    ThreadRecord* record = nullptr;
    // This run is only a way to get hold of a worker: its record leads to the one that carried it.
    ASSERT_TRUE(RunOnPool(&pool, &CountUp, &runs, &record, 0, 0));
    ASSERT_TRUE(Wait(record));
    PoolWorker* worker = GetPoolWorker(record);
    EXPECT_EQ(worker->attribute, 1u);
    SetPoolAttribute(&pool, 0x55);
    EXPECT_EQ(worker->attribute, 0x55u);
    Release(record);
}

// Eight callers start together, and whichever comes first makes the default pool. Each posts one
// run with a record and one detached, so 8 * 2 = 16 runs are expected.
TEST(ThreadPoolTest, DefaultPoolServesCallersFromManyThreads) {
    std::atomic<int32_t> runs{0};
    std::vector<std::thread> callers;
    std::atomic<int32_t> posted{0};
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            ThreadRecord* record = nullptr;
            if (RunOnPoolThread(&CountUp, &runs, &record, 0, 0)) {
                posted.fetch_add(1);
                Wait(record);
                Release(record);
            }
            if (RunDetachedOnPool(&CountUp, &runs, 0, 0))
                posted.fetch_add(1);
        });
    }
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_EQ(posted.load(), 16);
    // Detached runs may still be going: a bounded poll of their count.
    for (int spins = 0; runs.load() < 16 && spins < 10000; ++spins)
        Sleep(1);
    EXPECT_EQ(runs.load(), 16);
}

}  // namespace
}  // namespace Corvalen::Thread
