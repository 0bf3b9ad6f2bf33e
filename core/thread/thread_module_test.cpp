// The thread and slot modules as the module registry sees them: their handles before main, the
// leak tracking of every registered record, and their shutdown at exit. This binary links the
// thread module and what it needs, but not the file or memory modules.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/job/thread_pool.h"
#include "core/lock/event.h"
#include "core/module/module_use.h"
#include "core/thread/module_exit_test_support.h"
#include "core/thread/thread.h"
#include "core/thread/thread_internal.h"
#include "core/thread/thread_leak_tracker.h"
#include "core/thread/thread_local_storage.h"

namespace Corvalen::Thread {
namespace {

using Testing::ModuleExit::DependencyNames;
using Testing::ModuleExit::LinesStartingWith;
using Testing::ModuleExit::RecordCopy;
using Testing::ModuleExit::RegistryCopy;

struct StartupState {
    RegistryCopy registry;
    bool initialized;
    bool mainIsCurrent;
};
constinit StartupState gStartup{};

// Right after the last stage, before every static object without a stage.
struct TakeStartupSnapshot {
    TakeStartupSnapshot() {
        gStartup.initialized = Internal::IsInitialized();
        gStartup.registry.Take();
        const ThreadRecord* current = GetCurrentThreadRecord();
        gStartup.mainIsCurrent =
            current != nullptr && std::strcmp(current->Name(), "Main") == 0 && IsMainThread();
    }
};
CORVALEN_MODULE_STARTUP(Using::kStartupGlobalUse + 50) TakeStartupSnapshot gTakeStartupSnapshot;

TEST(ThreadModuleTest, HandlesRegisterAndInitialiseBeforeMain) {
    EXPECT_TRUE(gStartup.initialized) << "the thread module's handle initialises the module";
    EXPECT_TRUE(gStartup.mainIsCurrent) << "the thread that runs main owns the \"Main\" record";

    const RegistryCopy& registry = gStartup.registry;
    // Creation order: the thread handle names "Corvalen::Memory" and "Corvalen::ThreadLocalStorage"
    // before the slot handle runs; "Corvalen::File" only as a dependency of the last handle.
    EXPECT_EQ(registry.Names(),
              (std::vector<std::string>{"Corvalen::Thread", "Corvalen::Memory",
                                        "Corvalen::ThreadLocalStorage",
                                        "Corvalen::Using::GlobalUse", "Corvalen::File"}));

    const RecordCopy* thread = registry.Find("Corvalen::Thread");
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->shutdown, &Shutdown);
    EXPECT_EQ(DependencyNames(*thread), std::vector<std::string>{"Corvalen::Memory"});
    EXPECT_EQ(thread->useCount, 2) << "its own handle and the slot module that depends on it";

    const RecordCopy* slots = registry.Find("Corvalen::ThreadLocalStorage");
    ASSERT_NE(slots, nullptr);
    EXPECT_EQ(slots->shutdown, &ThreadLocalStorage::Shutdown);
    EXPECT_EQ(DependencyNames(*slots), std::vector<std::string>{"Corvalen::Thread"});
    EXPECT_EQ(slots->useCount, 1);
}

// --- leak tracking --------------------------------------------------------------------------

template <typename T>
uint32_t Low32(T value) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
}

std::string LeakLine(const ThreadRecord* record) {
    char line[512];
    std::snprintf(line, sizeof(line),
                  "Leaked N8Corvalen6Thread12ThreadRecordE %08X {pthread_t=%08X, threadFunc=%08X, "
                  "threadParam=%08X, name=\"%s\"}",
                  Low32(record), static_cast<uint32_t>(static_cast<uint64_t>(record->thread)),
                  Low32(record->entry), Low32(record->userData), record->Name());
    return line;
}

bool Reported(const ThreadRecord* record) {
    ::testing::internal::CaptureStderr();
    ReportLeakedThreads();
    const std::string report = ::testing::internal::GetCapturedStderr();
    for (const std::string& line : LinesStartingWith(report, "Leaked ")) {
        if (line == LeakLine(record))
            return true;
    }
    return false;
}

intptr_t ReturnZero(void*) {
    return 0;
}

intptr_t WaitForEvent(void* event) {
    Lock::WaitEvent(static_cast<Lock::Event*>(event));
    return 0;
}

TEST(ThreadModuleTest, EveryRegisteredRecordIsTrackedUntilItIsUnregistered) {
    ThreadRecord* main = GetCurrentThreadRecord();
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(Reported(main)) << "the main record, made during static initialisation";

    // A record without a thread: tracked from registration to the free.
    ThreadRecord* idle =
        NewThreadRecord(&ReturnZero, reinterpret_cast<void*>(uintptr_t{0x5EED}), "Never Started");
    ASSERT_NE(idle, nullptr);
    EXPECT_TRUE(Reported(idle));
    FreeThreadRecord(idle);

    // A running thread: tracked while registered, gone with its last reference.
    Lock::Event release;
    ASSERT_TRUE(Lock::CreateEvent(&release));
    ThreadRecord* running = nullptr;
    ASSERT_TRUE(Create(&WaitForEvent, &release, &running, "Tracked Runner", 0, 0));
    EXPECT_TRUE(Reported(running));
    Lock::SignalEvent(&release);
    ASSERT_TRUE(Wait(running));
    const std::string runningLine = LeakLine(running);
    Release(running);
    ::testing::internal::CaptureStderr();
    ReportLeakedThreads();
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(report.find(runningLine), std::string::npos);
    EXPECT_EQ(report.find("name=\"Never Started\""), std::string::npos);
    Lock::DestroyEvent(&release);

    // A record registered by hand goes through the same path.
    void* block = std::calloc(1, sizeof(ThreadRecord) + sizeof("By Hand"));
    auto* byHand = new (block) ThreadRecord();
    std::memcpy(byHand->MutableName(), "By Hand", sizeof("By Hand"));
    RegisterThreadRecord(byHand);
    EXPECT_TRUE(Reported(byHand));
    UnregisterThreadRecord(byHand);
    EXPECT_FALSE(Reported(byHand));
    byHand->~ThreadRecord();
    std::free(block);
}

// --- shutdown at exit -----------------------------------------------------------------------

constinit bool gCheckAtExit = false;
constinit ThreadRecord* gLeaked = nullptr;  // kept reachable: the record is leaked on purpose
constinit char gExpectedLeak[512]{};

// Checks, after every handle has been released, what the shutdowns did; reports on stderr.
std::string CheckExit() {
    using namespace Testing::ModuleExit;
    const std::string captured = RestoreStderr();
    std::string failure = CheckEachRanOnce();
    const int slots = ShutdownPosition("Corvalen::ThreadLocalStorage");
    const int threads = ShutdownPosition("Corvalen::Thread");
    if (slots < 0 || threads < 0 || slots > threads) {
        failure += "the slot module did not shut down before the thread module; ";
    }
    // One line besides the markers: the leaked record, printed by the thread module's shutdown
    // (so neither the freed main record nor the default pool's worker is reported).
    if (captured.find("[shutdown Corvalen::Thread]\n" + std::string(gExpectedLeak) + "\n") ==
        std::string::npos) {
        failure += "no leak line right after the thread module's shutdown; ";
    }
    const size_t markers = LinesStartingWith(captured, "[shutdown ").size();
    const size_t lines = LinesStartingWith(captured, "").size();
    if (LinesStartingWith(captured, "Leaked ").size() != 1 || lines != markers + 1) {
        failure += "other lines printed; ";
    }
    if (IsMainThread() || GetCurrentThreadRecord() != nullptr) {
        failure += "the main record outlived the shutdown; ";
    }
    std::vector<ThreadRecord*> left;
    SnapshotThreads(&left);
    if (left != std::vector<ThreadRecord*>{gLeaked}) {
        failure += std::to_string(left.size()) + " records left registered; ";
    }
    return failure.empty() ? "ok" : failure + "captured:\n" + captured;
}

// Built before every stage, so destroyed after every handle.
struct ExitChecker {
    ~ExitChecker() {
        if (gCheckAtExit)
            std::fprintf(stderr, "exit check: %s\n", CheckExit().c_str());
    }
};
CORVALEN_MODULE_STARTUP(1050) ExitChecker gExitChecker;

// The child: makes the default pool (with a parked worker that its teardown must free), runs
// and ends a thread, leaves one record registered, watches every shutdown, and exits.
[[noreturn]] void LeaveARecordAndExit() {
    ThreadRecord* run = nullptr;
    if (!RunOnPoolThread(&ReturnZero, nullptr, &run, 0, 0))
        std::_Exit(3);
    Wait(run);
    Release(run);
    ThreadRecord* finished = nullptr;
    if (!Create(&ReturnZero, nullptr, &finished, "Finished", 0, 0))
        std::_Exit(4);
    Wait(finished);
    Release(finished);
    gLeaked =
        NewThreadRecord(&ReturnZero, reinterpret_cast<void*>(uintptr_t{0x5EED}), "Leaked At Exit");
    std::snprintf(gExpectedLeak, sizeof(gExpectedLeak), "%s", LeakLine(gLeaked).c_str());
    Testing::ModuleExit::WrapEveryShutdown();
    if (!Testing::ModuleExit::CaptureStderrToFile())
        std::_Exit(5);
    gCheckAtExit = true;
    std::exit(0);
}

TEST(ThreadModuleTest, ExitShutsSlotsThenThreadsAndReportsEachLeakedRecordOnce) {
    // A fresh process (this binary run again for this test alone), so the registry is as the
    // static handles left it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(LeaveARecordAndExit(), ::testing::ExitedWithCode(0), "exit check: ok");
}

}  // namespace
}  // namespace Corvalen::Thread
