#include "platform/machine_name/machine_name.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace Platform::MachineName {
namespace {

std::atomic<bool> g_override{false};
std::mutex g_overrideLock;  // guards g_overrideName
std::string g_overrideName;
bool g_overrideHasName = false;

}  // namespace

bool GetMachineName(std::string* out) {
    if (out == nullptr)
        return false;
    if (g_override.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> hold(g_overrideLock);
        if (!g_overrideHasName || g_overrideName.empty())
            return false;
        *out = g_overrideName;
        return true;
    }
    // Linux host names hold at most 64 bytes; a longer buffer keeps a cut name terminated
    // (gethostname does not promise a terminator when it cuts).
    char name[257];
    std::memset(name, 0, sizeof name);
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return false;
    out->assign(name);
    return true;
}

void SetMachineNameForTesting(bool override, const char* name) {
    {
        std::lock_guard<std::mutex> hold(g_overrideLock);
        g_overrideHasName = name != nullptr;
        g_overrideName = name != nullptr ? name : "";
    }
    g_override.store(override, std::memory_order_release);
}

}  // namespace Platform::MachineName
