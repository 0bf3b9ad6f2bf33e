#include "platform/browser/browser.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <utility>

#include "platform/launch/launch.h"

namespace Corvalen::URL {
namespace {

constexpr const char* kOpener = "/usr/bin/xdg-open";

std::mutex& OpenerLock() {
    static std::mutex lock;
    return lock;
}

std::function<void(const std::string&)>& TestOpener() {
    static std::function<void(const std::string&)> opener;
    return opener;
}

}  // namespace

bool OpenInBrowser(const std::string& url) {
    if (url.empty())
        return false;
    {
        std::lock_guard<std::mutex> hold(OpenerLock());
        if (TestOpener()) {
            TestOpener()(url);
            return true;
        }
    }
    const char* log = std::getenv(kBrowserLogVariable);
    if (log != nullptr && *log != '\0') {
        std::ofstream out(log, std::ios::app);
        out << url << '\n';
        return static_cast<bool>(out);
    }
    Platform::Launch::SpawnRequest request;
    request.executable = kOpener;
    request.arguments = {url};
    pid_t pid = 0;
    if (!Platform::Launch::Spawn(request, &pid, nullptr, nullptr))
        return false;
    Platform::Launch::ReleaseProcess(pid, true, -1);
    return true;
}

void SetBrowserOpenerForTesting(std::function<void(const std::string&)> opener) {
    std::lock_guard<std::mutex> hold(OpenerLock());
    TestOpener() = std::move(opener);
}

}  // namespace Corvalen::URL
