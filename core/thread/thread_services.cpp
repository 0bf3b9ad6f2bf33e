// The watchdog and the housekeeper: two process-wide threads that run until the process ends.
#include <algorithm>
#include <atomic>
#include <vector>

#include "core/lock/mutex.h"
#include "core/lock/run_once.h"
#include "core/thread/thread.h"
#include "core/thread/thread_internal.h"
#include "core/time/time.h"

namespace Corvalen::Thread {
namespace {

constexpr uint32_t kWatchdogPeriodMs = 250;
constexpr uint32_t kHousekeeperLongestPauseMs = 100;
// One nanosecond short of 101 ms. A difference of 100999999 still divides down to 100 ms, so
// neither branch of the housekeeper's sleep exceeds kHousekeeperLongestPauseMs.
constexpr uint32_t kHousekeeperLongPauseThresholdNs = 100999999;

std::atomic<bool> g_watchdogRunning{false};
std::atomic<bool> g_watchdogStopped{false};
std::atomic<WatchdogHandler> g_watchdogHandler{nullptr};
Lock::RunOnceFlag g_watchdogOnce;

struct HousekeepingTask {
    // An absolute time in nanoseconds on the Time::GetTime clock, not a delay.
    int64_t dueTime;
    void* userData;
    HousekeepingFunction function;
};

std::atomic<bool> g_housekeeperRunning{false};
std::atomic<bool> g_housekeeperStopped{false};
Lock::RunOnceFlag g_housekeeperOnce;
// Tasks are only ever appended, so an index stays valid; the list is never freed because the
// housekeeper may outlive static destruction.
pthread_mutex_t g_tasksMutex;
std::vector<HousekeepingTask>* g_tasks = nullptr;  // under g_tasksMutex

// Each pass takes a snapshot that holds a reference on every record, so a record cannot be freed
// while the handler looks at it; the Release in the loop gives that reference back.
intptr_t WatchdogMain(void*) {
    std::vector<ThreadRecord*> records;
    while (g_watchdogRunning.load()) {
        const int64_t now = Time::GetTime();
        records.clear();
        Internal::SnapshotRetained(&records);
        // Loaded once for the pass, so a newly set handler takes effect from the next pass.
        const WatchdogHandler handler = g_watchdogHandler.load();
        for (ThreadRecord* record : records) {
            const int64_t timeout = record->watchdogTimeout.load();
            // A timeout of 0 means the record is not watched. With a heartbeat at 5000000 and a
            // timeout of 1000000, the handler is called from 6000000 on, and again on each pass
            // until a new heartbeat arrives.
            if (timeout != 0 && now - record->lastHeartbeat.load() >= timeout &&
                handler != nullptr) {
                handler(record, now);
            }
            Release(record);
        }
        Sleep(kWatchdogPeriodMs);
    }
    g_watchdogStopped.store(true);
    return 0;
}

void StartWatchdogOnce(void*) {
    // Set before the thread exists, because WatchdogMain tests it first and would otherwise return
    // at once.
    g_watchdogRunning.store(true);
    ThreadRecord* record = nullptr;
    if (Create(&WatchdogMain, nullptr, &record, "Corvalen Watchdog", 0, 0))
        Release(record);
}

// Copies the task out under the lock, so its function runs unlocked and may add tasks itself.
// Returning false past the end finishes the pass; a task appended during a pass is still reached
// by it.
bool NextTask(std::size_t index, HousekeepingTask* task) {
    Lock::LockMutex(&g_tasksMutex);
    const bool present = index < g_tasks->size();
    if (present)
        *task = (*g_tasks)[index];
    Lock::UnlockMutex(&g_tasksMutex);
    return present;
}

intptr_t HousekeeperMain(void*) {
    while (g_housekeeperRunning.load()) {
        int64_t now = Time::GetTime();
        int64_t latest = now;
        HousekeepingTask task;
        for (std::size_t index = 0; NextTask(index, &task); ++index) {
            now = Time::GetTime();
            if (now >= task.dueTime) {
                const int64_t next = task.function(task.userData);
                // Zero keeps the old due time, so the task stays due and runs on every pass.
                // Another value is the next absolute due time, written back by index because an
                // append may have moved the list.
                if (next != 0) {
                    task.dueTime = next;
                    Lock::LockMutex(&g_tasksMutex);
                    (*g_tasks)[index].dueTime = next;
                    Lock::UnlockMutex(&g_tasksMutex);
                }
            }
            latest = std::max(latest, task.dueTime);
        }
        const uint32_t diff = static_cast<uint32_t>(latest - now);
        Sleep(diff > kHousekeeperLongPauseThresholdNs ? kHousekeeperLongestPauseMs
                                                      : diff / 1000000);
    }
    g_housekeeperStopped.store(true);
    return 0;
}

void StartHousekeeperOnce(void*) {
    g_housekeeperRunning.store(true);
    ThreadRecord* record = nullptr;
    if (Create(&HousekeeperMain, nullptr, &record, "Corvalen Housekeeper", 0, 0)) {
        Release(record);
    }
}

}  // namespace

namespace Internal {

// Must run before the first use of the mutex or the list; AddHousekeepingTaskAt calls Initialize
// before touching either.
void InitServices() {
    Lock::InitRecursiveMutex(&g_tasksMutex);
    g_tasks = new std::vector<HousekeepingTask>();
}

}  // namespace Internal

// Null means the calling thread. A thread without a record gets 0 and nothing is stamped.
int64_t Heartbeat(ThreadRecord* record) {
    if (record == nullptr)
        record = GetCurrentThreadRecord();
    if (record == nullptr)
        return 0;
    const int64_t now = Time::GetTime();
    record->lastHeartbeat.store(now);
    return now;
}

void SetWatchdogTimeout(ThreadRecord* record, int64_t timeoutNs) {
    if (record == nullptr)
        return;
    record->watchdogTimeout.store(timeoutNs);
    if (timeoutNs != 0) {
        // Makes the timeout count from now instead of from an old stamp.
        Heartbeat(record);
        StartWatchdog();
    }
}

void SetWatchdogHandler(WatchdogHandler handler) {
    g_watchdogHandler.store(handler);
}

void StartWatchdog() {
    Initialize();
    Lock::RunOnce(&g_watchdogOnce, &StartWatchdogOnce, nullptr);
}

void StartHousekeeper() {
    Initialize();
    Lock::RunOnce(&g_housekeeperOnce, &StartHousekeeperOnce, nullptr);
}

// Queues the task without starting the housekeeper, unlike AddHousekeepingTask.
void AddHousekeepingTaskAt(HousekeepingFunction function, void* userData, int64_t dueTime) {
    if (function == nullptr)
        return;
    Initialize();
    Lock::LockMutex(&g_tasksMutex);
    g_tasks->push_back(HousekeepingTask{dueTime, userData, function});
    Lock::UnlockMutex(&g_tasksMutex);
}

void AddHousekeepingTask(HousekeepingFunction function, void* userData) {
    StartHousekeeper();
    AddHousekeepingTaskAt(function, userData, Time::GetTime());
}

}  // namespace Corvalen::Thread
