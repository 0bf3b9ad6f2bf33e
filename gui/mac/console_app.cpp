#include "gui/mac/console_app.h"

#include <signal.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "bootstrapper/bootstrap.h"
#include "bootstrapper/bootstrap_state.h"
#include "bootstrapper/window/localized_strings.h"
#include "gui/strings/bundle_string_table.h"

namespace Bootstrapper {
namespace {

constexpr std::chrono::milliseconds kTickPeriod(330);

volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) {
    g_interrupted = 1;
}

void InstallInterruptHandlers() {
    struct sigaction action = {};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

ConsoleApp::ConsoleApp(std::ostream& out) : out_(out) {}

ConsoleApp::~ConsoleApp() = default;

void ConsoleApp::Tick() {
    UpdateTick();
    // The engine's thread opens the run's log before it runs its first state (or ends): the
    // reason is logged once it has got that far.
    if (!headlessReason_.empty() &&
        (GetBootstrap().GetCurrentState() != STATE_INVALID_PROGRESS_STATE || IsEngineFinished())) {
        OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_INFO)
            << "Running headless: " << headlessReason_;
        headlessReason_.clear();
    }
    switch (GetUIState()) {
        case UISTATE_RUNNING_LANGUAGE:
            if (!languageAnswered_) {
                languageAnswered_ = true;
                GetBootstrap().OnLanguageSelected();
                SetUIState(UISTATE_RUNNING_BOOTSTRAP);
            } else if (IsEngineFinished()) {
                Close();
            }
            break;
        case UISTATE_RUNNING_ERROR:
            // The controller prints the error too (ShowError at each refresh, ShowAlert when
            // fatal); each error appears once.
            if (!errorShown_) {
                errorShown_ = true;
                ShowError();
                Close();
            }
            break;
        case UISTATE_RUNNING_INTERSTITIAL:
        case UISTATE_RUNNING_INSTALL_INIT:
        case UISTATE_RUNNING_UPDATE_INIT:
            // The forms are answered as shown: the install in the default place, the update
            // confirmed. Once the engine is gone nobody will fill them.
            if (IsEngineFinished()) {
                Close();
            } else if (!formAnswered_) {
                formAnswered_ = true;
                if (GetUIState() == UISTATE_RUNNING_UPDATE_INIT)
                    GetBootstrap().ConfirmUpdate();
                else
                    GetBootstrap().ConfirmInstall();
            }
            break;
        default:
            break;
    }
    if (GetUIState() != UISTATE_RUNNING_INTERSTITIAL &&
        GetUIState() != UISTATE_RUNNING_INSTALL_INIT && GetUIState() != UISTATE_RUNNING_UPDATE_INIT)
        formAnswered_ = false;
    // The desktop application is ready: the user's launch action.
    if (!launchAsked_ && GetBootstrap().GetCurrentState() == STATE_LAUNCH_CLIENT) {
        launchAsked_ = true;
        GetBootstrap().SetLaunchRequested(true);
    }
}

bool ConsoleApp::ChooseFolder(std::string& /*path*/, const std::string& /*folderName*/) {
    return false;  // no chooser without a window: as if cancelled
}

void ConsoleApp::ShowError() {
    // Called by every progress refresh on the error screen: each error is printed once.
    const ErrorInfo error = GetError();
    if (error.code == shownErrorCode_)
        return;
    shownErrorCode_ = error.code;
    out_ << "Error " << error.code << ": " << error.message << std::endl;
}

void ConsoleApp::ShowAlert() {
    ShowError();  // the error line comes first, as on the error screen
    out_ << GetError().message << std::endl;
}

void ConsoleApp::ShowAddressAlert(const std::string& address) {
    out_ << GetLocalizedString("Browser_Open_Failed") << "\n" << address << std::endl;
}

void ConsoleApp::Close() {
    if (closing_)
        return;
    closing_ = true;
    RequestQuit();
}

int RunConsoleFrontEnd(const char* why) {
    // Before the engine exists: its constructor already asks the table for the language.
    LoadBundleStringTable();
    InstallInterruptHandlers();
    auto app = std::make_shared<ConsoleApp>(std::cout);
    if (!app->StartBootstrap()) {
        std::cerr << "ostravel-setup: the engine's thread could not be started" << std::endl;
        return 1;
    }
    if (why != nullptr)
        app->headlessReason_ = why;
    auto next = std::chrono::steady_clock::now();
    while (!app->HasQuit()) {
        if (g_interrupted)
            app->Close();
        app->Tick();
        next += kTickPeriod;
        std::this_thread::sleep_until(next);
    }
    const int code = app->ExitCode();
    app.reset();  // joins the engine's thread and ends logging
    return code;
}

}  // namespace Bootstrapper
