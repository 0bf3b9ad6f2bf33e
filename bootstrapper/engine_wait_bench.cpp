// The engine thread's cost while it waits for the user: the engine is started against a window
// that never answers, so it sits on the language screen, and its thread's wake-ups (voluntary
// context switches) and CPU time are read from /proc over a fixed span. Then the time from the
// quit request to the end of the engine's run.
//
// Output: one line per figure. Run by `make bench` (scripts/bench.sh).
#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "bootstrapper/engine_window_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kSpan(2);

// The kernel's id of the thread named `name` in this process; empty when there is none.
std::string FindThread(const std::string& name) {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return std::string();
    std::string found;
    while (dirent* entry = ::readdir(tasks)) {
        const std::string id = entry->d_name;
        if (id == "." || id == "..")
            continue;
        std::ifstream comm("/proc/self/task/" + id + "/comm");
        std::string threadName;
        std::getline(comm, threadName);
        if (threadName == name) {
            found = id;
            break;
        }
    }
    ::closedir(tasks);
    return found;
}

struct ThreadCost {
    uint64_t wakeUps = 0;  // voluntary context switches: each is one sleep ended by a wake
    uint64_t cpuNs = 0;    // time on a processor
};

bool ReadCost(const std::string& thread, ThreadCost& cost) {
    const std::string folder = "/proc/self/task/" + thread;
    std::ifstream status(folder + "/status");
    std::string line;
    bool haveSwitches = false;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            std::istringstream(line.substr(line.find(':') + 1)) >> cost.wakeUps;
            haveSwitches = true;
        }
    }
    std::ifstream schedstat(folder + "/schedstat");
    return haveSwitches && static_cast<bool>(schedstat >> cost.cpuNs);
}

template <typename Done>
bool WaitFor(Done done, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

int main() {
    using Bootstrapper::testing::TestWindow;
    auto window = std::make_unique<TestWindow>();
    if (!window->GetBootstrap().Start()) {
        std::fprintf(stderr, "engine_wait_bench: the engine did not start\n");
        return 1;
    }
    if (!WaitFor(
            [&] { return window->GetRequestedUiState() == Bootstrapper::UISTATE_RUNNING_LANGUAGE; },
            std::chrono::seconds(10))) {
        std::fprintf(stderr, "engine_wait_bench: the engine never asked for the language\n");
        return 1;
    }
    const std::string thread = FindThread("Bootstrapper");
    ThreadCost before;
    ThreadCost after;
    if (thread.empty() || !ReadCost(thread, before)) {
        std::fprintf(stderr, "engine_wait_bench: cannot read the engine thread's figures\n");
        return 1;
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(kSpan);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ReadCost(thread, after)) {
        std::fprintf(stderr, "engine_wait_bench: cannot read the engine thread's figures\n");
        return 1;
    }
    std::printf("waiting on the language screen: %.1f wake-ups/s, CPU %.3f ms/s\n",
                static_cast<double>(after.wakeUps - before.wakeUps) / seconds,
                static_cast<double>(after.cpuNs - before.cpuNs) / 1e6 / seconds);

    const auto quit = Clock::now();
    window->RequestQuit();
    if (!WaitFor([&] { return window->IsEngineFinished(); }, std::chrono::seconds(10))) {
        std::fprintf(stderr, "engine_wait_bench: the engine did not end on the quit request\n");
        return 1;
    }
    std::printf("quit request to the end of the run: %.3f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - quit).count());
    window.reset();
    return 0;
}
