// Handles on modules of the registry, and the fixed order in which the core library's static
// handles are built before main.
//
// A ModuleUse holds one use of a module for its lifetime: its constructor acquires the module
// (and, for a module's own handle, sets the shutdown callback and declares the dependencies);
// its destructor releases it, which shuts down whatever no longer has a user.
//
// Start-up order. C++ leaves the order of dynamic initialisation across translation units
// unspecified, so each module's own static handle is placed with CORVALEN_MODULE_STARTUP(stage)
// and the linker runs them in stage order, before every static object without a stage; their
// destructors are registered at exit as they are constructed, so at exit they release in the
// reverse order ("Corvalen::Using::GlobalUse" first). A handle lives in its owner's own source
// file, next to the code it shuts down, so it is linked exactly when that code is:
//
//     namespace {
//     struct LogModuleHandle : Corvalen::Using::ModuleUse {
//         LogModuleHandle()
//             : ModuleUse("Corvalen::Log", &Corvalen::Log::Shutdown, {"Corvalen::Time"}) {}
//     };
//     CORVALEN_MODULE_STARTUP(Corvalen::Using::kStartupLog) LogModuleHandle gLogModule;
//     }  // namespace
//
// Two handles of the same stage in one file are built in declaration order; in different files
// their order is unspecified. Other static objects that must be built between two stages take a
// priority between them (the stages leave gaps of 100). A stage never runs before the registry
// is usable: the registry is constant-initialised.
//
// Threads: handles are built and destroyed on the main thread (static initialisation and exit);
// see module_registry.h for run-time use.
#pragma once

#include <initializer_list>

#include "core/module/module_registry.h"

// Places a namespace-scope static object at a start-up stage (GCC and clang on ELF).
#define CORVALEN_MODULE_STARTUP(stage) [[gnu::init_priority(stage)]]

namespace Corvalen::Using {

// The core library's start-up stages, in order. Priorities up to 100 belong to the toolchain.
inline constexpr int kStartupKovex = 1100;               // archive engine: RegisterKovexModule
inline constexpr int kStartupStreamingFileUses = 1200;   // streaming: two uses of Corvalen::File
inline constexpr int kStartupInode = 1300;               // Corvalen::File::RegisterInodeModule
inline constexpr int kStartupFile = 1400;                // "Corvalen::File"
inline constexpr int kStartupLog = 1500;                 // "Corvalen::Log"
inline constexpr int kStartupMemory = 1600;              // "Corvalen::Memory"
inline constexpr int kStartupThread = 1700;              // "Corvalen::Thread", then Initialize
inline constexpr int kStartupThreadLocalStorage = 1800;  // "Corvalen::ThreadLocalStorage"
inline constexpr int kStartupGlobalUse = 1900;           // "Corvalen::Using::GlobalUse"

// Name of the registry's own last-released handle.
inline constexpr const char kGlobalUseModule[] = "Corvalen::Using::GlobalUse";

class ModuleUse {
public:
    // Takes a use of the module. `name` is not copied and must outlive the handle (a literal).
    explicit ModuleUse(const char* name);
    // A module's own handle: takes a use, sets the shutdown callback, then declares each
    // dependency of `name` in the order given.
    ModuleUse(const char* name, ShutdownCallback shutdown,
              std::initializer_list<const char*> dependencies = {});
    // Releases the use (and runs the shutdowns that follow from it).
    ~ModuleUse();

    ModuleUse(const ModuleUse&) = delete;
    ModuleUse& operator=(const ModuleUse&) = delete;

    const char* GetName() const { return name_; }

private:
    const char* name_;  // not owned
};

}  // namespace Corvalen::Using
