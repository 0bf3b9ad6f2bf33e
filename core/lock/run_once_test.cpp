/*
 * Races threads against the run-once flag and the atomic helpers, then checks totals that a lost
 * update or a second run would change. SlowInit records its runs and its completion in an
 * OnceState, so the racing callers can tell whether RunOnce returned too early.
 */
#include "core/lock/run_once.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/lock/atomic.h"

namespace Corvalen::Lock {
namespace {

struct OnceState {
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
};

void SlowInit(void* user) {
    auto* state = static_cast<OnceState*>(user);
    state->runs.fetch_add(1);
    // Gives up the processor between the two marks, which makes it likelier that other callers
    // arrive while the function is still running.
    std::this_thread::yield();
    state->finished.store(true);
}

TEST(RunOnceTest, RunsOnceAndLateCallersSeeItFinished) {
    RunOnceFlag flag;
    OnceState state;
    std::atomic<bool> go{false};
    std::atomic<int> sawUnfinished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // Holds all eight threads back until they exist, so that they reach RunOnce close
            // together.
            while (!go.load())
                std::this_thread::yield();
            RunOnce(&flag, &SlowInit, &state);
            if (!state.finished.load())
                sawUnfinished.fetch_add(1);
        });
    }
    go.store(true);
    for (auto& thread : threads)
        thread.join();
    RunOnce(&flag, &SlowInit, &state);
    EXPECT_EQ(state.runs.load(), 1);
    EXPECT_EQ(sawUnfinished.load(), 0);
}

TEST(AtomicTest, CountsFromManyThreads) {
    int32_t counter = 0;
    uint32_t unsignedCounter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 20000; ++n) {
                AtomicIncrement(&counter);
                AtomicIncrement(&unsignedCounter);
                AtomicIncrement(&unsignedCounter);
                AtomicDecrement(&unsignedCounter);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 80000);
    // Each round adds 2 and takes 1 away, so 4 threads times 20000 rounds leave 80000.
    EXPECT_EQ(unsignedCounter, 80000u);
    EXPECT_EQ(AtomicDecrement(&counter), 79999);
}

TEST(AtomicTest, CompareAndSwap) {
    int32_t word = 5;
    // The expected value comes first, then the new one: 4 does not match 5, so the word stays as
    // it was.
    EXPECT_FALSE(AtomicCompareAndSwap(4, 9, &word));
    EXPECT_EQ(word, 5);
    EXPECT_TRUE(AtomicCompareAndSwap(5, 9, &word));
    EXPECT_EQ(word, 9);
    uint32_t unsignedWord = 0xFFFFFFFFu;
    EXPECT_TRUE(AtomicCompareAndSwap(0xFFFFFFFFu, 1u, &unsignedWord));
    EXPECT_EQ(unsignedWord, 1u);
}

}  // namespace
}  // namespace Corvalen::Lock
