/*
 * Runs the real parking signal against a live helper thread and checks what can be read before,
 * during and after the park. It also covers self-registration, reads of bad addresses and the
 * lookup of a thread that does not exist. The slot and stopped tables belong to the whole process,
 * so each test must release what it holds, or the checks for "nothing held" in another test would
 * fail.
 */
#include "platform/thread_state/thread_state.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace Platform::ThreadState {
namespace {

// A thread that names itself and waits until told to end.
class Waiter {
public:
    // Returns only once the thread has published its stack bounds and id, so tests can use them at
    // once. The id is written last under the lock and doubles as the "started" mark, since 0 is no
    // valid id.
    Waiter() {
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "state-waiter");
            pthread_attr_t attributes;
            pthread_getattr_np(pthread_self(), &attributes);
            void* low = nullptr;
            size_t size = 0;
            pthread_attr_getstack(&attributes, &low, &size);
            pthread_attr_destroy(&attributes);
            std::unique_lock<std::mutex> hold(lock_);
            stackLow_ = reinterpret_cast<uint64_t>(low);
            stackHigh_ = stackLow_ + size;
            id_ = CurrentThread();
            changed_.notify_all();
            changed_.wait(hold, [this] { return done_; });
        });
        std::unique_lock<std::mutex> hold(lock_);
        // The predicate also covers a thread that notified before this wait began.
        changed_.wait(hold, [this] { return id_ != 0; });
    }
    ~Waiter() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            done_ = true;
        }
        // The lock is released before the join, because the thread must take it again to see
        // `done_` and leave its wait. A waiter still parked here would hold up the join.
        changed_.notify_all();
        thread_.join();
    }
    ThreadId id() const { return id_; }
    // The upper bound is exclusive: it is the first address past the stack.
    bool OnItsStack(uint64_t address) const { return address >= stackLow_ && address < stackHigh_; }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
    ThreadId id_ = 0;
    uint64_t stackLow_ = 0, stackHigh_ = 0;
    std::thread thread_;
};

TEST(ThreadStateTest, ParkedThreadLendsItsRegistersUntilResumed) {
    ASSERT_TRUE(Prepare());
    Waiter waiter;
    ThreadId threads[kMaxThreads];
    const int count = ListThreads(threads, kMaxThreads);
    EXPECT_NE(std::find(threads, threads + count, waiter.id()), threads + count);
    EXPECT_NE(std::find(threads, threads + count, CurrentThread()), threads + count);
    char name[32];
    ASSERT_TRUE(GetThreadName(waiter.id(), name, sizeof name));
    EXPECT_STREQ(name, "state-waiter");

    Registers registers;
    EXPECT_FALSE(GetRegisters(waiter.id(), &registers)) << "running: nothing to read";
    ParkedSet parked{};
    const ThreadId spared[] = {CurrentThread()};
    const int total = SuspendOtherThreads(spared, 1, 5000, &parked);
    // The process may have further threads, so only a lower bound is certain.
    EXPECT_GE(total, 1);
    ASSERT_TRUE(GetRegisters(waiter.id(), &registers));
    // The stack pointer is that of the interrupted code, so it must lie on the waiter's own stack.
    EXPECT_TRUE(waiter.OnItsStack(registers.rsp));
    EXPECT_NE(registers.rip, 0u);
    EXPECT_TRUE(registers.hasFloat);
    ResumeThreads(&parked);
    EXPECT_EQ(parked.count, 0);
    // Holds at once, without waiting for the thread to wake, because releasing it already moves
    // the slot out of kParked.
    EXPECT_FALSE(GetRegisters(waiter.id(), &registers));
    // The waiter goes on: the destructor's join returns.
}

// A second park of a thread held by the first does not wait for an answer that cannot come (the
// thread sits in the first park's handler); only the first park lets it go.
TEST(ThreadStateTest, AThreadParkedAlreadyStaysWithTheFirstPark) {
    ASSERT_TRUE(Prepare());
    Waiter waiter;
    ParkedSet first{};
    ASSERT_TRUE(SuspendThread(waiter.id(), 5000, &first));
    ASSERT_EQ(first.count, 1);
    ParkedSet second{};
    // Succeeds without adding the thread to the set. If it waited for an answer instead, the test
    // would hang for up to a minute.
    EXPECT_TRUE(SuspendThread(waiter.id(), 60000, &second));
    EXPECT_EQ(second.count, 0);
    const ThreadId spared[] = {CurrentThread()};
    SuspendOtherThreads(spared, 1, 60000, &second);
    EXPECT_EQ(std::find(second.threads, second.threads + second.count, waiter.id()),
              second.threads + second.count);
    // `second` does not contain the waiter, so this must leave it parked.
    ResumeThreads(&second);
    Registers registers;
    EXPECT_TRUE(GetRegisters(waiter.id(), &registers)) << "still parked by the first";
    EXPECT_TRUE(AnyThreadHeld());
    ResumeThreads(&first);
    EXPECT_FALSE(GetRegisters(waiter.id(), &registers));
}

// Needs no Prepare(), because no signal is sent: the thread only enters itself in the table.
TEST(ThreadStateTest, StoppedStateReadsLikeAParkedThread) {
    Registers mine{};
    mine.rip = 0x1234;
    EXPECT_FALSE(AnyThreadHeld());
    ASSERT_TRUE(SetStoppedState(mine));
    EXPECT_TRUE(AnyThreadHeld());
    Registers read{};
    ASSERT_TRUE(GetRegisters(CurrentThread(), &read));
    EXPECT_EQ(read.rip, 0x1234u);
    ClearStoppedState();
    EXPECT_FALSE(GetRegisters(CurrentThread(), &read));
    EXPECT_FALSE(AnyThreadHeld());
}

TEST(ThreadStateTest, MemoryReadsNeverFault) {
    const uint64_t value = 0x1122334455667788;
    uint64_t copy = 0;
    EXPECT_TRUE(ReadMemory(reinterpret_cast<uint64_t>(&value), &copy, sizeof copy));
    EXPECT_EQ(copy, value);
    EXPECT_FALSE(ReadMemory(0, &copy, sizeof copy));
    // Address 0 is turned away before any system call, while 16 gets past that check and makes the
    // kernel refuse the read.
    EXPECT_FALSE(ReadMemory(16, &copy, sizeof copy));
    // The range lies at the very top of the address space, outside user memory, and its 8 bytes do
    // not wrap round.
    EXPECT_FALSE(IsReadable(~0ull - 4096, 8));
    // The id is above the highest that Linux hands out, so its /proc entry cannot exist.
    EXPECT_FALSE(GetThreadName(0x7FFFFFFF, reinterpret_cast<char*>(&copy), sizeof copy));
}

}  // namespace
}  // namespace Platform::ThreadState
