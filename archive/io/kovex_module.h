// The archive library's module in the core module registry.
//
// "Corvalen::Kovex" is registered at start-up (the engine's static handle, stage
// kStartupKovex) with KovexShutdown as its shutdown and its dependencies, so the registry shuts
// it down before the memory, file and thread-local-storage modules and before the IO stack
// manager, whose stacks open files may still use. The handle drops its use at exit.
//
// Threads: the registry has no lock; registration runs during static initialisation.
#pragma once

namespace Corvalen::Kovex {

inline constexpr const char kKovexModule[] = "Corvalen::Kovex";

// Takes a use of "Corvalen::Kovex", sets its shutdown callback and declares its dependencies on
// "Corvalen::Memory", "Corvalen::File", "Corvalen::ThreadLocalStorage" and
// "System_Kovex::IOStackManager", then "Corvalen::ThreadLocalStorage" on "Corvalen::Memory".
// The module's name goes to *moduleName when it is not null.
void RegisterKovexModule(const char** moduleName);

}  // namespace Corvalen::Kovex
