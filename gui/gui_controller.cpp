/*
 * Runs the setup window as a state machine on the main thread. Each tick applies the state the
 * engine requested, then lets the quit, error and finished flags move the state on, and last runs
 * the posted closures and refreshes the status line. Engine threads only leave values, closures
 * and errors behind for the next tick to pick up. Shutdown is polled: the state stays until the
 * engine agrees to exit, and Quit then waits for any open modal operation.
 */
#include "gui/gui_controller.h"

#include <utility>

#include "bootstrapper/bootstrap.h"
#include "bootstrapper/settings/settings_reader.h"
#include "bootstrapper/window/localized_strings.h"
#include "core/time/time.h"
#include "gui/strings/bundle_string_table.h"
#include "gui/ui/ui_settings.h"
#include "platform/browser/browser.h"

namespace Bootstrapper {
namespace {

constexpr uint32_t kLauncherSplashDelayMs = 1500;
// A quit request on the bootstrap screen leaves it only after this long, so the user sees the
// "closing" status before the window goes.
constexpr uint32_t kQuitGraceMs = 1000;

// Resource-map values naming further keys are followed this deep; a deeper chain (a cycle in
// the settings) is localised as the key it reached.
constexpr int kMaxResolveDepth = 8;

// Strips the braces and looks the key up; a mapped value goes through the same steps, so "{title}"
// mapped to "Setup" gives "Setup" as it stands, while "{Header}" is looked up again. "{}" is too
// short to hold a key and comes back unchanged.
std::string ResolveKeyText(const std::string& text, int depth) {
    if (text.size() <= 2 || text.front() != '{' || text.back() != '}')
        return text;
    const std::string key = text.substr(1, text.size() - 2);
    std::string mapped;
    if (depth < kMaxResolveDepth && SettingsReader::Instance()->GetResourceName(key, mapped))
        return ResolveKeyText(mapped, depth + 1);
    return GetLocalizedString(key);
}

// The status text id of each zone; null: the status text becomes empty.
constexpr const char* kZoneStatusText[kLastProgressZone + 1] = {
    nullptr,           "Launching_Client",  "Downloading_Setup",
    "Updating_Agent",  "Updating_Agent",    "Updating_Client",
    nullptr,           "Installing_Client", "Updating_Client",
    nullptr,           "Installing_Client", "Updating_Client",
    "Update_Complete", "Launching_Client"};

// The controller whose OpenAddress the widget tree's link opener calls (main thread): the last
// one made, until it is destroyed.
GuiController* g_linkOpener = nullptr;

// The cut value wraps after about 49.7 days. Callers compare by unsigned subtraction, which
// survives one wrap: from 0xFFFFFF00 to 0x100 is 0x200, or 512 ms.
uint32_t Now32() {
    return static_cast<uint32_t>(Corvalen::Time::GetMilliseconds());
}

// Streams a UI state's printed name inside a log statement.
struct PrintedUIState {
    int32_t state;
};
// The wrapper type selects this overload; a bare int32_t would be printed as a number.
std::ostream& operator<<(std::ostream& stream, PrintedUIState printed) {
    return UIStateName(stream, printed.state);
}

}  // namespace

GuiController::GuiController() : startTime(Now32()) {
    // The engine comes first, since the default locator and answers are built from it.
    bootstrap = std::make_shared<Bootstrap>(this);
    locator = std::make_shared<DefaultWindowLocator>(bootstrap->GetLocator());
    answers = std::make_shared<BootstrapAnswers>(*bootstrap);
    // Captures nothing, so the installed resolver does not depend on this controller's lifetime.
    const ui::TextResolver resolver = [](const std::string& text) { return ResolveText(text); };
    ui::SetTextLocalizer(resolver);
    ui::SetAssetResolver(resolver);
    ui::LanguageCatalog catalog;
    catalog.availableLanguages = &GetAvailableLanguages;
    catalog.languageNames = &GetLanguageNames;
    catalog.languageFont = &GetLanguageFont;
    ui::SetLanguageCatalog(catalog);
    g_linkOpener = this;
    // Goes through the global instead of capturing this, because the opener stays installed after
    // the controller is destroyed and must then do nothing.
    ui::SetUrlOpener([](const std::string& url) {
        if (g_linkOpener != nullptr)
            g_linkOpener->OpenAddress(url);
    });
    ui::RefreshFont();
    splashDelay = bootstrap->IsSetupMode() ? 0 : kLauncherSplashDelayMs;
    statusText = GetLocalizedString("Initializing");
}

std::string GuiController::ResolveText(const std::string& text) {
    return ResolveKeyText(text, 0);
}

void GuiController::SetLocator(std::shared_ptr<WindowLocator> replacement) {
    if (replacement)
        locator = std::move(replacement);
}

void GuiController::SetEngineAnswers(std::shared_ptr<EngineAnswers> replacement) {
    if (replacement)
        answers = std::move(replacement);
}

GuiController::~GuiController() {
    // The screens go first: their bound actions point at this controller.
    activeScreen = nullptr;
    screens.clear();
    // A controller made later may have taken the link opener over; it must keep it.
    if (g_linkOpener == this)
        g_linkOpener = nullptr;
    // Normally the engine has finished already. If not, its loops and waits end on the quit
    // flag, so the join inside the engine's destructor cannot hang on an unanswered screen.
    SetQuitFlag();
    // Both are released here, not left to member destruction: bootstrap is declared before the
    // queue, the flags and the locks, so it would otherwise be destroyed after them, while its
    // thread might still be using them.
    answers.reset();
    bootstrap.reset();
}

// SetQuitFlag calls the function under this same lock, so once this returns the previous one is no
// longer running. The function must not call SetQuitWakeUp itself, as the mutex is not recursive.
// One registered after the quit flag was set is not called for that earlier request.
void GuiController::SetQuitWakeUp(std::function<void()> wakeUp) {
    std::lock_guard<std::mutex> hold(wakeUpLock);
    quitWakeUp = std::move(wakeUp);
}

bool GuiController::SetQuitFlag() {
    // The flag is set before the wake-up, so a wait that wakes finds it already true.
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
    // Taken anew at each request, so a repeated request restarts the grace period of the bootstrap
    // screen.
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
    // The order of the tests is the priority. An error is tested before the finished flag, so an
    // engine that stops with an error gets the error screen instead of a shutdown.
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
            // With a quit at 5000 ms, a tick at 5900 stays here and one at 6000 moves on.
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
            // The finished flag is not consulted here, so the message stays up after the engine
            // ends, until the user quits.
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
    // Set before the screen is shown, because a tick nested in the screen's alert reads it.
    uiState = state;
    // Brings the request in line with a move the tick made itself. Going from state 0 to 2 with
    // the request left at 0, the next tick would switch back to 0.
    int32_t expected = seenRequest;
    if (requestedUiState.compare_exchange_strong(expected, state))
        seenRequest = state;
    switch (state) {
        case UISTATE_RUNNING_LANGUAGE:
            ShowScreen("language");
            break;
        case UISTATE_RUNNING_BOOTSTRAP:
            ShowScreen("bootstrap");
            break;
        case UISTATE_RUNNING_INTERSTITIAL:
            ShowScreen("interstitial");
            break;
        case UISTATE_RUNNING_INSTALL_INIT:
        case UISTATE_RUNNING_UPDATE_INIT:
            ShowScreen("splash");
            break;
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            ResetProgress();
            ShowScreen("install");
            break;
        case UISTATE_RUNNING_ERROR:
            ShowErrorScreen();
            break;
        default:
            break;
    }
    // A tick nested in a dialog of this screen (a fatal error's alert) may have moved on and
    // reported the later state already.
    if (uiState == state)
        ReportScreenView();
}

// A closure may open a dialog whose nested tick enters here again. That call appends the new
// closures behind the rest of this batch and runs them all, so order is kept and the outer loop
// then finds the deque empty. Hence each closure is moved out and popped before it runs.
void GuiController::RunPendingTasks() {
    tasks.TakeAll(runningTasks);
    while (!runningTasks.empty()) {
        GuiTask task = std::move(runningTasks.front());
        runningTasks.pop_front();
        if (task)
            task();
    }
    ProgressStatusText();
    UpdateProgressScreen();
}

void GuiController::ProgressStatusText() {
    // Quitting outranks the update wait, which outranks the zone.
    if (IsQuitRequested()) {
        statusText = GetLocalizedString("Close_Waiting");
    } else if (updateWaiting.load()) {
        statusText = GetLocalizedString("Updating_Wait");
    } else {
        const uint32_t zone = progressZone.load();
        // Keeps the index inside the table; the previous text stays.
        if (zone > kLastProgressZone)
            return;
        const char* id = kZoneStatusText[zone];
        statusText = id == nullptr ? std::string() : GetLocalizedString(id);
    }
}

void GuiController::ShutdownIfReady() {
    // The engine has already agreed to exit by now, so nested ticks neither ask nor log again.
    if (quitDeferred)
        return;  // waiting for the modal operation to return
    if (!bootstrap->RequestExit())
        return;
    OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_DEBUG)
        << "Bootstrapper is now ready to shutdown";
    QuitWhenOutsideModal();
}

void GuiController::QuitWhenOutsideModal() {
    if (modalDepth > 0) {
        quitDeferred = true;
        return;
    }
    Quit();
}

void GuiController::RunModal(const std::function<void()>& modal) {
    ++modalDepth;
    try {
        modal();
    } catch (...) {
        --modalDepth;
        throw;
    }
    // For an alert opened inside a folder chooser the depth goes 1, 2, 1, 0, and only the step to
    // 0 can reach Quit.
    if (--modalDepth > 0 || !quitDeferred)
        return;
    // Cleared before Quit, as the front end may destroy the controller there; no member is touched
    // afterwards.
    quitDeferred = false;
    Quit();
}

// Stores the zone directly, so this change is not logged as one made through SetProgressZone would
// be.
void GuiController::ResetProgress() {
    progressZone.store(ZONE_VERSIONCHECK);
    progress.store(0.0f);
}

}  // namespace Bootstrapper
