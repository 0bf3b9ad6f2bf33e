// Bootstrapper::MacApp: the GUI controller of the windowed front end. It implements the
// controller's platform operations on the application delegate's window (platform/appkit).
//
// Owned by the application delegate, which releases it when the application terminates; the
// delegate outlives it. Main thread only, except what GuiController allows.
#pragma once

#include <string>

#include "gui/gui_controller.h"
#include "platform/appkit/appkit.h"

namespace Bootstrapper {

class BootstrapperAppDelegate;

class MacApp : public GuiController {
public:
    // `delegate` is not owned; the controller reaches the window through it.
    explicit MacApp(BootstrapperAppDelegate* delegate);
    ~MacApp() override;

    // Drops the tracking areas and adds one per widget that wants tracking; fits the window to
    // the screen's frame (a larger screen grows the window around its centre, never above the
    // menu bar's line; a smaller one keeps the bottom-left corner) and brings it to the front.
    void OnScreenChanged() override;
    // The modal folder chooser. A confirmed folder whose path joined with `folderName` does not
    // fit 1024 bytes is refused with an alert holding the localised "Notice_InvalidInstallFolder"
    // (false, `path` unchanged).
    bool ChooseFolder(std::string& path, const std::string& folderName) override;
    // Status text with 0 to 3 dots, cycling every 2 seconds, and the progress bar.
    void UpdateBootstrapProgress() override;
    // Fills the error screen once per error code.
    void ShowError() override;
    void OnProgressRefresh() override {}
    // Hides the window and shows the error message in a modal alert.
    void ShowAlert() override;
    // Asks the application to terminate; that happens at the next turn of the outermost loop.
    void Quit() override;
    void SetTitle() override;
    // A quit request at the next turn of the loop (the window's should-close).
    void Close() override;
    void DragWindow(float x, float y) override;
    void ToggleMiniaturize() override;
    // An alert over the window (which stays shown) with the localised "Browser_Open_Failed" and
    // the address as text that can be selected and copied.
    void ShowAddressAlert(const std::string& address) override;

    // "{WindowTitle_Setup}" resolved in setup mode, "{WindowTitle_Launcher}" in launcher mode.
    std::string GetWindowTitle();
    // The item titled `title` in `menu` or, depth first, in its submenus; null when none.
    static Platform::AppKit::MenuItem* FindMenuItem(const Platform::AppKit::Menu& menu,
                                                    const std::string& title);

    // True once an error screen was filled (the program's exit code then says so).
    bool ErrorShown() const { return !shownErrorCode.empty(); }

private:
    Platform::AppKit::Window* TheWindow() const;

    BootstrapperAppDelegate* delegate;  // not owned
    std::string shownErrorCode;
};

}  // namespace Bootstrapper
