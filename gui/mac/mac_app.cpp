/*
 * Carries out the controller's operations on the delegate's window and on the widgets of the
 * active screen. Operations that need the window, its view or the screen fetch them on each call,
 * keep no pointer to them, and skip that part of the work when there is none. A screen change
 * resizes the window; progress and error updates then write into widgets looked up by id, so a
 * screen without such a widget is left as it is. The one state kept between calls is the last
 * error code shown, which also answers ErrorShown.
 */
#include "gui/mac/mac_app.h"

#include <cstring>
#include <vector>

#include "bootstrapper/bootstrap.h"
#include "bootstrapper/errors/error_help_url.h"
#include "bootstrapper/settings/settings.h"
#include "bootstrapper/window/localized_strings.h"
#include "core/string/path.h"
#include "core/time/time.h"
#include "gui/mac/bootstrapper_app_delegate.h"
#include "gui/ui/label.h"
#include "gui/ui/progress.h"
#include "gui/ui/screen.h"

namespace Bootstrapper {
namespace {

// The longest install path the engine takes, in bytes.
constexpr size_t kMaxInstallPath = 1024;

}  // namespace

MacApp::MacApp(BootstrapperAppDelegate* delegate) : delegate(delegate) {}

MacApp::~MacApp() = default;

Platform::AppKit::Window* MacApp::TheWindow() const {
    return delegate != nullptr ? delegate->window() : nullptr;
}

void MacApp::OnScreenChanged() {
    Platform::AppKit::Window* window = TheWindow();
    Platform::AppKit::View* view = window != nullptr ? window->ContentView() : nullptr;
    ui::Screen* screen = GetActiveScreen();
    if (view == nullptr || screen == nullptr)
        return;
    for (const Platform::AppKit::TrackingArea& area : view->TrackingAreas())
        view->RemoveTrackingArea(area.id);
    for (auto layer = screen->layers.rbegin(); layer != screen->layers.rend(); ++layer) {
        if ((*layer)->WantsTracking()) {
            // Bounds go to the view unflipped, as widget rectangles and the view both count y from
            // the bottom.
            const ui::Rect bounds = (*layer)->Bounds();
            view->AddTrackingArea(
                Platform::AppKit::Rect{{bounds.x, bounds.y}, {bounds.width, bounds.height}});
        }
    }
    // The first layer's size stands for the whole screen. A screen with no layers keeps the
    // present frame but is still announced to the view and brought to the front.
    if (view->GetWindow() != nullptr && !screen->layers.empty()) {
        const double w = screen->layers.front()->width;
        const double h = screen->layers.front()->height;
        view->SetFrame(Platform::AppKit::Rect{{0, 0}, {w, h}});
        Platform::AppKit::Rect frame = window->Frame();
        // The origin is the bottom-left corner, so growing upwards only would shift the centre. A
        // 400-high window at y 300 growing to 600 moves to y 200, and its centre stays at 500.
        if (h > frame.size.height) {
            frame.origin.y -= (h - frame.size.height) / 2;
            const int screenHeight =
                static_cast<int>(Platform::AppKit::MainScreen().frame.size.height);
            const int menuBar =
                static_cast<int>(Platform::AppKit::Application::Shared().MenuBarHeight());
            // The largest origin that keeps the top edge below the menu bar: with a screen of 800,
            // a bar of 24 and a height of 600 it is 176, so the y of 200 above becomes 176.
            const double highest = screenHeight - menuBar - h;
            if (frame.origin.y > highest)
                frame.origin.y = highest;
        }
        if (w > frame.size.width)
            frame.origin.x -= (w - frame.size.width) / 2;
        // Set after both comparisons, which need the old size.
        frame.size = Platform::AppKit::Size{w, h};
        window->SetFrame(frame, true);
    }
    if (delegate != nullptr && delegate->View() != nullptr)
        delegate->View()->ScreenChanged();
    // The window cannot be null here: a null window gives a null view, which has already returned.
    window->MakeKeyAndOrderFront();
}

bool MacApp::ChooseFolder(std::string& path, const std::string& folderName) {
    Platform::AppKit::OpenPanel panel;
    panel.prompt = "Save";
    panel.canCreateDirectories = true;
    panel.title = GetLocalizedString("WindowTitle_Choose_Folder");
    // A result other than 1, or an empty path, counts as no choice.
    if (panel.RunModal(path) != 1 || panel.path.empty())
        return false;
    // Joined in a buffer that always has room, so a path that does not fit the engine's limit is
    // seen whole and refused rather than cut.
    std::vector<char> joined(panel.path.size() + folderName.size() + 2, '\0');
    // The two extra bytes hold a separator and the terminating null.
    Corvalen::File::CombinePath(joined.data(), static_cast<int32_t>(joined.size()),
                                panel.path.c_str(), folderName.c_str());
    // The null is not counted, so a path of exactly 1024 bytes passes and one of 1025 is refused.
    if (std::strlen(joined.data()) > kMaxInstallPath) {
        Platform::AppKit::Alert alert;
        alert.messageText = GetWindowTitle();
        alert.informativeText = GetLocalizedString("Notice_InvalidInstallFolder");
        alert.RunModal();
        return false;
    }
    path = joined.data();
    return true;
}

void MacApp::UpdateBootstrapProgress() {
    ui::Screen* screen = GetActiveScreen();
    if (screen == nullptr)
        return;
    const uint32_t now = static_cast<uint32_t>(Corvalen::Time::GetMilliseconds());
    std::string text = GetStatusText();
    // The dots follow the clock, not the number of calls, so uneven refreshes do not change their
    // pace: 1700 ms gives three dots, 2000 ms none.
    text.append((now / 500) % 4, '.');
    if (auto* label = screen->Find<ui::Label>("bootstrap_text"))
        label->displayText = text;
    if (auto* bar = screen->Find<ui::Progress>("bootstrap_progress"))
        bar->fraction = GetProgress();
}

void MacApp::ShowError() {
    const ErrorInfo error = GetError();
    // The shown code starts empty, so an empty error code also returns here.
    if (error.code == shownErrorCode)
        return;
    ui::Screen* screen = GetActiveScreen();
    if (screen == nullptr)
        return;
    if (auto* link = screen->Find<ui::Link>("error_link")) {
        link->displayText = GetLocalizedString("Error_Link_Label") + ": " + error.code;
        link->resolvedUrl = GetErrorHelpUrl(Settings::Instance().RedirectHost,
                                            GetLocator().GetLocaleCode(), error.code);
    }
    if (auto* text = screen->Find<ui::Label>("error_text"))
        text->displayText = error.message;
    // Recorded last: a call that found no active screen leaves the error pending for the next one.
    shownErrorCode = error.code;
}

void MacApp::ShowAlert() {
    if (Platform::AppKit::Window* window = TheWindow())
        window->OrderOut();
    Platform::AppKit::Alert alert;
    alert.messageText = GetWindowTitle();
    alert.defaultButton = "OK";
    alert.informativeText = GetError().message;
    alert.RunModal();
}

void MacApp::ShowAddressAlert(const std::string& address) {
    Platform::AppKit::Alert alert;
    alert.messageText = GetWindowTitle();
    alert.defaultButton = "OK";
    alert.informativeText = GetLocalizedString("Browser_Open_Failed");
    alert.selectableText = address;
    alert.RunModal();
}

void MacApp::Quit() {
    Platform::AppKit::Application::Shared().Terminate();
}

void MacApp::SetTitle() {
    if (Platform::AppKit::Window* window = TheWindow())
        window->SetTitle(GetWindowTitle());
}

void MacApp::Close() {
    BootstrapperAppDelegate* target = delegate;
    // The lambda captures the delegate pointer rather than this, because the delegate outlives the
    // controller and the call runs later.
    Platform::AppKit::Application::PerformOnMainThread([target] { target->WindowShouldClose(); });
}

void MacApp::DragWindow(float /*x*/, float /*y*/) {
    if (delegate != nullptr && delegate->View() != nullptr)
        delegate->View()->DragWindow();
}

void MacApp::ToggleMiniaturize() {
    Platform::AppKit::Window* window = TheWindow();
    if (window == nullptr)
        return;
    if (window->IsMiniaturized())
        window->Deminiaturize();
    else
        window->Miniaturize();
}

std::string MacApp::GetWindowTitle() {
    return ResolveText(GetBootstrap().IsSetupMode() ? "{WindowTitle_Setup}"
                                                    : "{WindowTitle_Launcher}");
}

Platform::AppKit::MenuItem* MacApp::FindMenuItem(const Platform::AppKit::Menu& menu,
                                                 const std::string& title) {
    // This menu's own items are tried before any submenu, so a direct match wins over one nested
    // under an earlier item.
    if (Platform::AppKit::MenuItem* item = menu.ItemWithTitle(title))
        return item;
    for (const auto& item : menu.items) {
        if (item->submenu) {
            if (Platform::AppKit::MenuItem* found = FindMenuItem(*item->submenu, title))
                return found;
        }
    }
    return nullptr;
}

}  // namespace Bootstrapper
