// BootstrapperAppDelegate: the application's and the window's delegate. It creates the GUI
// controller when the window is set up (AwakeFromNib), drives it with the 0.33-second timer,
// turns quit and close requests into the controller's quit request, and releases the
// controller when the application terminates.
//
// Owns the controller and the content view; the window is not owned and must outlive it.
// Main thread only.
#pragma once

#include <memory>
#include <string>

#include "gui/mac/bootstrapper_view.h"
#include "gui/mac/custom_window.h"
#include "gui/mac/mac_app.h"
#include "gui/mac/run_answerer.h"
#include "platform/appkit/appkit.h"

namespace Bootstrapper {

class BootstrapperAppDelegate : public Platform::AppKit::ApplicationDelegate,
                                public Platform::AppKit::WindowDelegate {
public:
    BootstrapperAppDelegate() = default;
    ~BootstrapperAppDelegate() override;
    BootstrapperAppDelegate(const BootstrapperAppDelegate&) = delete;
    BootstrapperAppDelegate& operator=(const BootstrapperAppDelegate&) = delete;

    // The start-up: the controller (which makes the engine), the content view, the engine's
    // thread, the title, the menu's texts, the window centred and the application activated.
    // The command line must have been parsed before. False when the engine's thread could not
    // be started.
    bool AwakeFromNib();
    // Test seam: with false, AwakeFromNib leaves the engine's thread unstarted.
    void SetStartsEngine(bool starts) { startsEngine_ = starts; }
    // The five menu items' titles become their localised texts.
    void LocalizeMainMenu();
    // Starts the repeating 0.33 s timer, and runs the first tick at once.
    void DidFinishLaunching() override;
    // Now when the engine's thread is not running; otherwise a quit request, and the
    // controller terminates the application once the engine has stopped.
    Platform::AppKit::TerminateReply ShouldTerminate() override;
    // Releases the controller (which joins the engine's thread).
    void WillTerminate() override;
    // A quit request; the window stays open.
    bool WindowShouldClose() override;
    // The timer's action: redraw, then one controller tick. With OSTV_RUN_SCREENSHOTS naming a
    // folder, each screen the run shows is saved there once drawn, as <screen name>.png. With
    // OSTV_RUN_ANSWER=1 (read by AwakeFromNib), the run answerer then sends its input.
    void Process();

    CustomWindow* window() const { return window_; }
    void setWindow(CustomWindow* window) { window_ = window; }
    BootstrapperView* View() const { return view_.get(); }
    MacApp* Controller() const { return macApp.get(); }
    // Whether the run showed an error screen, kept past the controller's release.
    bool ErrorShown() const { return errorShown_; }
    // The screen last saved as a run screenshot; "" before the first.
    const std::string& SavedScreen() const { return savedScreen_; }

private:
    CustomWindow* window_ = nullptr;  // not owned
    std::unique_ptr<Platform::AppKit::Timer> timer;
    std::shared_ptr<MacApp> macApp;
    std::unique_ptr<BootstrapperView> view_;
    bool errorShown_ = false;
    bool startsEngine_ = true;
    std::unique_ptr<RunAnswerer> answerer_;  // only in a run that asks for one
    // The run's screenshots: the screen a tick last showed, the view's draws then, the screen
    // last saved. Before a tick the screen shown is saved once drawn; after it, a new screen is
    // noted.
    std::string seenScreen_;
    int seenDraws_ = 0;
    std::string savedScreen_;
    void SaveRunScreenshot(bool afterTick);
};

// The windowed program: lays out the window, the menu and the delegate, runs the application
// and returns the exit code (1 when the run showed an error screen, else 0). Application::Init
// must have succeeded and the command line must have been parsed.
int RunWindowFrontEnd();

}  // namespace Bootstrapper
