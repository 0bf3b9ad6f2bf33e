/*
 * Puts the archive library into the core's module registry and then routes the core's file
 * utilities to it.
 */
#include "archive/io/kovex_module.h"

#include "archive/api/library_state.h"
#include "archive/io/archive_io.h"
#include "archive/io/io_stack.h"
#include "core/module/module_registry.h"

namespace Corvalen::Kovex {

void RegisterKovexModule(const char** moduleName) {
    Using::Acquire(kKovexModule);
    Using::SetShutdownCallback(kKovexModule, &KovexShutdown);
    Using::AddDependency(kKovexModule, "Corvalen::Memory");
    Using::AddDependency(kKovexModule, "Corvalen::File");
    Using::AddDependency(kKovexModule, "Corvalen::ThreadLocalStorage");
    Using::AddDependency(kKovexModule, System_Kovex::kIOStackManagerModule);
    // This edge joins two other modules: thread-local storage then shuts down before memory, which
    // this module's own dependencies on both would not settle.
    Using::AddDependency("Corvalen::ThreadLocalStorage", "Corvalen::Memory");
    // The core's file utilities reach archive files through this engine from now on.
    System_Kovex::InstallArchiveIO();
    if (moduleName != nullptr)
        *moduleName = kKovexModule;
}

}  // namespace Corvalen::Kovex
