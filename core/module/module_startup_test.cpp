// The core's static handles, as a whole: stand-ins for the handles other folders own (here and
// in module_startup_stand_ins_test.cpp) plus the registry's own "Corvalen::Using::GlobalUse".
// The registry is looked at twice: right after the last stage (a snapshot taken by a static
// object) and at process exit (in a child process, checked by the first static object, which
// is destroyed last).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/module/module_registry.h"
#include "core/module/module_startup_test_support.h"
#include "core/module/module_use.h"

namespace Corvalen::Using::StartupTest {
namespace {

constexpr int kLogCapacity = 32;
constexpr int kNameCapacity = 64;

// Plain arrays and a count with no constructor or destructor, so a log can be written by the first
// static constructor and still be read in the last static destructor.
struct NameLog {
    char names[kLogCapacity][kNameCapacity];
    int count;

    // Copies the text, cut to 63 characters, so the caller's string need not outlive the call.
    // Entries past the 32nd are dropped.
    void Add(const char* name) {
        if (count < kLogCapacity) {
            std::snprintf(names[count++], kNameCapacity, "%s", name);
        }
    }
    std::vector<std::string> ToVector() const { return {names, names + count}; }
};

// constinit rules out dynamic initialisation, which could otherwise run after early handles had
// written their entries and wipe them.
constinit NameLog gConstructed{};
constinit NameLog gShutdowns{};
constinit NameLog gStartupReports{};

// A copy of one registry record. Dependencies are kept as registry indexes, which also index
// gSnapshot because both use the same order.
struct RecordSnapshot {
    char name[kNameCapacity];
    int16_t useCount;
    bool defaultCallback;
    int dependencyCount;
    int16_t dependencies[8];
};
constinit RecordSnapshot gSnapshot[kMaxModules]{};
constinit int gSnapshotCount = 0;
// Stays false in the ordinary test run, so ExitChecker prints nothing there; only the child of the
// exit test sets it.
constinit bool gCheckAtExit = false;

void CaptureStartupReport(const char* message) {
    gStartupReports.Add(message);
}

void FileShutdown() {
    NoteShutdown("Corvalen::File");
}
void MemoryShutdown() {
    NoteShutdown("Corvalen::Memory");
}
void TlsShutdown() {
    NoteShutdown("Corvalen::ThreadLocalStorage");
}

const char* const kModuleNames[] = {
    "Corvalen::Kovex",
    "Corvalen::Memory",
    "Corvalen::File",
    "Corvalen::ThreadLocalStorage",
    "System_Kovex::IOStackManager",
    "Corvalen::Inode",
    "Corvalen::Log",
    "Corvalen::Time",
    "Corvalen::Thread",
    "Corvalen::Using::GlobalUse",
};

// {module, dependency} of the whole system.
const char* const kEdges[][2] = {
    {"Corvalen::Kovex", "Corvalen::Memory"},
    {"Corvalen::Kovex", "Corvalen::File"},
    {"Corvalen::Kovex", "Corvalen::ThreadLocalStorage"},
    {"Corvalen::Kovex", "System_Kovex::IOStackManager"},
    {"Corvalen::ThreadLocalStorage", "Corvalen::Memory"},
    {"Corvalen::File", "Corvalen::Inode"},
    {"Corvalen::Inode", "Corvalen::Memory"},
    {"Corvalen::File", "Corvalen::Memory"},
    {"Corvalen::File", "Corvalen::ThreadLocalStorage"},
    {"Corvalen::Log", "Corvalen::Time"},
    {"Corvalen::Thread", "Corvalen::Memory"},
    {"Corvalen::ThreadLocalStorage", "Corvalen::Thread"},
    {"Corvalen::Using::GlobalUse", "Corvalen::File"},
    {"Corvalen::Using::GlobalUse", "Corvalen::Memory"},
};

// Returns the position of the first run, or -1 for a module whose callback does not write to
// gShutdowns, such as "Corvalen::Time".
int ShutdownPosition(const char* name) {
    for (int i = 0; i < gShutdowns.count; ++i) {
        if (std::strcmp(gShutdowns.names[i], name) == 0) {
            return i;
        }
    }
    return -1;
}

// Built before every stage and so destroyed after every handle has been released. In the
// exit child it checks what the releases did and reports on stderr.
struct ExitChecker {
    // The reporter has to be in place before the first handle adds an edge, or a cycle found
    // during startup would not reach gStartupReports.
    ExitChecker() { SetCycleReporter(&CaptureStartupReport); }
    ~ExitChecker() {
        if (!gCheckAtExit) {
            return;
        }
        std::string order;
        for (int i = 0; i < gShutdowns.count; ++i) {
            order += std::string(i > 0 ? " " : "") + gShutdowns.names[i];
        }
        std::fprintf(stderr, "exit shutdown order: %s\n", order.c_str());
        std::string failure;
        for (const char* name :
             {"Corvalen::Kovex", "Corvalen::File", "Corvalen::Inode", "Corvalen::Log",
              "Corvalen::Memory", "Corvalen::Thread", "Corvalen::ThreadLocalStorage"}) {
            // Counts runs instead of searching once, so a callback that ran twice fails just like
            // one that never ran. Only the seven modules with a recording callback are listed.
            int runs = 0;
            for (int i = 0; i < gShutdowns.count; ++i) {
                runs += std::strcmp(gShutdowns.names[i], name) == 0 ? 1 : 0;
            }
            if (runs != 1) {
                failure += std::string(name) + " ran " + std::to_string(runs) + " times; ";
            }
        }
        for (const auto& edge : kEdges) {
            const int user = ShutdownPosition(edge[0]);
            const int used = ShutdownPosition(edge[1]);
            // A user must go down before what it uses. With File at 4 and Memory at 2, the edge
            // File to Memory fails. Edges with an unlogged end, such as Log to Time, are skipped.
            if (user >= 0 && used >= 0 && user > used) {
                failure += std::string(edge[1]) + " before its user " + edge[0] + "; ";
            }
        }
        // Stricter than the edge loop: Log has no edge to Memory, so only this line notices Log
        // going down after it. An empty log passes here (-1 equals -1) but has already failed the
        // run counts.
        if (ShutdownPosition("Corvalen::Memory") != gShutdowns.count - 1) {
            failure += "Corvalen::Memory not last; ";
        }
        for (const char* name : kModuleNames) {
            const ModuleRecord* record = FindModuleRecord(name);
            // A record is expected to outlive its module, with a null callback and no uses left;
            // one that cannot be found fails too.
            if (record == nullptr || record->shutdown != nullptr || record->useCount != 0) {
                failure += std::string(name) + " still up; ";
            }
        }
        // The exit test matches this text on the child's stderr. The exit code is already settled
        // when destructors run, so the text is the only way to report a failure.
        std::fprintf(stderr, "exit check: %s\n", failure.empty() ? "ok" : failure.c_str());
    }
};
CORVALEN_MODULE_STARTUP(1050) ExitChecker gExitChecker;

// The two uses of "Corvalen::File" that streaming storage holds.
struct StreamingFileUse : ModuleUse {
    // Passes no callback, only a use. These objects are built before FileHandle, which supplies
    // FileShutdown later.
    StreamingFileUse() : ModuleUse("Corvalen::File") {
        NoteConstructed("Corvalen::File (streaming)");
    }
};
CORVALEN_MODULE_STARTUP(kStartupStreamingFileUses) StreamingFileUse gStreamingFileA;
CORVALEN_MODULE_STARTUP(kStartupStreamingFileUses) StreamingFileUse gStreamingFileB;

// Names no dependencies itself: its edges to Memory and Thread are added by the Kovex and Thread
// handles at their own stages.
struct TlsHandle : ModuleUse {
    TlsHandle() : ModuleUse("Corvalen::ThreadLocalStorage", &TlsShutdown) {
        NoteConstructed("Corvalen::ThreadLocalStorage");
    }
};
CORVALEN_MODULE_STARTUP(kStartupThreadLocalStorage) TlsHandle gTls;

struct MemoryHandle : ModuleUse {
    // The real handle uses DefaultShutdown; this one records when the module goes.
    MemoryHandle() : ModuleUse("Corvalen::Memory", &MemoryShutdown) {
        NoteConstructed("Corvalen::Memory");
    }
};
CORVALEN_MODULE_STARTUP(kStartupMemory) MemoryHandle gMemory;

// InodeHandle has already added the edge File to Inode at an earlier stage, which is why Inode
// comes first in File's expected dependencies.
struct FileHandle : ModuleUse {
    FileHandle()
        : ModuleUse("Corvalen::File", &FileShutdown,
                    {"Corvalen::Memory", "Corvalen::ThreadLocalStorage"}) {
        NoteConstructed("Corvalen::File");
    }
};
CORVALEN_MODULE_STARTUP(kStartupFile) FileHandle gFile;

// Right after the last stage: what the registry holds before main.
struct Snapshot {
    // Copies the records instead of keeping pointers, since other tests may change the registry
    // before the snapshot is compared.
    Snapshot() {
        gSnapshotCount = GetModuleCount();
        for (int16_t i = 0; i < gSnapshotCount; ++i) {
            const ModuleRecord* record = GetModuleRecordAt(i);
            RecordSnapshot& out = gSnapshot[i];
            std::snprintf(out.name, sizeof(out.name), "%s", record->name);
            out.useCount = record->useCount;
            out.defaultCallback = record->shutdown == &DefaultShutdown;
            // Stops at eight edges, the size of the array; the longest expected list, Kovex's, has
            // four.
            for (const DependencyEdge* e = record->dependencies; e && out.dependencyCount < 8;
                 e = e->next) {
                out.dependencies[out.dependencyCount++] = e->index;
            }
        }
    }
};
// The offset puts this after the GlobalUse stage, so that module's record and its two edges are
// included.
CORVALEN_MODULE_STARTUP(kStartupGlobalUse + 50) Snapshot gTakeSnapshot;

TEST(ModuleStartupTest, StagesRunInOrderWhateverTheFile) {
    EXPECT_EQ(
        gConstructed.ToVector(),
        (std::vector<std::string>{"Corvalen::Kovex", "Corvalen::File (streaming)",
                                  "Corvalen::File (streaming)", "Corvalen::Inode", "Corvalen::File",
                                  "Corvalen::Log", "Corvalen::Memory", "Corvalen::Thread",
                                  "Corvalen::Thread::Initialize", "Corvalen::ThreadLocalStorage"}));
}

TEST(ModuleStartupTest, RegistryBeforeMain) {
    struct Expected {
        const char* name;
        int16_t useCount;
        bool defaultCallback;
        std::vector<std::string> dependencies;
    };
    // Rows follow the order in which names first reach the registry: Kovex, then its four
    // dependencies, then Inode and so on. A use count adds a module's handles to its users: Memory
    // has one handle and six users, giving 7; File has three handles plus Kovex and GlobalUse,
    // giving 5.
    const std::vector<Expected> expected = {
        {"Corvalen::Kovex",
         1,
         false,
         {"Corvalen::Memory", "Corvalen::File", "Corvalen::ThreadLocalStorage",
          "System_Kovex::IOStackManager"}},
        {"Corvalen::Memory", 7, false, {}},
        {"Corvalen::File",
         5,
         false,
         {"Corvalen::Inode", "Corvalen::Memory", "Corvalen::ThreadLocalStorage"}},
        {"Corvalen::ThreadLocalStorage", 3, false, {"Corvalen::Memory", "Corvalen::Thread"}},
        {"System_Kovex::IOStackManager", 1, true, {}},
        {"Corvalen::Inode", 2, false, {"Corvalen::Memory"}},
        {"Corvalen::Log", 1, false, {"Corvalen::Time"}},
        {"Corvalen::Time", 1, true, {}},
        {"Corvalen::Thread", 2, false, {"Corvalen::Memory"}},
        {"Corvalen::Using::GlobalUse", 1, true, {"Corvalen::File", "Corvalen::Memory"}},
    };
    // Must stop the test on a mismatch, because the loop below indexes expected by the snapshot's
    // count.
    ASSERT_EQ(gSnapshotCount, static_cast<int>(expected.size()));
    int edges = 0;
    for (int i = 0; i < gSnapshotCount; ++i) {
        const RecordSnapshot& got = gSnapshot[i];
        SCOPED_TRACE(got.name);
        EXPECT_STREQ(got.name, expected[i].name);
        EXPECT_EQ(got.useCount, expected[i].useCount);
        EXPECT_EQ(got.defaultCallback, expected[i].defaultCallback);
        std::vector<std::string> dependencies;
        for (int d = 0; d < got.dependencyCount; ++d) {
            // Turns a stored index back into a name through the snapshot itself. The order of the
            // edges is compared as well as the set.
            dependencies.emplace_back(gSnapshot[got.dependencies[d]].name);
        }
        EXPECT_EQ(dependencies, expected[i].dependencies);
        edges += got.dependencyCount;
    }
    // The sum over the rows, 4+3+2+1+1+1+2, equals the number of entries in kEdges.
    EXPECT_EQ(edges, 14);
    EXPECT_EQ(gStartupReports.ToVector(), std::vector<std::string>{}) << "no cycle";
}

TEST(ModuleStartupTest, ExitShutsEveryModuleDownInDependencyOrder) {
    // A fresh process (the test binary run again for this test alone), so the registry is as
    // the static handles left it, whatever other tests did to this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The flag is set only in the child. std::exit is needed because it runs the static
    // destructors, and with them the handle releases and ExitChecker.
    EXPECT_EXIT(
        {
            gCheckAtExit = true;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "exit check: ok");
}

}  // namespace

// Outside the unnamed namespace so that handles in the other test file write to the same log.
void NoteConstructed(const char* what) {
    gConstructed.Add(what);
}

void NoteShutdown(const char* what) {
    gShutdowns.Add(what);
}

}  // namespace Corvalen::Using::StartupTest
