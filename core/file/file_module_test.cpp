// The core's real module handles as a whole: "Corvalen::Inode" and "Corvalen::File" from this
// folder with "Corvalen::Memory", "Corvalen::Thread" and "Corvalen::ThreadLocalStorage", which
// this binary links too. The registry is looked at right after the last start-up stage (a
// snapshot taken by a static object) and at exit (in a child process, checked by a static
// object that is destroyed after every handle).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/file/file_api.h"
#include "core/file/inode_module.h"
#include "core/file/layer_stack.h"
#include "core/lock/mutex.h"
#include "core/memory/memory.h"
#include "core/module/module_use.h"
#include "core/thread/module_exit_test_support.h"
#include "core/thread/thread.h"
#include "core/thread/thread_local_storage.h"

namespace Corvalen::File {
namespace {

using Testing::ModuleExit::DependencyNames;
using Testing::ModuleExit::LinesStartingWith;
using Testing::ModuleExit::RecordCopy;
using Testing::ModuleExit::RegistryCopy;

constinit RegistryCopy gStartup{};

struct TakeStartupSnapshot {
    TakeStartupSnapshot() { gStartup.Take(); }
};
CORVALEN_MODULE_STARTUP(Using::kStartupGlobalUse + 50) TakeStartupSnapshot gTakeStartupSnapshot;

TEST(FileModuleTest, RealHandlesRegisterInStageOrderBeforeMain) {
    // Like every program of the system this one uses the memory module, which brings its handle.
    Memory::Free(Memory::Allocate(1, 0));

    struct Expected {
        const char* name;
        int16_t useCount;
        Using::ShutdownCallback shutdown;
        std::vector<std::string> dependencies;
    };
    // In creation order: the inode handle runs first and names "Corvalen::File" and
    // "Corvalen::Memory"; the file handle names "Corvalen::ThreadLocalStorage"; the thread
    // handle's own record comes only after the memory handle's stage.
    const std::vector<Expected> expected = {
        {"Corvalen::Inode", 2, &ShutdownInodeModule, {"Corvalen::Memory"}},
        {"Corvalen::File",
         2,
         &ShutdownFileModule,
         {"Corvalen::Inode", "Corvalen::Memory", "Corvalen::ThreadLocalStorage"}},
        {"Corvalen::Memory", 5, &Using::DefaultShutdown, {}},
        {"Corvalen::ThreadLocalStorage", 2, &ThreadLocalStorage::Shutdown, {"Corvalen::Thread"}},
        {"Corvalen::Thread", 2, &Thread::Shutdown, {"Corvalen::Memory"}},
        {"Corvalen::Using::GlobalUse",
         1,
         &Using::DefaultShutdown,
         {"Corvalen::File", "Corvalen::Memory"}},
    };
    ASSERT_EQ(gStartup.count, static_cast<int>(expected.size()));
    for (int i = 0; i < gStartup.count; ++i) {
        const RecordCopy& got = gStartup.records[i];
        SCOPED_TRACE(got.name);
        EXPECT_STREQ(got.name, expected[i].name);
        EXPECT_EQ(got.useCount, expected[i].useCount);
        EXPECT_EQ(got.shutdown, expected[i].shutdown);
        EXPECT_EQ(DependencyNames(got), expected[i].dependencies);
    }
}

TEST(InodeModuleTest, ShutdownDeletesBothTablesUnderTheRecursiveMutex) {
    pthread_mutex_t* mutex = Inode::GetMutex();
    ASSERT_TRUE(Lock::LockMutex(mutex));
    Inode::InodeTables* tables = Inode::GetTables();
    ASSERT_EQ(tables->byName, nullptr);
    tables->byName = new Inode::InodeMap{{"Data\\a.bin", 1}};
    tables->byPath = new Inode::InodeMap{{"/games/data/a.bin", 1}};
    // The shutdown takes the mutex too: a holder on the same thread does not block it.
    ShutdownInodeModule();
    EXPECT_EQ(tables->byName, nullptr);
    EXPECT_EQ(tables->byPath, nullptr);
    ASSERT_TRUE(Lock::UnlockMutex(mutex));

    // Without tables there is nothing to do; a later user makes them anew.
    ShutdownInodeModule();
    EXPECT_EQ(tables->byName, nullptr);
}

// --- shutdown at exit -----------------------------------------------------------------------

constinit bool gCheckAtExit = false;
constinit StreamRecord* gLeakedStream = nullptr;  // kept reachable: left open on purpose
constinit char gFolder[64]{};
constinit char gExpectedLeak[256]{};

const char* const kRealModules[] = {
    "Corvalen::Inode",
    "Corvalen::File",
    "Corvalen::Memory",
    "Corvalen::Thread",
    "Corvalen::ThreadLocalStorage",
    "Corvalen::Using::GlobalUse",
};

// {user, used}: the user must shut down first.
const char* const kEdges[][2] = {
    {"Corvalen::File", "Corvalen::Inode"},
    {"Corvalen::File", "Corvalen::Memory"},
    {"Corvalen::File", "Corvalen::ThreadLocalStorage"},
    {"Corvalen::Inode", "Corvalen::Memory"},
    {"Corvalen::ThreadLocalStorage", "Corvalen::Thread"},
    {"Corvalen::Thread", "Corvalen::Memory"},
    {"Corvalen::Using::GlobalUse", "Corvalen::File"},
    {"Corvalen::Using::GlobalUse", "Corvalen::Memory"},
};

std::string CheckExit() {
    using namespace Testing::ModuleExit;
    const std::string captured = RestoreStderr();
    std::string failure = CheckEachRanOnce();
    if (gShutdownCount != static_cast<int>(std::size(kRealModules))) {
        failure += std::to_string(gShutdownCount) + " shutdowns; ";
    }
    for (const auto& edge : kEdges) {
        const int user = ShutdownPosition(edge[0]);
        const int used = ShutdownPosition(edge[1]);
        if (user < 0 || used < 0 || user > used) {
            failure += std::string(edge[1]) + " not after its user " + edge[0] + "; ";
        }
    }
    if (ShutdownPosition("Corvalen::Memory") != gShutdownCount - 1) {
        failure += "Corvalen::Memory not last; ";
    }
    for (const char* name : kRealModules) {
        const Using::ModuleRecord* record = Using::FindModuleRecord(name);
        if (record == nullptr || record->shutdown != nullptr || record->useCount != 0) {
            failure += std::string(name) + " still up; ";
        }
    }
    // The open stream is reported once, by the file module's shutdown; nothing else is printed
    // (the main thread's record is freed before the thread report).
    if (captured.find("[shutdown Corvalen::File]\n" + std::string(gExpectedLeak) + "\n") ==
        std::string::npos) {
        failure += "no leak line right after the file module's shutdown; ";
    }
    const size_t markers = LinesStartingWith(captured, "[shutdown ").size();
    if (LinesStartingWith(captured, "Leaked ").size() != 1 ||
        LinesStartingWith(captured, "").size() != markers + 1) {
        failure += "other lines printed; ";
    }
    Lock::LockMutex(Inode::GetMutex());
    if (Inode::GetTables()->byName != nullptr || Inode::GetTables()->byPath != nullptr) {
        failure += "file-numbering tables not deleted; ";
    }
    Lock::UnlockMutex(Inode::GetMutex());
    unlink((std::string(gFolder) + "/left open").c_str());
    rmdir(gFolder);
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

// The child: leaves a stream open and the numbering tables filled (as the streaming layer's
// first use would), watches every shutdown, and exits.
[[noreturn]] void OpenAStreamAndExit() {
    Memory::Free(Memory::Allocate(1, 0));
    std::snprintf(gFolder, sizeof(gFolder), "/tmp/file_module_test_XXXXXX");
    if (mkdtemp(gFolder) == nullptr)
        std::_Exit(3);
    const std::string path = std::string(gFolder) + "/left open";
    StreamRecord* closed = nullptr;
    if (!Open(path.c_str(), FILE_MODE_WRITE | FILE_MODE_CREATE_ALWAYS, &closed))
        std::_Exit(4);
    Close(closed);
    if (!Open(path.c_str(), FILE_MODE_OPEN_READ, &gLeakedStream))
        std::_Exit(5);
    std::snprintf(gExpectedLeak, sizeof(gExpectedLeak),
                  "Leaked N8Corvalen4File12StreamRecordE %08X {\"%s\"}",
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(gLeakedStream)), path.c_str());
    Lock::LockMutex(Inode::GetMutex());
    Inode::GetTables()->byName = new Inode::InodeMap{{"left open", 1}};
    Inode::GetTables()->byPath = new Inode::InodeMap{{path, 1}};
    Lock::UnlockMutex(Inode::GetMutex());

    Testing::ModuleExit::WrapEveryShutdown();
    if (!Testing::ModuleExit::CaptureStderrToFile())
        std::_Exit(6);
    gCheckAtExit = true;
    std::exit(0);
}

TEST(FileModuleTest, ExitShutsEveryModuleDownOnceInDependencyOrderAndReportsOpenStreams) {
    // A fresh process (this binary run again for this test alone), so the registry is as the
    // static handles left it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(OpenAStreamAndExit(), ::testing::ExitedWithCode(0), "exit check: ok");
}

}  // namespace
}  // namespace Corvalen::File
