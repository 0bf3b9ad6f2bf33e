/*
 * Tests the plain and the blocking queue, first single-threaded for order and ownership, then with
 * sleeping consumers, then under load from several producers and consumers. Threaded tests use
 * events and semaphores to learn when consumers are about to pop or have finished. Waits for
 * completion have a time limit, and the process aborts when one expires, because joining a stuck
 * consumer would hang. Where consumers end on a stop element, it is pushed after the producers are
 * joined, so first-in first-out order puts it behind all the work.
 */
#include "core/util/thread_safe_queue.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/lock/event.h"
#include "core/util/blocking_queue.h"

namespace Corvalen::Util {
namespace {

using Clock = std::chrono::steady_clock;

TEST(ThreadSafeQueueTest, FirstInFirstOut) {
    ThreadSafeQueue<int> queue;
    // A value that is never pushed, so a failed TryPop that wrote to it would show.
    int out = -1;
    EXPECT_FALSE(queue.TryPop(out));
    EXPECT_EQ(out, -1);  // untouched
    EXPECT_FALSE(queue.Pop());
    for (int i = 1; i <= 3; ++i)
        queue.Push(i);
    EXPECT_EQ(queue.Size(), 3u);
    EXPECT_EQ(queue.Front(), 1);
    EXPECT_TRUE(queue.Pop());
    EXPECT_TRUE(queue.TryPop(out));
    EXPECT_EQ(out, 2);
    EXPECT_EQ(queue.Front(), 3);
    EXPECT_TRUE(queue.TryPop(out));
    EXPECT_EQ(out, 3);
    EXPECT_TRUE(queue.Empty());
}

TEST(ThreadSafeQueueTest, DestroyingTheQueueDestroysWhatItHolds) {
    auto shared = std::make_shared<int>(1);
    std::weak_ptr<int> watch = shared;
    int plain = 5;
    {
        ThreadSafeQueue<std::function<void()>> closures;
        closures.Push([shared] {});
        closures.Push([shared] {});
        BlockingQueue<std::shared_ptr<int>> pointers;
        pointers.Push(shared);
        ThreadSafeQueue<int*> raw;
        raw.Push(&plain);  // must not be freed
        // Drops the test's own reference, leaving three owners: two closures and one queued
        // pointer. The Pop below removes one of them, so the object must live until the queues go
        // out of scope.
        shared.reset();
        EXPECT_FALSE(watch.expired());
        EXPECT_TRUE(closures.Pop());  // Pop destroys the element it removes
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(plain, 5);
}

TEST(BlockingQueueTest, EmptyTryPopSleepsUntilThePush) {
    BlockingQueue<int> queue;
    Lock::Event aboutToPop;
    ASSERT_TRUE(Lock::CreateEvent(&aboutToPop));
    int got = 0;
    bool popped = false;
    // The event is signalled before TryPop, so the push may come before or after the consumer
    // falls asleep. Both orders must deliver 77.
    std::thread consumer([&] {
        Lock::SignalEvent(&aboutToPop);
        popped = queue.TryPop(got);
    });
    ASSERT_NE(Lock::TimedSemaphoreWait(10000, &aboutToPop), nullptr);
    queue.Push(77);
    consumer.join();
    // popped and got are plain variables; the join orders the consumer's writes before these
    // reads.
    EXPECT_TRUE(popped);
    EXPECT_EQ(got, 77);
    Lock::DestroyEvent(&aboutToPop);
}

// The first push signals because it makes the size 1; the second does not. Taking 1 signals again
// because 2 is still queued. Neither of the first two pops waits, so a signal is still pending
// when the third finds the queue empty.
TEST(BlockingQueueTest, TwoPushesThenTwoPopsWithoutWaiting) {
    BlockingQueue<int> queue;
    queue.Push(1);
    queue.Push(2);
    const auto start = Clock::now();
    int a = 0, b = 0, c = -1;
    EXPECT_TRUE(queue.TryPop(a));
    EXPECT_TRUE(queue.TryPop(b));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    // The one signal left over from the first push ends this wait at once, with nothing.
    EXPECT_FALSE(queue.TryPop(c));
    EXPECT_EQ(c, -1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST(BlockingQueueTest, ABurstWakesEverySleepingConsumer) {
    // Each consumer takes one element and leaves; none may be left asleep while the others'
    // elements wait.
    constexpr int kConsumers = 3;
    BlockingQueue<int> queue;
    Lock::Semaphore aboutToPop, done;
    ASSERT_TRUE(Lock::CreateSemaphore(&aboutToPop));
    ASSERT_TRUE(Lock::CreateSemaphore(&done));
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&] {
            Lock::PostSemaphore(&aboutToPop);
            int item = 0;
            // TryPop can wake and find that another consumer took the element, so a false result
            // means try again.
            while (!queue.TryPop(item)) {
            }
            Lock::PostSemaphore(&done);
        });
    }
    for (int c = 0; c < kConsumers; ++c) {
        ASSERT_NE(Lock::TimedSemaphoreWait(10000, &aboutToPop), nullptr);
    }
    // If all three pushes land before a consumer runs, only the first signals. The consumer it
    // wakes takes one element, sees two left and signals for the next, and so on down the chain.
    for (int c = 0; c < kConsumers; ++c)
        queue.Push(c);
    for (int c = 0; c < kConsumers; ++c) {
        if (Lock::TimedSemaphoreWait(20000, &done) == nullptr) {
            ADD_FAILURE() << "a consumer slept through queued elements";
            // The sleeping thread can't be joined, and destroying a joinable std::thread would
            // terminate the process anyway.
            std::abort();
        }
    }
    for (auto& consumer : consumers)
        consumer.join();
    EXPECT_TRUE(queue.Empty());
    Lock::DestroySemaphore(&aboutToPop);
    Lock::DestroySemaphore(&done);
}

// Several producers and consumers; every item must come out exactly once.
template <typename Queue>
void RunManyToMany(Queue& queue, bool blocking) {
    constexpr int kProducers = 4;
    constexpr int kConsumers = 4;
    constexpr int kPerProducer = 20000;
    // Producer p pushes p * 20000 + i, so the 80000 values are distinct and each is an index into
    // seen; kStop lies outside that range.
    constexpr int kTotal = kProducers * kPerProducer;
    constexpr int kStop = -1;
    std::vector<std::atomic<int>> seen(kTotal);
    std::atomic<int> consumed{0};
    std::atomic<int> oversized{0};
    Lock::Event allDone;
    ASSERT_TRUE(Lock::CreateEvent(&allDone));
    std::atomic<int> consumersLeft{kConsumers};

    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&] {
            int item = 0;
            for (;;) {
                if (!queue.TryPop(item)) {
                    // The plain queue answers false at once when empty, so its consumers poll
                    // until all items are counted. A blocking consumer can't leave on the count,
                    // since it may already be asleep in TryPop; it needs a stop element to wake
                    // it.
                    if (!blocking && consumed.load() >= kTotal)
                        break;
                    continue;
                }
                if (item == kStop)
                    break;
                if (item < 0 || item >= kTotal) {
                    oversized.fetch_add(1);
                    continue;
                }
                seen[item].fetch_add(1);
                consumed.fetch_add(1);
                // Size is read under the lock; it can never exceed what was ever pushed.
                if (queue.Size() > static_cast<std::size_t>(kTotal))
                    oversized.fetch_add(1);
            }
            // fetch_sub returns the value before the subtraction, so 1 identifies the last
            // consumer to leave.
            if (consumersLeft.fetch_sub(1) == 1)
                Lock::SignalEvent(&allDone);
        });
    }
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i)
                queue.Push(p * kPerProducer + i);
        });
    }
    // Consumers fill the first four slots of threads, so the producers are at 4 to 7. Joining them
    // first guarantees that no item is queued behind a stop element.
    for (int p = 0; p < kProducers; ++p)
        threads[kConsumers + p].join();
    if (blocking) {
        // One stop for each consumer, since a consumer takes exactly one and then leaves.
        for (int c = 0; c < kConsumers; ++c)
            queue.Push(kStop);
    }
    // Bounded: a lost wake-up must fail the test, not hang it.
    if (Lock::TimedSemaphoreWait(60000, &allDone) == nullptr) {
        ADD_FAILURE() << "consumers stuck with " << consumed.load() << " of " << kTotal;
        std::abort();
    }
    for (int c = 0; c < kConsumers; ++c)
        threads[c].join();
    // Destroyed only after the joins, when the consumer that signalled it has finished with it.
    Lock::DestroyEvent(&allDone);

    EXPECT_EQ(consumed.load(), kTotal);
    EXPECT_EQ(oversized.load(), 0);
    int wrong = 0;
    for (int i = 0; i < kTotal; ++i)
        wrong += seen[i].load() != 1;
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(queue.Empty());
}

TEST(QueueStressTest, ThreadSafeQueueManyToMany) {
    ThreadSafeQueue<int> queue;
    RunManyToMany(queue, false);
}

TEST(QueueStressTest, BlockingQueueManyToMany) {
    BlockingQueue<int> queue;
    RunManyToMany(queue, true);
}

TEST(QueueStressTest, BlockingQueueOfClosures) {
    BlockingQueue<std::function<bool()>> queue;
    constexpr int kPerProducer = 5000;
    std::atomic<int> ran{0};
    // Must equal the number of consumers started below, or the event is signalled too early or not
    // at all.
    std::atomic<int> left{3};
    Lock::Event allDone;
    ASSERT_TRUE(Lock::CreateEvent(&allDone));
    std::vector<std::thread> threads;
    for (int c = 0; c < 3; ++c) {
        threads.emplace_back([&] {
            std::function<bool()> work;
            for (;;) {
                // The short circuit matters: after a false TryPop, work may still be empty, and
                // calling an empty std::function throws.
                if (queue.TryPop(work) && !work())
                    break;  // a closure answering false ends
            }
            if (left.fetch_sub(1) == 1)
                Lock::SignalEvent(&allDone);
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
        producers.emplace_back([&] {
            for (int i = 0; i < kPerProducer; ++i) {
                // The closure refers to ran on this stack frame, which stays valid because the
                // threads are joined before the test returns.
                queue.Push([&ran] {
                    ran.fetch_add(1);
                    return true;
                });
            }
        });
    }
    for (auto& producer : producers)
        producer.join();
    for (int c = 0; c < 3; ++c)
        queue.Push([] { return false; });
    // Bounded: the last consumer to leave opens the gate.
    if (Lock::TimedSemaphoreWait(60000, &allDone) == nullptr) {
        ADD_FAILURE() << "closure consumers stuck after " << ran.load();
        std::abort();
    }
    for (auto& thread : threads)
        thread.join();
    Lock::DestroyEvent(&allDone);
    // The stop closures do not touch ran, so the count is exactly 3 * 5000 = 15000.
    EXPECT_EQ(ran.load(), 3 * kPerProducer);
}

}  // namespace
}  // namespace Corvalen::Util
