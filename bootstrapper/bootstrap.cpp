#include "bootstrapper/bootstrap.h"

#include <utility>

#include "analytics/analytics_manager.h"
#include "bootstrapper/agent/agent_manager.h"
#include "bootstrapper/analytics_link.h"
#include "bootstrapper/cmdline/installer_command_line.h"
#include "bootstrapper/errors/error_messages.h"
#include "bootstrapper/log/log.h"
#include "bootstrapper/settings/settings.h"
#include "bootstrapper/settings/settings_reader.h"
#include "bootstrapper/update/update_handler.h"
#include "bootstrapper/window/localized_strings.h"
#include "core/string/ascii.h"
#include "core/thread/thread.h"
#include "crash/setup_crash_reporting.h"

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

// 1 for setup mode, 0 for launcher mode: the mode option decides first; then, for a run that
// another program started, whether that program's name (without its extension) says "setup";
// then the IsLauncher setting.
int32_t DecideSetupMode(const InstallerOptions& options, const Locator& locator) {
    if (!options.mode.empty())
        return Corvalen::String::Ascii::EqualNoCase(options.mode, "LAUNCHER") ? 0 : 1;
    if (locator.hasProcessPath) {
        std::string name = !locator.processName.empty() ? locator.processName : locator.bundleName;
        const size_t dot = name.rfind('.');
        if (dot != std::string::npos)
            name.resize(dot);
        return Corvalen::String::Ascii::FindNoCase(name, "SETUP") != std::string::npos ? 1 : 0;
    }
    return Settings::Instance().IsLauncher ? 0 : 1;
}

}  // namespace

Bootstrap::Bootstrap(EngineWindow* controller)
    : controller(controller),
      states(PackStates(STATE_INVALID_PROGRESS_STATE, STATE_INVALID_PROGRESS_STATE)) {
    analytics = MakeAnalyticsManager();
    LocatorInputs locatorInputs;
    locatorInputs.languageCode = &GetLanguageCode;
    locatorInputs.languageRegion = &GetLanguageRegion;
    locator = std::make_shared<Locator>(std::move(locatorInputs));
    // The patch-service query pauses between its attempts on the engine's own wait, which the
    // quit request ends.
    VersionQueryLimits queryLimits;
    ApplyRetryPauseVariable(queryLimits);
    updateHandler = std::make_unique<UpdateHandler>(
        locator, [controller] { return controller->IsQuitRequested(); },
        [controller](uint32_t zone, float fraction) {
            controller->SetProgressZone(zone, fraction);
        },
        queryLimits, [this](uint32_t ms) { return PauseUnlessQuit(ms); });

    const InstallerOptions& options = GetInstallerOptions();
    setupMode = DecideSetupMode(options, *locator);
    recovery.agentUpdateWanted = setupMode != 0;

    LoadErrorTables(GetCurrentLanguage());

    // The agent folder is the last place searched for the crash reporter.
    SetupCrashReporting(locator->agentFolder, 0);

    // The locale the Locator chose at start (options, saved preference, locale file, settings),
    // as the string table spells it.
    const std::string locale = locator->locale;
    if (!locale.empty()) {
        SetCurrentLanguage(locale);
        locator->SetLanguage(locale);
        LocalizeErrorTables(locale);
    }
    // selectlang asks for the language screen even when a language is known, except in a run
    // started by another program (processpath) or through a newer calling convention (cmdver).
    const bool languageScreenAsked =
        options.selectLanguage && options.processPath.empty() && options.commandVersion == 0;
    SetPendingState(!locale.empty() && !languageScreenAsked ? STATE_CHECK_ENVIRONMENT
                                                            : STATE_SELECT_LANGUAGE);
    controller->SetQuitWakeUp([this] {
        WakeUp();
        InterruptAgent();
        updateHandler->Interrupt();
    });
}

Bootstrap::~Bootstrap() {
    if (thread != nullptr) {
        Corvalen::Thread::Wait(thread);
        Corvalen::Thread::Release(thread);
        thread = nullptr;
    }
    controller->SetQuitWakeUp(nullptr);
    agentManager.reset();  // stops the agent client
    SettingsReader::ReleaseInstance();
    OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_INFO)
        << "Bootstrapper work completed. Shutting down.";
    FreeErrorTables();
    ostv::log::FinishLogging();
    // The members go now: the strings, then the analytics manager.
}

void Bootstrap::ConfirmInstall() {
    if (agentManager)
        agentManager->ConfirmInstall();
}

void Bootstrap::SetInstallLocation(const std::string& path) {
    if (agentManager)
        agentManager->SetInstallLocation(path);
}

void Bootstrap::SetCreateShortcut(bool create) {
    if (agentManager)
        agentManager->SetCreateShortcut(create);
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
    // Only the first answer to the language screen moves the run on: a second one (a repeated
    // click or key that reached the window before it left the screen) would ask for a
    // transition the state table refuses and end the run.
    if (GetPendingState() != STATE_SELECT_LANGUAGE) {
        OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_WARNING)
            << "Language answer ignored: the language screen was already answered.";
        return;
    }
    const std::string language = GetCurrentLanguage();
    locator->SetLanguage(language);
    LocalizeErrorTables(language);
    SetPendingState(STATE_CHECK_ENVIRONMENT);
}

void Bootstrap::SetLaunchRequested(bool requested) {
    launchRequested.store(requested);
    WakeUp();
}

void Bootstrap::RequestRepair() {
    repairRequested.store(true);
    WakeUp();
}

void Bootstrap::ConfirmUpdate() {
    updateConfirmed.store(true);
    WakeUp();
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
    WakeUp();
}

void Bootstrap::WakeUp() {
    // Taking the lock orders the caller's store before a waiter's predicate check, so no wake
    // is lost.
    { std::lock_guard<std::mutex> hold(idleLock); }
    idleWake.notify_all();
}

void Bootstrap::SetCurrentState(int32_t state) {
    uint64_t word = states.load();
    while (!states.compare_exchange_weak(word, (word & ~kLowHalf) | static_cast<uint32_t>(state))) {
    }
}

std::string Bootstrap::GetLogFolder() {
    if (logFolder.empty())
        logFolder = locator->GetLogFolder();
    return logFolder;
}

void Bootstrap::SetStateHandlerForTesting(int32_t state, StateHandler handler) {
    testHandlers[state] = std::move(handler);
}

}  // namespace Bootstrapper
