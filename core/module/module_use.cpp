#include "core/module/module_use.h"

namespace Corvalen::Using {

ModuleUse::ModuleUse(const char* name) : name_(name) {
    Acquire(name_);
}

ModuleUse::ModuleUse(const char* name, ShutdownCallback shutdown,
                     std::initializer_list<const char*> dependencies)
    : name_(name) {
    Acquire(name_);
    SetShutdownCallback(name_, shutdown);
    for (const char* dependency : dependencies) {
        AddDependency(name_, dependency);
    }
}

ModuleUse::~ModuleUse() {
    Release(name_);
}

namespace {

// The last stage: holds a use of "Corvalen::File" and "Corvalen::Memory" for the whole run, so
// that neither can shut down before exit even when nothing else holds one; it is the first
// handle released at exit. It lives in this file because every module's own handle links it.
struct GlobalUseHandle : ModuleUse {
    GlobalUseHandle() : ModuleUse(kGlobalUseModule) {
        AddDependency(kGlobalUseModule, "Corvalen::File");
        AddDependency(kGlobalUseModule, "Corvalen::Memory");
    }
};

CORVALEN_MODULE_STARTUP(kStartupGlobalUse) GlobalUseHandle gGlobalUse;

}  // namespace

}  // namespace Corvalen::Using
