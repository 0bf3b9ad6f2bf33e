// The headless front end of the setup program: a GuiController without a window.
//
// It drives the controller's tick every 0.33 s on the main thread and stands in for the user
// where a window would ask: the language screen is answered with the current language, an
// error screen is printed (code and message) and then closed, the install and update forms are
// answered with their defaults, the launch is asked for once the desktop application is ready
// (the engine waits in STATE_LAUNCH_CLIENT), and a screen that nothing leads on from once the
// engine has finished is closed. SIGINT and SIGTERM act like closing the
// window (a quit request). The program ends when the controller's shutdown state calls Quit,
// that is once the engine's thread has stopped.
//
// Threads: main thread only, except what GuiController allows.
#pragma once

#include <ostream>
#include <string>

#include "gui/gui_controller.h"

namespace Bootstrapper {

class ConsoleApp : public GuiController {
public:
    // `out` (not owned) receives the error screen's text; it must outlive the app.
    explicit ConsoleApp(std::ostream& out);
    ~ConsoleApp() override;

    // One timer period's work: UpdateTick, then the console's answers to the screen shown.
    void Tick();
    // True once Quit was called.
    bool HasQuit() const { return quit_; }
    // 0 when the run ended without an error screen, 1 when one was shown.
    int ExitCode() const { return errorShown_ ? 1 : 0; }

    void OnScreenChanged() override {}
    bool ChooseFolder(std::string& path, const std::string& folderName) override;
    void UpdateBootstrapProgress() override {}
    // Prints "Error <code>: <message>", once per error code.
    void ShowError() override;
    void OnProgressRefresh() override {}
    // Prints the message alone.
    void ShowAlert() override;
    void Quit() override { quit_ = true; }
    void SetTitle() override {}
    void Close() override;
    void DragWindow(float, float) override {}
    void ToggleMiniaturize() override {}
    // Prints the localised "Browser_Open_Failed" and the address on a line of its own.
    void ShowAddressAlert(const std::string& address) override;

private:
    std::ostream& out_;  // not owned
    bool quit_ = false;
    bool closing_ = false;
    bool languageAnswered_ = false;
    bool formAnswered_ = false;  // the form shown now was answered
    bool launchAsked_ = false;
    bool errorShown_ = false;
    std::string shownErrorCode_;
    std::string headlessReason_;  // logged once the run's log is open; then empty

    friend int RunConsoleFrontEnd(const char* why);
};

// The program: runs a ConsoleApp until it quits and returns the process's exit code. `why`,
// when not null, is logged as the reason the window is not used ("Running headless: <why>").
int RunConsoleFrontEnd(const char* why = nullptr);

}  // namespace Bootstrapper
