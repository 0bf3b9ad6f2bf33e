#include "bootstrapper/bootstrap.h"

#include <cstdlib>
#include <utility>

#include "analytics/analytics_manager.h"
#include "bootstrapper/errors/error_messages.h"
#include "bootstrapper/log/log.h"
#include "core/thread/thread.h"
#include "crash/setup_crash_reporting.h"
#include "gui/localized_strings.h"

namespace Bootstrapper {
namespace {

constexpr uint64_t kLowHalf = 0xFFFFFFFFull;

uint64_t PackStates(int32_t current, int32_t pending) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(pending)) << 32) |
           static_cast<uint32_t>(current);
}

int32_t CurrentOf(uint64_t word) {
    return static_cast<int32_t>(static_cast<uint32_t>(word));
}
int32_t PendingOf(uint64_t word) {
    return static_cast<int32_t>(static_cast<uint32_t>(word >> 32));
}

}  // namespace

Bootstrap::Bootstrap(GuiController* controller)
    : controller(controller),
      states(PackStates(STATE_INVALID_PROGRESS_STATE, STATE_INVALID_PROGRESS_STATE)) {
    analytics = std::make_shared<qva::analytics::AnalyticsManager>();

    // With no mode option, no process path and the IsLauncher setting off, the program runs in
    // setup mode.
    setupMode = 1;
    agentUpdateWanted = setupMode != 0;

    LoadErrorTables(GetCurrentLanguage());

    // The agent folder is the last place searched for the crash reporter; there is none here.
    SetupCrashReporting("", 0);

    // No locale is known (the locator chooses one), so the user picks the language first.
    SetPendingState(STATE_SELECT_LANGUAGE);
}

Bootstrap::~Bootstrap() {
    if (thread != nullptr) {
        Corvalen::Thread::Wait(thread);
        Corvalen::Thread::Release(thread);
        thread = nullptr;
    }
    OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_INFO)
        << "Bootstrapper work completed. Shutting down.";
    FreeErrorTables();
    ostv::log::FinishLogging();
    // The members go now: the strings, then the analytics manager.
}

bool Bootstrap::IsRunning() const {
    return thread != nullptr && Corvalen::Thread::IsAlive(thread);
}

bool Bootstrap::Start() {
    if (thread != nullptr)
        return false;  // a second thread would run the same state machine
    Corvalen::Thread::ThreadRecord* record = nullptr;
    if (!Corvalen::Thread::Create(&Bootstrap::ThreadMain, this, &record, "Bootstrapper", 0, 0)) {
        return false;
    }
    thread = record;
    return true;
}

bool Bootstrap::RequestExit() {
    SetPendingState(STATE_EXITING);
    return !running.load();
}

void Bootstrap::OnLanguageSelected() {
    LocalizeErrorTables(GetCurrentLanguage());
    SetPendingState(STATE_CHECK_ENVIRONMENT);
}

void Bootstrap::SetSelectedListItem(const std::string& value) {
    std::lock_guard<std::mutex> hold(selectedListItemLock);
    selectedListItem = value;
}

std::string Bootstrap::GetSelectedListItem() const {
    std::lock_guard<std::mutex> hold(selectedListItemLock);
    return selectedListItem;
}

void Bootstrap::TriggerRestart(RestartReason reason) {
    OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_DEBUG)
        << "Restart triggered with reason: " << RestartReasonNameText(reason);
    SetPendingState(STATE_TRIGGER_RESTART);
    restartReason = reason;
}

int32_t Bootstrap::GetCurrentState() const {
    return CurrentOf(states.load());
}

int32_t Bootstrap::GetPendingState() const {
    return PendingOf(states.load());
}

void Bootstrap::SetPendingState(int32_t state) {
    uint64_t word = states.load();
    while (!states.compare_exchange_weak(word, PackStates(CurrentOf(word), state))) {
    }
    // Taking the lock orders this store before a waiter's predicate check, so no wake is lost.
    { std::lock_guard<std::mutex> hold(idleLock); }
    idleWake.notify_all();
}

void Bootstrap::SetCurrentState(int32_t state) {
    uint64_t word = states.load();
    while (!states.compare_exchange_weak(word, (word & ~kLowHalf) | static_cast<uint32_t>(state))) {
    }
}

std::string Bootstrap::GetLogFolder() {
    if (logFolder.empty()) {
        const char* folder = std::getenv(kLogFolderVariable);
        if (folder != nullptr)
            logFolder = folder;
    }
    return logFolder;
}

void Bootstrap::SetStateHandlerForTesting(int32_t state, StateHandler handler) {
    testHandlers[state] = std::move(handler);
}

}  // namespace Bootstrapper
