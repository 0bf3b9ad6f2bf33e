/*
 * Tests thread records from creation to free: names, suspension, waiting and joining, reference
 * counts, stack sizes, cancellation, enumeration, the watchdog and the housekeeper. Most tests
 * start a thread on an entry that blocks on a gate, look at the record while its state is held
 * still, then open the gate, wait and release. Results that a thread writes without a lock are
 * read after Wait or a join. The last group builds a pool worker by hand and plays the worker's
 * part itself, to check how a logical thread's record follows its worker.
 */
#include "core/thread/thread.h"

#include <limits.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/lock/event.h"
#include "core/thread/pool_worker.h"
#include "core/time/time.h"
#include "platform/thread_name/thread_name.h"

namespace Corvalen::Thread {
namespace {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Compares addresses without dereferencing `record`, so it may be asked about a record that has
// already been freed.
bool IsRegistered(const ThreadRecord* record) {
    std::vector<ThreadRecord*> records;
    SnapshotThreads(&records);
    for (ThreadRecord* each : records) {
        if (each == record)
            return true;
    }
    return false;
}

// Polls (1 ms steps, up to 10 s) until `record` has left the registry.
bool LeavesRegistry(const ThreadRecord* record) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (IsRegistered(record)) {
        if (Clock::now() > deadline)
            return false;
        Sleep(1);
    }
    return true;
}

struct Gate {
    Gate() { Lock::CreateEvent(&event); }
    ~Gate() { Lock::DestroyEvent(&event); }
    void Open() { Lock::SignalEvent(&event); }
    // Returns false on a timeout, so a broken test fails instead of hanging. A successful wait
    // uses up the signal: one Open lets one wait through.
    bool WaitOpen(uint32_t ms = 10000) { return Lock::TimedSemaphoreWait(ms, &event) != nullptr; }
    Lock::Event event;
};

struct NameProbe {
    std::string recordName;
    std::string systemName;
    ThreadRecord* current = nullptr;
};

// Runs on the new thread. The null argument makes GetThreadName look up the calling thread's own
// record.
intptr_t ProbeNames(void* user) {
    auto* probe = static_cast<NameProbe*>(user);
    probe->recordName = GetThreadName(nullptr);
    probe->systemName = Platform::ThreadName::GetCurrentThreadName();
    probe->current = GetCurrentThreadRecord();
    return 0;
}

TEST(ThreadTest, ThreadsCarryFullNamesAndCutSystemNames) {
    struct Case {
        const char* name;
        const char* recordName;
        const char* systemName;
    };
    // The record keeps the whole name, while the system name holds at most 15 bytes. "Policy
    // Handler Thread" is cut after its second space, which therefore stays at the end. A null or
    // empty name leaves the record's name empty, and the system thread gets a default name cut the
    // same way.
    const Case cases[] = {
        {"Bootstrapper", "Bootstrapper", "Bootstrapper"},
        {"Policy Handler Thread", "Policy Handler Thread", "Policy Handler "},
        {"Process Monitor Thread (PID: 4242)", "Process Monitor Thread (PID: 4242)",
         "Process Monitor"},
        {"exactly15bytes!", "exactly15bytes!", "exactly15bytes!"},
        // A two-byte character straddling byte 15 is left out whole.
        {"Streaming thre\xC3\xA9", "Streaming thre\xC3\xA9", "Streaming thre"},
        {nullptr, "", "CorvalenCore Th"},
        {"", "", "CorvalenCore Th"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        NameProbe probe;
        ThreadRecord* record = nullptr;
        ASSERT_TRUE(Create(&ProbeNames, &probe, &record, c.name, 0, 0));
        ASSERT_NE(record, nullptr);
        EXPECT_STREQ(GetThreadName(record), c.recordName);
        // The thread fills the probe without a lock, so the probe may be read only after this
        // wait.
        ASSERT_TRUE(Wait(record));
        EXPECT_EQ(probe.recordName, c.recordName);
        EXPECT_EQ(probe.systemName, c.systemName);
        EXPECT_EQ(probe.current, record);
        Release(record);
    }
}

TEST(ThreadTest, MainThreadAndForeignThreads) {
    EXPECT_TRUE(IsMainThread());
    EXPECT_STREQ(GetThreadName(nullptr), "Main");
    ThreadRecord* main = GetCurrentThreadRecord();
    ASSERT_NE(main, nullptr);
    // The main thread was not started by Create, and its record carries a zero handle.
    EXPECT_EQ(GetHandle(main), pthread_t{0});
    EXPECT_TRUE(IsRegistered(main));

    // These start with values opposite to the expected ones, so a lambda that failed to write them
    // could not pass.
    ThreadRecord* seen = main;
    std::string name = "unset";
    bool isMain = true;
    // A std::thread does not go through Create and so has no record: the lookup gives null, the
    // name is empty, and it is not the main thread.
    std::thread foreign([&] {
        seen = GetCurrentThreadRecord();
        name = GetThreadName(nullptr);
        isMain = IsMainThread();
    });
    foreign.join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(name, "");
    EXPECT_FALSE(isMain);
}

// Lets a test hold a thread inside its entry: `started` says that the entry is running, `release`
// lets it return, and `ran` can be read without using up a signal.
struct Blocker {
    Gate started;
    Gate release;
    std::atomic<bool> ran{false};
};

intptr_t BlockUntilReleased(void* user) {
    auto* blocker = static_cast<Blocker*>(user);
    blocker->ran.store(true);
    blocker->started.Open();
    // Longer than the 10 s the tests wait by default, yet bounded, so a failed test does not leave
    // the thread blocked for good.
    blocker->release.WaitOpen(60000);
    return 0;
}

TEST(ThreadTest, SuspendedThreadRunsOnlyAfterResume) {
    Blocker blocker;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(&BlockUntilReleased, &blocker, &record, "Suspended Worker Thread",
                       kCreateSuspended, 0));
    EXPECT_TRUE(IsAlive(record));
    EXPECT_EQ(record->state.load(), kStateCreated);
    // Expected to time out: 20 ms is the chance given to an entry that wrongly starts before
    // Resume.
    EXPECT_FALSE(blocker.started.WaitOpen(20));
    EXPECT_FALSE(blocker.ran.load());
    // The system name is set only once resumed.
    char name[32] = {};
    ASSERT_EQ(pthread_getname_np(GetHandle(record), name, sizeof name), 0);
    EXPECT_STRNE(name, "Suspended Worke");

    EXPECT_TRUE(Resume(record));
    // Resume does not wait for the thread, so the state and the system name are checked after the
    // entry has reported in.
    ASSERT_TRUE(blocker.started.WaitOpen());
    // The entry is still blocked on `release`, so the state cannot have moved on to finished.
    EXPECT_EQ(record->state.load(), kStateRunning);
    ASSERT_EQ(pthread_getname_np(GetHandle(record), name, sizeof name), 0);
    EXPECT_STREQ(name, "Suspended Worke");
    blocker.release.Open();
    EXPECT_TRUE(Wait(record));
    EXPECT_FALSE(IsAlive(record));
    Release(record);
}

// The value is 2^32 + 7. The exit code keeps the low 32 bits, so the test expects 7.
intptr_t ReturnWide(void*) {
    return static_cast<intptr_t>(0x100000007LL);
}

TEST(ThreadTest, WaitAndExitCode) {
    // Waiting on no thread counts as success.
    EXPECT_TRUE(Wait(nullptr));
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(&ReturnWide, nullptr, &record, "Exit Code Thread", 0, 0));
    EXPECT_TRUE(Wait(record));
    EXPECT_EQ(record->exitCode, 7);
    EXPECT_EQ(record->state.load(), kStateFinished);
    EXPECT_TRUE(Wait(record));  // finished: at once
    EXPECT_TRUE(Join(record));  // already joined: not joined twice
    Release(record);
}

// A system thread may be joined once, so four concurrent Join calls on one record must share a
// single join and all still report success.
TEST(ThreadTest, ConcurrentWaitsJoinOnce) {
    Blocker blocker;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(&BlockUntilReleased, &blocker, &record, "Joined Thread", 0, 0));
    ASSERT_TRUE(blocker.started.WaitOpen());
    std::atomic<int> done{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            if (Join(record))
                done.fetch_add(1);
        });
    }
    blocker.release.Open();
    // The waiters use the record, so each must be finished before the test gives up its reference.
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(done.load(), 4);
    Release(record);
}

TEST(ThreadTest, ReleaseWhileRunningFreesWhenTheEntryReturns) {
    Blocker blocker;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(&BlockUntilReleased, &blocker, &record, "Released Early", 0, 0));
    ASSERT_TRUE(blocker.started.WaitOpen());
    // Drops the test's reference while the entry is blocked. The running thread holds its own, so
    // the record stays registered until the entry returns. From here on the pointer serves for
    // comparison alone.
    Release(record);
    EXPECT_TRUE(IsRegistered(record));
    blocker.release.Open();
    EXPECT_TRUE(LeavesRegistry(record));
}

TEST(ThreadTest, ReleaseAfterTheEndFreesAtOnce) {
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(&ReturnWide, nullptr, &record, "Released Late", 0, 0));
    ASSERT_TRUE(Wait(record));
    EXPECT_TRUE(IsRegistered(record));
    // The thread has already given up its reference by now, so this one is the last and the record
    // leaves the registry within the call.
    Release(record);
    EXPECT_FALSE(IsRegistered(record));
}

TEST(ThreadTest, CreateWithoutOutRecordCleansUpAfterItself) {
    Blocker blocker;
    const std::size_t before = [] {
        std::vector<ThreadRecord*> records;
        SnapshotThreads(&records);
        return records.size();
    }();
    // With no out pointer the caller receives no reference and has nothing to wait on, which is
    // why the end is detected by polling the registry size.
    ASSERT_TRUE(Create(&BlockUntilReleased, &blocker, nullptr, "Fire And Forget", 0, 0));
    ASSERT_TRUE(blocker.started.WaitOpen());
    blocker.release.Open();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    std::vector<ThreadRecord*> records;
    do {
        records.clear();
        Sleep(1);
        SnapshotThreads(&records);
    } while (records.size() > before && Clock::now() < deadline);
    // Not an equality: a record left over from an earlier test may also go away in the meantime
    // and take the count below `before`.
    EXPECT_LE(records.size(), before);
}

// Written by the measured thread and read after it was waited for or joined, so it needs no
// atomic.
std::size_t g_measuredStack = 0;
intptr_t MeasureStack(void*) {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &g_measuredStack);
    pthread_attr_destroy(&attributes);
    return 0;
}

// Gives 0 when the thread cannot be created, which fails the lower bound of each case.
std::size_t StackOf(int32_t stackSize) {
    ThreadRecord* record = nullptr;
    g_measuredStack = 0;
    if (!Create(&MeasureStack, nullptr, &record, "Stack Probe", 0, stackSize))
        return 0;
    Wait(record);
    Release(record);
    return g_measuredStack;
}

TEST(ThreadTest, StackSizes) {
    std::size_t systemDefault = 0;
    // Measured on a plain std::thread, which gets the system's default size, rather than on the
    // main thread, whose stack is set up differently.
    std::thread plain([&] {
        MeasureStack(nullptr);
        systemDefault = g_measuredStack;
    });
    plain.join();
    ASSERT_GT(systemDefault, 0u);

    // The system may hand out a cached stack larger than asked for, and sanitizers raise small
    // stacks, so each case gives a range: at least `atLeast`, and below `below` (0: no bound).
    struct Case {
        const char* name;
        int32_t defaultSize;
        int32_t argument;
        std::size_t atLeast;
        std::size_t below;
    };
    // A positive argument wins, then a positive default, then the system's size. The 100-byte
    // request is raised to PTHREAD_STACK_MIN. In "argument beats default" the result must be at
    // least 256 KiB and below 4 MiB, which shows that the default was not used.
    const Case cases[] = {
        {"zero with zero default", 0, 0, systemDefault, 0},
        {"negative", 0, -4096, systemDefault, 0},
        {"explicit 512 KiB", 0, 512 * 1024, 512 * 1024, systemDefault},
        {"below the minimum", 0, 100, static_cast<std::size_t>(PTHREAD_STACK_MIN), systemDefault},
        {"default 1 MiB", 1024 * 1024, 0, 1024 * 1024, systemDefault},
        {"argument beats default", 4 * 1024 * 1024, 256 * 1024, 256 * 1024, 4 * 1024 * 1024},
        {"negative default", -1, 0, systemDefault, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetDefaultStackSize(c.defaultSize);
        const std::size_t measured = StackOf(c.argument);
        EXPECT_GE(measured, c.atLeast);
        if (c.below != 0) {
            EXPECT_LT(measured, c.below);
        }
    }
    // The default applies to the whole process, so it is put back for the tests that follow.
    SetDefaultStackSize(0);
}

// A fault from running out of stack is delivered on the alternate signal stack; without one the
// process dies before any handler can report it.
TEST(ThreadTest, EveryThreadRunsWithAnAlternateSignalStack) {
    // Static, so the lambda can use it without a capture; a lambda with a capture would not
    // convert to the plain function pointer that Create takes.
    static stack_t seen;
    // A null first argument makes sigaltstack report the calling thread's current setting without
    // changing it.
    auto entry = [](void*) -> intptr_t { return sigaltstack(nullptr, &seen) == 0 ? 1 : 0; };
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(entry, nullptr, &record, "Alternate Stack", 0, 0));
    ASSERT_TRUE(Wait(record));
    EXPECT_EQ(record->exitCode, 1);
    Release(record);
    EXPECT_EQ(seen.ss_flags & SS_DISABLE, 0);
    EXPECT_GE(seen.ss_size, 64u * 1024);
}

TEST(ThreadTest, SleepLastsAtLeastItsTime) {
    const auto start = Clock::now();
    EXPECT_TRUE(Sleep(15));
    // Checks a lower bound alone, because a loaded system may wake the thread late.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(15));
}

intptr_t WaitForever(void* user) {
    Lock::WaitEvent(static_cast<Lock::Event*>(user));  // a cancellation point
    return 1;
}

TEST(ThreadTest, CancelEndsTheThreadAndKeepsItsRecord) {
    if (kAddressSanitizer) {
        // AddressSanitizer does not follow the forced unwind of a cancelled thread and then
        // trips over the stale poison of the unwound frames as the thread ends.
        GTEST_SKIP() << "thread cancellation is not supported under AddressSanitizer";
    }
    // This gate is never opened, so the entry cannot return by itself and cancellation is what
    // ends the thread.
    Gate never;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(&WaitForever, &never.event, &record, "Cancelled Thread", 0, 0));
    EXPECT_TRUE(Cancel(record));
    EXPECT_FALSE(IsAlive(record));
    EXPECT_TRUE(Join(record));
    EXPECT_TRUE(IsRegistered(record));  // a cancelled thread never drops its reference
    EXPECT_FALSE(Cancel(record));       // the joined handle is not touched again
    // The entry did not return, so the thread's own reference is still counted and a Release here
    // would not be the last one. The record is therefore freed directly, after the join.
    FreeThreadRecord(record);

    // Cancelled before it was ever resumed: the entry never runs.
    Blocker blocker;
    ASSERT_TRUE(
        Create(&BlockUntilReleased, &blocker, &record, "Cancelled Early", kCreateSuspended, 0));
    EXPECT_TRUE(Cancel(record));
    EXPECT_TRUE(Join(record));
    EXPECT_FALSE(blocker.ran.load());
    FreeThreadRecord(record);
}

struct Seen {
    std::vector<std::string> names;
};
void CollectName(ThreadRecord* record, void* user) {
    static_cast<Seen*>(user)->names.push_back(record->Name());
}

// Other records may be registered as well, so the test looks for the expected names instead of
// comparing the whole list. Both threads are held in their entries, so their records are live
// during the walk.
TEST(ThreadTest, EnumerateSeesLiveRecords) {
    Blocker a, b;
    ThreadRecord* first = nullptr;
    ThreadRecord* second = nullptr;
    ASSERT_TRUE(Create(&BlockUntilReleased, &a, &first, "Enumerated One", 0, 0));
    ASSERT_TRUE(Create(&BlockUntilReleased, &b, &second, "Enumerated Two", 0, 0));
    Seen seen;
    EnumerateThreads(&CollectName, &seen);
    auto has = [&](const char* name) {
        for (const auto& each : seen.names) {
            if (each == name)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(has("Main"));
    EXPECT_TRUE(has("Enumerated One"));
    EXPECT_TRUE(has("Enumerated Two"));
    a.release.Open();
    b.release.Open();
    Wait(first);
    Wait(second);
    Release(first);
    Release(second);
}

struct WatchdogCatch {
    std::atomic<ThreadRecord*> target{nullptr};
    Gate reported;
};
// The handler receives just the record and the time, so it reaches the test's state through this
// pointer.
WatchdogCatch* g_watchdogCatch = nullptr;
// Runs on the watchdog thread. Other records may be reported too, so anything but the target is
// ignored.
void OnStalled(ThreadRecord* record, int64_t now) {
    if (record == g_watchdogCatch->target.load() && now >= record->lastHeartbeat.load()) {
        g_watchdogCatch->reported.Open();
    }
}

TEST(ThreadTest, WatchdogReportsAThreadWithoutHeartbeat) {
    WatchdogCatch catcher;
    g_watchdogCatch = &catcher;
    SetWatchdogHandler(&OnStalled);
    Blocker blocker;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Create(&BlockUntilReleased, &blocker, &record, "Stalled Thread", 0, 0));
    // Stored before the timeout is set, so the first report already matches; until then the target
    // is null.
    catcher.target.store(record);
    const int64_t before = Time::GetTime();
    // The watchdog looks every 250 ms, so the report comes with a later pass, not after 1 ms.
    SetWatchdogTimeout(record, 1000000);  // 1 ms
    EXPECT_GE(record->lastHeartbeat.load(), before);
    EXPECT_TRUE(catcher.reported.WaitOpen(10000));
    // The handler uses `catcher`, which lives on this stack frame, so reporting is switched off
    // before the test returns.
    SetWatchdogTimeout(record, 0);
    SetWatchdogHandler(nullptr);
    blocker.release.Open();
    Wait(record);
    Release(record);
    EXPECT_EQ(Heartbeat(nullptr) > 0, true);  // the main record
}

struct Chore {
    std::atomic<int> runs{0};
    Gate thirdRun;
    Gate onceRan;
};
int64_t RepeatingChore(void* user) {  // keeps its due time: runs on every pass
    auto* chore = static_cast<Chore*>(user);
    // fetch_add returns the previous count, so 2 marks the third run and the gate is opened a
    // single time.
    if (chore->runs.fetch_add(1) == 2)
        chore->thirdRun.Open();
    return 0;
}
int64_t HourlyChore(void* user) {
    auto* chore = static_cast<Chore*>(user);
    chore->runs.fetch_add(1);
    chore->onceRan.Open();
    // An absolute due time one hour ahead, in nanoseconds, which keeps the task from running again
    // during the test.
    return Time::GetTime() + 3600LL * 1000000000LL;
}

TEST(ThreadTest, HousekeeperRunsDueTasks) {
    // Never freed: the housekeeper keeps its tasks for the life of the process.
    Chore& repeating = *new Chore;
    Chore& hourly = *new Chore;
    AddHousekeepingTask(&RepeatingChore, &repeating);
    AddHousekeepingTask(&HourlyChore, &hourly);
    EXPECT_TRUE(repeating.thirdRun.WaitOpen(10000));
    EXPECT_TRUE(hourly.onceRan.WaitOpen(10000));
    // The baseline for counting passes: if 5 runs were seen, the loop waits for 7.
    const int repeatingBefore = repeating.runs.load();
    // Two more passes of the repeating task prove the hourly one had its chance.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (repeating.runs.load() < repeatingBefore + 2 && Clock::now() < deadline)
        Sleep(1);
    EXPECT_GE(repeating.runs.load(), repeatingBefore + 2);
    EXPECT_EQ(hourly.runs.load(), 1);
}

// Logical threads of a pool worker, with the worker driven by hand.
class LogicalThreadTest : public ::testing::Test {
protected:
    // No system thread stands behind `worker_`. The tests store `current` and signal the events
    // themselves, as a running worker would.
    void SetUp() override {
        ASSERT_TRUE(Lock::CreateEvent(&worker_.startEvent));
        ASSERT_TRUE(Lock::CreateEvent(&worker_.idleEvent));
        logical_ = NewThreadRecord(nullptr, nullptr, "");
        ASSERT_NE(logical_, nullptr);
        logical_->worker = &worker_;
    }
    void TearDown() override {
        FreeThreadRecord(logical_);
        Lock::DestroyEvent(&worker_.startEvent);
        Lock::DestroyEvent(&worker_.idleEvent);
    }
    PoolWorker worker_;
    ThreadRecord* logical_ = nullptr;
};

TEST_F(LogicalThreadTest, ResumeSignalsTheWorkerOnlyForItsCurrentSuspendedRecord) {
    // Resume reports success even though it did nothing, so the test looks at the state and the
    // start event instead of the result.
    EXPECT_TRUE(Resume(logical_));  // worker runs something else: no effect
    EXPECT_EQ(logical_->state.load(), kStateCreated);
    EXPECT_EQ(Lock::TimedSemaphoreWait(0, &worker_.startEvent), nullptr);

    worker_.current.store(logical_);
    EXPECT_TRUE(Resume(logical_));
    EXPECT_EQ(logical_->state.load(), kStateRunning);
    // A zero timeout polls. Taking the signal here leaves the event clear, so the next poll can
    // catch a second start.
    EXPECT_NE(Lock::TimedSemaphoreWait(0, &worker_.startEvent), nullptr);
    EXPECT_TRUE(Resume(logical_));  // already running: no second start
    EXPECT_EQ(Lock::TimedSemaphoreWait(0, &worker_.startEvent), nullptr);
}

TEST_F(LogicalThreadTest, WaitEndsWhenTheWorkerIsIdleAgain) {
    logical_->state.store(kStateRunning);
    EXPECT_TRUE(Wait(logical_));  // the worker has moved on: at once

    worker_.current.store(logical_);
    std::atomic<bool> waited{false};
    std::thread waiter([&] { waited.store(Wait(logical_)); });
    // Cleared before the signal, so a woken waiter finds that the worker has left this record. If
    // the waiter starts late and finds it cleared already, Wait returns true as well.
    worker_.current.store(nullptr);
    Lock::SignalEvent(&worker_.idleEvent);  // the worker finished its run
    waiter.join();
    EXPECT_TRUE(waited.load());
    // The wake-up is passed on for the next waiter (and the pool).
    EXPECT_NE(Lock::TimedSemaphoreWait(0, &worker_.idleEvent), nullptr);
}

struct WorkerProbe {
    ThreadRecord* current = nullptr;
    ThreadRecord* physical = nullptr;
    std::string name = "unset";
};
intptr_t ProbeOnWorker(void* user) {
    auto* probe = static_cast<WorkerProbe*>(user);
    probe->current = GetCurrentThreadRecord();
    probe->physical = GetCurrentPhysicalThreadRecord();
    probe->name = GetThreadName(nullptr);
    return 0;
}

TEST_F(LogicalThreadTest, CurrentRecordOnAWorkerIsItsLogicalThread) {
    WorkerProbe probe;
    ThreadRecord* own = nullptr;
    // Suspended so that the links between record, worker and logical thread are in place before
    // the entry looks itself up.
    ASSERT_TRUE(
        Create(&ProbeOnWorker, &probe, &own, "Corvalen Thread Pool Worker", kCreateSuspended, 0));
    own->worker = &worker_;
    worker_.thread = own;
    worker_.current.store(logical_);
    ResumePhysical(own);
    EXPECT_TRUE(Wait(own));  // the worker's own record is joined like any other thread's
    // The current record follows the worker to its logical thread, while the physical lookup still
    // gives the worker's own record.
    EXPECT_EQ(probe.current, logical_);
    EXPECT_EQ(probe.physical, own);
    EXPECT_EQ(probe.name, "");  // the logical thread's (empty) name, not the worker's
    EXPECT_EQ(GetPoolWorker(logical_), &worker_);
    Release(own);
}

}  // namespace
}  // namespace Corvalen::Thread
