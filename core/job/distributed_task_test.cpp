/*
 * Runs the pool against real worker threads, and the processor count against a made-up cpuinfo
 * file. The fixture gives each pool test a fresh pool, and the tests hand their workers back at
 * the end because DestroyPool frees only idle ones. Where timing matters, a Hold pins a worker
 * inside a task: started shows that the task is running, and release lets it finish.
 */
#include "core/job/distributed_task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/job/pool_test_support.h"
#include "platform/sysinfo/sysinfo.h"

namespace Corvalen::DistributedTask {
namespace {

using TestSupport::ScopedEvent;

class DistributedTaskTest : public ::testing::Test {
protected:
    void SetUp() override { limit_ = InitPool(&pool_); }
    void TearDown() override { DestroyPool(&pool_); }

    Pool pool_;
    int32_t limit_ = 0;
};

void AddOne(void* argument) {
    static_cast<std::atomic<int32_t>*>(argument)->fetch_add(1);
}

// Lives on the test's stack, so the test must signal release and see the worker idle before it
// returns.
struct Hold {
    ScopedEvent started;
    ScopedEvent release;
};

void HoldUntilReleased(void* argument) {
    auto* hold = static_cast<Hold*>(argument);
    hold->started.Signal();
    hold->release.WaitFor();
}

TEST_F(DistributedTaskTest, HandsOutNoMoreThanTheLimit) {
    ASSERT_GE(limit_, 1);
    EXPECT_EQ(limit_, GetProcessorCount());
    // Three slots more than can be filled, so that the oversized request still has the capacity it
    // claims. With a limit of 8, it asks for 11 and gets 8.
    std::vector<Worker*> workers(static_cast<std::size_t>(limit_) + 3, nullptr);

    EXPECT_EQ(AcquireWorkers(&pool_, 0, workers.data()), 0);
    EXPECT_EQ(AcquireWorkers(&pool_, limit_ + 3, workers.data()), limit_);
    EXPECT_EQ(pool_.handedOut, limit_);
    Worker* extra = nullptr;
    EXPECT_EQ(AcquireWorkers(&pool_, 1, &extra), 0);
    EXPECT_EQ(extra, nullptr);

    ReleaseWorkers(&pool_, limit_, workers.data());
    EXPECT_EQ(pool_.handedOut, 0);
    EXPECT_EQ(pool_.idle.size(), static_cast<std::size_t>(limit_));
}

TEST_F(DistributedTaskTest, TheWorkerReturnedLastIsHandedOutFirst) {
    Worker* worker = nullptr;
    ASSERT_EQ(AcquireWorkers(&pool_, 1, &worker), 1);
    // With a limit of 1 there can be no second worker, and the test then shows only that the same
    // one is reused. Otherwise `other` goes back first, which leaves `worker` at the end of the
    // list, where AcquireWorkers takes from.
    if (limit_ >= 2) {
        Worker* other = nullptr;
        ASSERT_EQ(AcquireWorkers(&pool_, 1, &other), 1);
        ReleaseWorkers(&pool_, 1, &other);
    }
    ReleaseWorkers(&pool_, 1, &worker);

    Worker* again = nullptr;
    ASSERT_EQ(AcquireWorkers(&pool_, 1, &again), 1);
    EXPECT_EQ(again, worker);
    ReleaseWorkers(&pool_, 1, &again);
}

TEST_F(DistributedTaskTest, RunsOneTaskAtATime) {
    Worker* worker = nullptr;
    ASSERT_EQ(AcquireWorkers(&pool_, 1, &worker), 1);
    EXPECT_STREQ(Thread::GetThreadName(worker->thread), kWorkerThreadName);
    EXPECT_TRUE(IsIdle(worker));

    Hold hold;
    ASSERT_TRUE(PostTask(worker, &HoldUntilReleased, &hold));
    ASSERT_TRUE(hold.started.WaitFor());
    EXPECT_FALSE(IsIdle(worker));
    std::atomic<int32_t> count{0};
    // PostTask refuses before it writes the argument, so the running task's argument is left
    // alone.
    EXPECT_FALSE(PostTask(worker, &AddOne, &count));  // still busy
    hold.release.Signal();
    EXPECT_TRUE(WaitTask(worker));
    EXPECT_TRUE(IsIdle(worker));

    ReleaseWorkers(&pool_, 1, &worker);
}

// A task nobody waited for leaves its done signal behind; a wait for the next task must still
// wait for that task.
TEST_F(DistributedTaskTest, WaitIsNotEndedByAnEarlierTasksSignal) {
    Worker* worker = nullptr;
    ASSERT_EQ(AcquireWorkers(&pool_, 1, &worker), 1);
    std::atomic<int32_t> count{0};
    ASSERT_TRUE(PostTask(worker, &AddOne, &count));
    // Polls instead of calling WaitTask, which could use up the very done signal this test needs
    // left over. The spin limit keeps a stuck worker from hanging the test.
    for (int spins = 0; !IsIdle(worker) && spins < 10000; ++spins)
        Thread::Sleep(1);
    ASSERT_TRUE(IsIdle(worker));

    Hold hold;
    ASSERT_TRUE(PostTask(worker, &HoldUntilReleased, &hold));
    ASSERT_TRUE(hold.started.WaitFor());
    ScopedEvent waited;
    // On its own thread because WaitTask blocks until this thread signals release.
    std::thread waiter([&] {
        WaitTask(worker);
        waited.Signal();
    });
    // Expected to time out: a WaitTask that trusted the leftover signal would have returned by
    // now.
    EXPECT_FALSE(waited.WaitFor(50));
    hold.release.Signal();
    EXPECT_TRUE(waited.WaitFor());
    waiter.join();
    EXPECT_TRUE(IsIdle(worker));
    EXPECT_EQ(count.load(), 1);
    ReleaseWorkers(&pool_, 1, &worker);
}

TEST(DistributedTaskProcessorCount, FallsBackToLogicalProcessorsAndLooksUpOnce) {
    // The process id keeps test runs going on at the same time out of each other's directory.
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("jobs-cpuinfo-" + std::to_string(getpid()));
    std::filesystem::create_directories(root / "proc");
    // No "physical id" / "core id" lines: the physical-core count reads as nothing.
    FILE* cpuinfo = std::fopen((root / "proc" / "cpuinfo").c_str(), "w");
    ASSERT_NE(cpuinfo, nullptr);
    std::fputs("processor\t: 0\nmodel name\t: Test CPU\n\n", cpuinfo);
    std::fclose(cpuinfo);

    Platform::SysInfo::SetRootForTesting(root.c_str());
    // An earlier test in this process may have left a count behind, and then nothing would be
    // looked up under the new root.
    ResetProcessorCountForTesting();
    const uint64_t before = Platform::SysInfo::GetQueryCountForTesting();
    const int32_t count = GetProcessorCount();
    const uint64_t afterFirst = Platform::SysInfo::GetQueryCountForTesting();
    EXPECT_EQ(GetProcessorCount(), count);
    const uint64_t afterSecond = Platform::SysInfo::GetQueryCountForTesting();
    Platform::SysInfo::SetRootForTesting(nullptr);
    // Forgets the count found under the test root, so later tests look it up on the real system.
    ResetProcessorCountForTesting();
    std::filesystem::remove_all(root);

    // The expected value is the machine's online processor count, not the single processor listed
    // in the file.
    EXPECT_EQ(count, static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_EQ(afterFirst - before, 2u);  // physical, then logical
    EXPECT_EQ(afterSecond, afterFirst);  // kept
}

}  // namespace
}  // namespace Corvalen::DistributedTask
