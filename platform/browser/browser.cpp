/*
 * Offers an address to three takers in a fixed order and stops at the first that is set up: the
 * test opener, the log file, then the opener program. The choice is made afresh on each call, so a
 * changed seam counts from the next call on. Both replaceable values sit in function-local statics
 * guarded by one mutex; the program path is copied out under it, so logging and starting run
 * unlocked.
 */
#include "platform/browser/browser.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/launch/launch.h"

namespace Corvalen::URL {
namespace {

constexpr const char* kOpener = "/usr/bin/xdg-open";

// Built on first use, which C++ makes thread-safe, so it is ready even for a call during static
// initialisation.
std::mutex& SeamLock() {
    static std::mutex lock;
    return lock;
}

std::function<bool(const std::string&)>& TestOpener() {
    static std::function<bool(const std::string&)> opener;
    return opener;
}

std::string& OpenerProgram() {
    static std::string program;
    return program;
}

// Lets a refusal be reported and returned in one statement; a null `failure` drops the text.
bool Fail(std::string* failure, std::string why) {
    if (failure != nullptr)
        *failure = std::move(why);
    return false;
}

}  // namespace

bool OpenInBrowser(const std::string& url, std::string* failure) {
    if (url.empty())
        return Fail(failure, "the address is empty");
    std::string program = kOpener;
    {
        // The opener runs with this lock held and the mutex is not recursive, so an opener must
        // not call OpenInBrowser or either setter.
        std::lock_guard<std::mutex> hold(SeamLock());
        if (TestOpener()) {
            if (TestOpener()(url))
                return true;
            return Fail(failure, "the test opener refused the address");
        }
        if (!OpenerProgram().empty())
            program = OpenerProgram();
    }
    const char* log = std::getenv(kBrowserLogVariable);
    // An empty value counts as unset.
    if (log != nullptr && *log != '\0') {
        std::ofstream out(log, std::ios::app);
        out << url << '\n';
        if (!out)
            return Fail(failure, std::string("the address log ") + log + " cannot be written");
        return true;
    }
    Platform::Launch::SpawnRequest request;
    request.executable = program;
    request.arguments = {url};
    pid_t pid = 0;
    int error = 0;
    if (!Platform::Launch::Spawn(request, &pid, nullptr, &error)) {
        return Fail(failure, "the opener " + program +
                                 " cannot be started: " + std::generic_category().message(error));
    }
    Platform::Launch::ReleaseProcess(pid, true, -1);
    return true;
}

void SetBrowserOpenerForTesting(std::function<bool(const std::string&)> opener) {
    std::lock_guard<std::mutex> hold(SeamLock());
    TestOpener() = std::move(opener);
}

void SetOpenerProgramForTesting(std::string path) {
    std::lock_guard<std::mutex> hold(SeamLock());
    OpenerProgram() = std::move(path);
}

}  // namespace Corvalen::URL
