// The engine thread's cost while it waits for the user, on each screen where it waits: the
// language screen (the main loop's state wait), the update form and the screen with Play (the
// launch's wait for launch or repair). The engine runs against a window that never answers; the
// states before the waited-for one pass on at once (the test seam), and the engine thread's
// wake-ups (voluntary context switches) and CPU time are read from /proc over a fixed span. The
// window's own tick is 0.33 s, about 3 wake-ups a second: a wait that sleeps until it is woken
// stays below that. Then the time from the quit request to the end of the engine's run.
//
// The run's folders, preferences and log go to a temporary folder, removed at the end.
//
// Output: one line per figure. Run by `make bench` (scripts/bench.sh).
#include <dirent.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "bootstrapper/engine_window_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bootstrapper::Bootstrap;

constexpr std::chrono::seconds kSpan(2);
// Time for the engine to go from entering its state to sleeping in that state's wait.
constexpr std::chrono::milliseconds kSettle(500);
// How long one step of a run may take before the bench gives up.
constexpr std::chrono::milliseconds kStepLimit(10000);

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

// Set once, the first time the client check has passed on (it may run again on the way out).
struct PassedSignal {
    std::promise<void> promise;
    std::atomic<bool> set{false};
    void Set() {
        if (!set.exchange(true))
            promise.set_value();
    }
};

// One waiting screen: the state the engine waits in, and whether the client check asked for
// the update form on the way there.
struct Screen {
    const char* name;
    int32_t state;
    bool updateForm;
};

// The states before the client check pass on at once; the client check goes to `screen`;
// `passed` is set once the client check has named the screen's state as the next one.
void PassOnTo(Bootstrap& engine, const Screen& screen, std::shared_ptr<PassedSignal> passed) {
    using namespace Bootstrapper;
    const std::pair<int32_t, int32_t> steps[] = {
        {STATE_CHECK_ENVIRONMENT, STATE_RUN_AS_TEMPORARY},
        {STATE_EXTRACT_AGENT, STATE_START_AGENT},
        {STATE_START_AGENT, STATE_CHECK_AGENT},
        {STATE_CHECK_AGENT, STATE_UPDATE_AGENT},
        {STATE_UPDATE_AGENT, STATE_CHECK_CLIENT},
    };
    for (const auto& [state, next] : steps) {
        const int32_t then = next;
        engine.SetStateHandlerForTesting(state, [then](Bootstrap& e) { e.SetPendingState(then); });
    }
    const int32_t target = screen.state;
    const bool form = screen.updateForm;
    engine.SetStateHandlerForTesting(STATE_CHECK_CLIENT, [target, form, passed](Bootstrap& e) {
        e.SetUpdateFormWantedForTesting(form);
        e.SetPendingState(target);
        passed->Set();
    });
}

// Runs the engine to `screen`, measures its thread there and quits. False with a message on
// standard error when a step fails.
bool MeasureScreen(const Screen& screen, const std::string& folder, bool reportQuit) {
    using Bootstrapper::testing::TestWindow;
    // The locale an earlier run saved would skip the language screen.
    std::filesystem::remove_all(folder + "/prefs");
    auto window = std::make_unique<TestWindow>();
    Bootstrap& engine = window->GetBootstrap();
    const bool languageScreen = screen.state == Bootstrapper::STATE_SELECT_LANGUAGE;
    const auto passed = std::make_shared<PassedSignal>();
    if (!languageScreen)
        PassOnTo(engine, screen, passed);
    if (!engine.Start()) {
        std::fprintf(stderr, "engine_wait_bench: the engine did not start\n");
        return false;
    }
    if (!window->WaitForChange(
            [&] { return window->GetRequestedUiState() == Bootstrapper::UISTATE_RUNNING_LANGUAGE; },
            kStepLimit)) {
        std::fprintf(stderr, "engine_wait_bench: the engine never asked for the language\n");
        return false;
    }
    if (!languageScreen) {
        engine.OnLanguageSelected();
        if (passed->promise.get_future().wait_for(kStepLimit) != std::future_status::ready) {
            std::fprintf(stderr, "engine_wait_bench: the engine never reached %s\n", screen.name);
            return false;
        }
    }
    // The engine enters the named state on its next pass and settles into its wait there.
    std::this_thread::sleep_for(kSettle);
    if (engine.GetCurrentState() != screen.state) {
        std::fprintf(stderr, "engine_wait_bench: the engine never reached %s\n", screen.name);
        return false;
    }

    const std::string thread = FindThread("Bootstrapper");
    ThreadCost before;
    ThreadCost after;
    if (thread.empty() || !ReadCost(thread, before)) {
        std::fprintf(stderr, "engine_wait_bench: cannot read the engine thread's figures\n");
        return false;
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(kSpan);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ReadCost(thread, after)) {
        std::fprintf(stderr, "engine_wait_bench: cannot read the engine thread's figures\n");
        return false;
    }
    std::printf("waiting on %s: %.1f wake-ups/s (the window's tick: 3.0), CPU %.3f ms/s\n",
                screen.name, static_cast<double>(after.wakeUps - before.wakeUps) / seconds,
                static_cast<double>(after.cpuNs - before.cpuNs) / 1e6 / seconds);

    const auto quit = Clock::now();
    window->RequestQuit();
    if (!window->WaitForChange([&] { return window->IsEngineFinished(); }, kStepLimit)) {
        std::fprintf(stderr, "engine_wait_bench: the engine did not end on the quit request\n");
        return false;
    }
    if (reportQuit) {
        std::printf("quit request to the end of the run (%s): %.3f ms\n", screen.name,
                    std::chrono::duration<double, std::milli>(Clock::now() - quit).count());
    }
    return true;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/engine-wait-bench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) {
        std::fprintf(stderr, "engine_wait_bench: no temporary folder\n");
        return 1;
    }
    const std::string folder = made;
    ::setenv("OSTV_SHARED_DATA_DIR", (folder + "/shared").c_str(), 1);
    ::setenv("OSTV_PREFERENCES_DIR", (folder + "/prefs").c_str(), 1);
    ::setenv("OSTV_LOG_FOLDER", (folder + "/logs").c_str(), 1);

    // A product of the bench's own: an engine without usable settings ends at its start.
    const Bootstrapper::testing::ScopedProductSettings settings;
    const Screen screens[] = {
        {"the language screen", Bootstrapper::STATE_SELECT_LANGUAGE, false},
        {"the update form", Bootstrapper::STATE_UPDATE_CLIENT, true},
        {"the screen with Play", Bootstrapper::STATE_LAUNCH_CLIENT, false},
    };
    bool ok = true;
    for (const Screen& screen : screens)
        ok = ok && MeasureScreen(screen, folder, screen.state != Bootstrapper::STATE_UPDATE_CLIENT);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return ok ? 0 : 1;
}
