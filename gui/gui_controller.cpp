#include "gui/gui_controller.h"

#include <utility>

#include "bootstrapper/bootstrap.h"
#include "core/time/time.h"

namespace Bootstrapper {
namespace {

constexpr uint32_t kLauncherSplashDelayMs = 1500;
// A quit request on the bootstrap screen leaves it only after this long, so the user sees the
// "closing" status before the window goes.
constexpr uint32_t kQuitGraceMs = 1000;

uint32_t Now32() {
    return static_cast<uint32_t>(Corvalen::Time::GetMilliseconds());
}

// Streams a UI state's printed name inside a log statement.
struct PrintedUIState {
    int32_t state;
};
std::ostream& operator<<(std::ostream& stream, PrintedUIState printed) {
    return UIStateName(stream, printed.state);
}

}  // namespace

GuiController::GuiController() : startTime(Now32()) {
    bootstrap = std::make_shared<Bootstrap>(this);
    splashDelay = bootstrap->IsSetupMode() ? 0 : kLauncherSplashDelayMs;
}

GuiController::~GuiController() {
    // Normally the engine has finished already. If not, its loops and waits end on the quit
    // flag, so the join inside the engine's destructor cannot hang on an unanswered screen.
    SetQuitFlag();
    bootstrap.reset();
}

void GuiController::SetQuitWakeUp(std::function<void()> wakeUp) {
    std::lock_guard<std::mutex> hold(wakeUpLock);
    quitWakeUp = std::move(wakeUp);
}

bool GuiController::SetQuitFlag() {
    const bool was = quitRequested.exchange(true);
    std::lock_guard<std::mutex> hold(wakeUpLock);
    if (quitWakeUp)
        quitWakeUp();
    return was;
}

bool GuiController::StartBootstrap() {
    return bootstrap->Start();
}

GuiController::ErrorInfo GuiController::GetError() const {
    std::lock_guard<std::mutex> hold(errorLock);
    return ErrorInfo{errorCode, errorMessage, errorFatal};
}

bool GuiController::HasError() const {
    std::lock_guard<std::mutex> hold(errorLock);
    return !errorCode.empty();
}

bool GuiController::RequestQuit() {
    OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_DEBUG)
        << "The user has asked bootstrapper to quit";
    quitTime = Now32();
    return SetQuitFlag();
}

void GuiController::UpdateTick() {
    const int32_t requested = requestedUiState.load();
    seenRequest = requested;
    if (requested != uiState)
        SetUIState(requested);

    const uint32_t now = Now32();
    const bool error = HasError();
    const bool quit = IsQuitRequested();
    const bool finished = engineFinished.load();
    switch (uiState) {
        case UISTATE_RUNNING_INVISIBLE:
            if (error) {
                SetUIState(UISTATE_RUNNING_ERROR);
            } else if (finished) {
                SetUIState(UISTATE_SHUTDOWN);
            } else if (!stayInvisible.load() && now - startTime >= splashDelay) {
                SetUIState(UISTATE_RUNNING_BOOTSTRAP);
            }
            break;
        case UISTATE_RUNNING_BOOTSTRAP:
            if (quit && now - quitTime >= kQuitGraceMs) {
                SetUIState(UISTATE_SHUTDOWN);
            } else if (error) {
                SetUIState(UISTATE_RUNNING_ERROR);
            } else if (finished) {
                SetUIState(UISTATE_SHUTDOWN);
            }
            break;
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            if (quit) {
                SetUIState(UISTATE_SHUTDOWN);
            } else if (error) {
                SetUIState(UISTATE_RUNNING_ERROR);
            } else if (finished) {
                SetUIState(UISTATE_SHUTDOWN);
            }
            break;
        case UISTATE_RUNNING_ERROR:
            if (quit)
                SetUIState(UISTATE_SHUTDOWN);
            break;
        case UISTATE_SHUTDOWN:
            ShutdownIfReady();
            break;
        default:
            if (quit) {
                SetUIState(UISTATE_SHUTDOWN);
            } else if (error) {
                SetUIState(UISTATE_RUNNING_ERROR);
            }
            break;
    }

    RunPendingTasks();
}

void GuiController::SetUIState(int32_t state) {
    if (state == uiState)
        return;
    OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_INFO)
        << "UI State changed to: " << PrintedUIState{state};
    uiState = state;
    int32_t expected = seenRequest;
    if (requestedUiState.compare_exchange_strong(expected, state))
        seenRequest = state;
    if (state == UISTATE_RUNNING_INSTALL_PROGRESS)
        ResetProgress();
}

void GuiController::RunPendingTasks() {
    tasks.TakeAll(runningTasks);
    while (!runningTasks.empty()) {
        GuiTask task = std::move(runningTasks.front());
        runningTasks.pop_front();
        if (task)
            task();
    }
}

void GuiController::ShutdownIfReady() {
    if (!bootstrap->RequestExit())
        return;
    OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_DEBUG)
        << "Bootstrapper is now ready to shutdown";
    Quit();
}

void GuiController::ResetProgress() {
    progressZone.store(ZONE_VERSIONCHECK);
    progress.store(0.0f);
}

}  // namespace Bootstrapper
