// Stand-ins of the module handles that other folders of the core own (the archive engine, the
// inode numbering, the core log, threads), at their real stages and with their real names and
// dependencies. The rest are in module_startup_test.cpp.
#include "core/module/module_startup_test_support.h"
#include "core/module/module_use.h"

namespace Corvalen::Using::StartupTest {
namespace {

void KovexShutdown() {
    NoteShutdown("Corvalen::Kovex");
}
void InodeShutdown() {
    NoteShutdown("Corvalen::Inode");
}
void LogShutdown() {
    NoteShutdown("Corvalen::Log");
}
void ThreadShutdown() {
    NoteShutdown("Corvalen::Thread");
}

// Defined out of stage order on purpose.
struct ThreadHandle : ModuleUse {
    ThreadHandle() : ModuleUse("Corvalen::Thread", &ThreadShutdown, {"Corvalen::Memory"}) {
        AddDependency("Corvalen::ThreadLocalStorage", "Corvalen::Thread");
        NoteConstructed("Corvalen::Thread");
        NoteConstructed("Corvalen::Thread::Initialize");
    }
};
CORVALEN_MODULE_STARTUP(kStartupThread) ThreadHandle gThread;

struct LogHandle : ModuleUse {
    LogHandle() : ModuleUse("Corvalen::Log", &LogShutdown, {"Corvalen::Time"}) {
        NoteConstructed("Corvalen::Log");
    }
};
CORVALEN_MODULE_STARTUP(kStartupLog) LogHandle gLog;

struct InodeHandle : ModuleUse {
    InodeHandle() : ModuleUse("Corvalen::Inode", &InodeShutdown) {
        AddDependency("Corvalen::File", "Corvalen::Inode");
        AddDependency("Corvalen::Inode", "Corvalen::Memory");
        NoteConstructed("Corvalen::Inode");
    }
};
CORVALEN_MODULE_STARTUP(kStartupInode) InodeHandle gInode;

struct KovexHandle : ModuleUse {
    KovexHandle()
        : ModuleUse("Corvalen::Kovex", &KovexShutdown,
                    {"Corvalen::Memory", "Corvalen::File", "Corvalen::ThreadLocalStorage",
                     "System_Kovex::IOStackManager"}) {
        AddDependency("Corvalen::ThreadLocalStorage", "Corvalen::Memory");
        NoteConstructed("Corvalen::Kovex");
    }
};
CORVALEN_MODULE_STARTUP(kStartupKovex) KovexHandle gKovex;

}  // namespace
}  // namespace Corvalen::Using::StartupTest
