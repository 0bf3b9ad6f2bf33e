/*
 * Runs events and semaphores against the real kernel objects, checking counts, waiting times and
 * the files Linux shows for named semaphores. Lower time bounds test the promise that a wait does
 * not end early, while upper bounds are generous so that a busy machine does not fail them. The
 * collision tests replace the clock with scripted name values, which makes a taken name
 * reproducible.
 */
#include "core/lock/event.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace Corvalen::Lock {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds, so 49.9 ms counts as 49 and does not pass a check for at
// least 50.
int64_t ElapsedMs(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Where Linux keeps a named semaphore "/x": /dev/shm/sem.x
std::string ShmPath(const char* format, uint32_t value) {
    char name[256];
    std::snprintf(name, sizeof name, format, value);
    // Skips the leading slash, which is not part of the file name: "/x" becomes "/dev/shm/sem.x".
    return std::string("/dev/shm/sem.") + (name + 1);
}

bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Gives each test its own event, which starts unsignalled.
class EventTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CreateEvent(&event_)); }
    void TearDown() override { DestroyEvent(&event_); }
    Event event_;
};

TEST_F(EventTest, NeverCountsAboveOne) {
    ASSERT_TRUE(SignalEvent(&event_));
    ASSERT_TRUE(SignalEvent(&event_));
    // Takes the single count that two signals left behind; a second count would make the 50 ms
    // wait below succeed.
    EXPECT_EQ(TimedSemaphoreWait(0, &event_), &event_);
    const auto start = Clock::now();
    EXPECT_EQ(TimedSemaphoreWait(50, &event_), nullptr);
    EXPECT_GE(ElapsedMs(start), 50);
}

TEST_F(EventTest, ZeroTimeoutIsOneTry) {
    const auto start = Clock::now();
    EXPECT_EQ(TimedSemaphoreWait(0, &event_), nullptr);
    EXPECT_LT(ElapsedMs(start), 50);
    SignalEvent(&event_);
    EXPECT_EQ(TimedSemaphoreWait(0, &event_), &event_);
}

TEST_F(EventTest, TimedWaitsEndOnTime) {
    const uint32_t timeouts[] = {1, 20, 120};
    for (uint32_t timeout : timeouts) {
        SCOPED_TRACE(timeout);
        const auto start = Clock::now();
        EXPECT_EQ(TimedSemaphoreWait(timeout, &event_), nullptr);
        const int64_t elapsed = ElapsedMs(start);
        EXPECT_GE(elapsed, timeout);
        EXPECT_LT(elapsed, timeout + 2000);
    }
}

// The waiter announces itself before it starts to wait, so the signal may arrive just before or
// during its wait. Both must work, because the count stays until it is taken. The 10 second limits
// keep a lost signal from hanging this part.
TEST_F(EventTest, WaitWakesOnSignalFromAnotherThread) {
    Event ready;
    ASSERT_TRUE(CreateEvent(&ready));
    Event* got = nullptr;
    std::thread waiter([&] {
        SignalEvent(&ready);
        got = TimedSemaphoreWait(10000, &event_);
    });
    ASSERT_EQ(TimedSemaphoreWait(10000, &ready), &ready);
    const auto start = Clock::now();
    SignalEvent(&event_);
    // got is written by the other thread, so it is read only after the join.
    waiter.join();
    EXPECT_EQ(got, &event_);
    EXPECT_LT(ElapsedMs(start), 5000);
    DestroyEvent(&ready);

    std::thread blocking([&] { EXPECT_TRUE(WaitEvent(&event_)); });
    SignalEvent(&event_);
    blocking.join();
}

TEST_F(EventTest, NameIsGoneOnceCreated) {
    // nameValue still tells which name was used, although the name itself was removed during
    // creation.
    EXPECT_FALSE(Exists(ShmPath(kEventNameFormat, event_.nameValue)));
}

TEST(EventFailure, FailedRecordFailsAtOnce) {
    Event event;  // never created: handle is SEM_FAILED
    Semaphore semaphore;
    EXPECT_FALSE(SignalEvent(&event));
    EXPECT_FALSE(WaitEvent(&event));
    const auto start = Clock::now();
    EXPECT_EQ(TimedSemaphoreWait(1000, &event), nullptr);
    EXPECT_EQ(TimedSemaphoreWait(1000, &semaphore), nullptr);
    // Less than the 1000 ms asked for in either wait, which shows that a record without a handle
    // does not wait at all.
    EXPECT_LT(ElapsedMs(start), 500);
    EXPECT_FALSE(PostSemaphore(&semaphore));
    EXPECT_FALSE(WaitSemaphore(&semaphore));
    DestroyEvent(&event);
    DestroySemaphore(&semaphore);
}

TEST(SemaphoreTest, CountsAndIsReachableByName) {
    Semaphore semaphore;
    ASSERT_TRUE(CreateSemaphore(&semaphore));
    const std::string path = ShmPath(kSemaphoreNameFormat, semaphore.nameValue);
    EXPECT_TRUE(Exists(path));
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    char name[256];
    ASSERT_TRUE(GetSemaphoreName(&semaphore, name, sizeof name));
    EXPECT_EQ(name[0], '/');
    EXPECT_NE(name[1], '/');

    // Through a second handle, opened by name with and without the leading "/".
    for (const char* given : {name, name + 1}) {
        SCOPED_TRACE(given);
        sem_t* other = nullptr;
        ASSERT_NE(OpenNamedSemaphore(&other, given), SEM_FAILED);
        EXPECT_NE(other, SEM_FAILED);
        ASSERT_EQ(sem_post(other), 0);
        // The count posted through the second handle arrives at the first, so the two share one
        // semaphore.
        EXPECT_EQ(TimedSemaphoreWait(1000, &semaphore), &semaphore);
        sem_close(other);
    }

    // Unlike an event, three posts are worth three waits; the fourth wait times out.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(PostSemaphore(&semaphore));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(WaitSemaphore(&semaphore));
    EXPECT_EQ(TimedSemaphoreWait(10, &semaphore), nullptr);

    DestroySemaphore(&semaphore);
    EXPECT_FALSE(Exists(path));
    sem_t* gone = nullptr;
    EXPECT_EQ(OpenNamedSemaphore(&gone, name), SEM_FAILED);
}

TEST(SemaphoreTest, BadNamesAreRefused) {
    // Null is skipped, "" and "/" leave no characters after the slashes are stripped, and the last
    // two keep an inner slash.
    const char* names[] = {nullptr, "", "/", "a/b", "//x/y"};
    for (const char* name : names) {
        SCOPED_TRACE(name != nullptr ? name : "(null)");
        // Starts as something other than SEM_FAILED, so the check below proves that the failure
        // was written to out.
        sem_t* out = reinterpret_cast<sem_t*>(1);
        EXPECT_EQ(OpenNamedSemaphore(&out, name), SEM_FAILED);
        EXPECT_EQ(out, SEM_FAILED);
    }
}

uint32_t g_values[4];
// Counts the draws as well as choosing the next value, so a test can tell how many names were
// tried.
int g_next = 0;
uint32_t ScriptedValue() {
    return g_values[g_next++ % 4];
}

class NameCollisionTest : public ::testing::Test {
protected:
    // The source is shared by the whole process, so it is reset here, where a failed assertion
    // cannot skip it.
    void TearDown() override { SetNameValueSourceForTesting(nullptr); }
};

TEST_F(NameCollisionTest, TakenNameDrawsAgain) {
    // Two semaphores made within the same clock tick: the second sees the name taken.
    g_values[0] = 0x0badf00d;
    g_values[1] = 0x0badf00d;
    g_values[2] = 0x0badf00e;
    g_next = 0;
    SetNameValueSourceForTesting(&ScriptedValue);
    Semaphore first, second;
    ASSERT_TRUE(CreateSemaphore(&first));
    ASSERT_TRUE(CreateSemaphore(&second));
    EXPECT_EQ(first.nameValue, 0x0badf00du);
    EXPECT_EQ(second.nameValue, 0x0badf00eu);
    // One draw for the first semaphore and two for the second, whose first value was already
    // taken.
    EXPECT_EQ(g_next, 3);
    DestroySemaphore(&first);
    DestroySemaphore(&second);

    // An event whose name is held by someone else.
    char name[256];
    std::snprintf(name, sizeof name, kEventNameFormat, 0x00c0ffeeu);
    // Created directly rather than through a record, so its name stays in place and must be
    // unlinked by hand at the end.
    sem_t* squatter = sem_open(name, O_CREAT | O_EXCL, 0600, 0);
    ASSERT_NE(squatter, SEM_FAILED);
    g_values[0] = 0x00c0ffee;
    g_values[1] = 0x00c0ffef;
    g_next = 0;
    Event event;
    EXPECT_TRUE(CreateEvent(&event));
    // The first value, 00c0ffee, meets the name held above, so the event ends up with the second.
    EXPECT_EQ(event.nameValue, 0x00c0ffefu);
    DestroyEvent(&event);
    sem_close(squatter);
    sem_unlink(name);
}

}  // namespace
}  // namespace Corvalen::Lock
