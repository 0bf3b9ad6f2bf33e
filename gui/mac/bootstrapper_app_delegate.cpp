/*
 * Runs the setup program with a window. RunWindowFrontEnd builds the menu, the window and the
 * delegate, and AwakeFromNib creates the controller and joins it to the view before the event loop
 * starts. From then on the timer runs Process, which asks for a redraw and ticks the controller.
 * Closing the window or a signal only asks the controller to quit, and ShouldTerminate refuses
 * while the engine runs. WillTerminate releases the controller but keeps the error flag for the
 * exit code.
 */
#include "gui/mac/bootstrapper_app_delegate.h"

#include <glib-unix.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>

#include "bootstrapper/bootstrap.h"
#include "bootstrapper/settings/settings_reader.h"
#include "bootstrapper/window/localized_strings.h"
#include "gui/strings/bundle_string_table.h"

namespace Bootstrapper {
namespace {

constexpr double kTickSeconds = 0.33;

// SIGINT and SIGTERM act like closing the window: a quit request.
gboolean OnQuitSignal(gpointer data) {
    // GLib calls this from the main loop and not in signal context, so ordinary code may run here.
    static_cast<BootstrapperAppDelegate*>(data)->WindowShouldClose();
    // Keeping the source lets a later signal through and leaves its id valid for g_source_remove.
    return G_SOURCE_CONTINUE;
}

// The main menu's item titles, replaced by their localised texts at start.
constexpr const char* kMenuIds[] = {"Menu_About", "Menu_Hide", "Menu_HideOthers", "Menu_ShowAll",
                                    "Menu_Quit"};

}  // namespace

BootstrapperAppDelegate::~BootstrapperAppDelegate() {
    if (view_ != nullptr)
        view_->InitGui(nullptr);
    if (window_ != nullptr && window_->ContentView() == view_.get())
        window_->SetContentView(nullptr);
}

bool BootstrapperAppDelegate::AwakeFromNib() {
    macApp = std::make_shared<MacApp>(this);
    view_ = std::make_unique<BootstrapperView>();
    view_->InitGui(macApp.get());
    if (RunAnswerer::Enabled())
        answerer_ = std::make_unique<RunAnswerer>(this);
    window_->SetContentView(view_.get());
    SettingsReader::Instance();
    // With startsEngine_ false the call is skipped and started is true. A failed start does not
    // cut the set-up short; the caller learns of it from the result.
    const bool started = !startsEngine_ || macApp->StartBootstrap();
    macApp->SetTitle();
    window_->MakeFirstResponder(view_.get());
    window_->SetIgnoresMouseEvents(false);
    LocalizeMainMenu();
    window_->Center();
    Platform::AppKit::Application::Shared().Activate(true);
    return started;
}

void BootstrapperAppDelegate::LocalizeMainMenu() {
    Platform::AppKit::Menu& menu = Platform::AppKit::Application::Shared().MainMenu();
    for (const char* id : kMenuIds) {
        const std::string text = GetLocalizedString(id);
        // The ids are the titles RunWindowFrontEnd gives the items, so both lists must match; an
        // id with no item is skipped.
        Platform::AppKit::MenuItem* item = MacApp::FindMenuItem(menu, id);
        if (item == nullptr)
            continue;
        if (item->submenu)
            item->submenu->title = text;
        item->title = text;
    }
}

void BootstrapperAppDelegate::DidFinishLaunching() {
    timer = Platform::AppKit::Timer::ScheduledRepeating(kTickSeconds, [this] { Process(); });
    // The first tick runs at once rather than a period later, so the first screen is not held
    // back by a third of a second at start.
    Platform::AppKit::Application::PerformOnMainThread([this] { Process(); });
}

Platform::AppKit::TerminateReply BootstrapperAppDelegate::ShouldTerminate() {
    if (macApp == nullptr || !macApp->GetBootstrap().IsRunning())
        return Platform::AppKit::kTerminateNow;
    // The controller asks for termination again when the engine has ended; IsRunning is false by
    // then and the answer is kTerminateNow.
    macApp->RequestQuit();
    return Platform::AppKit::kTerminateCancel;
}

void BootstrapperAppDelegate::WillTerminate() {
    if (macApp != nullptr)
        errorShown_ = macApp->ErrorShown();
    // The view holds a bare pointer, which has to go before the controller does. AwakeFromNib must
    // have run, since view_ is not checked.
    view_->InitGui(nullptr);
    macApp.reset();  // destroys the engine and joins its thread
}

bool BootstrapperAppDelegate::WindowShouldClose() {
    if (macApp != nullptr)
        macApp->RequestQuit();
    return false;
}

void BootstrapperAppDelegate::Process() {
    if (macApp == nullptr)
        return;
    if (window_ != nullptr && window_->ContentView() != nullptr)
        window_->ContentView()->SetNeedsDisplay(true);
    // Comes before the tick, while the view's last drawing still belongs to the screen noted by
    // the previous one.
    SaveRunScreenshot(false);
    macApp->UpdateTick();
    SaveRunScreenshot(true);
    if (answerer_ != nullptr)
        answerer_->Answer();
}

void BootstrapperAppDelegate::SaveRunScreenshot(bool afterTick) {
    const char* folder = std::getenv("OSTV_RUN_SCREENSHOTS");
    if (folder == nullptr || folder[0] == '\0' || window_ == nullptr || macApp == nullptr)
        return;
    if (afterTick) {
        // The tick may have shown another screen: it is saved once the view has drawn it.
        if (macApp->GetActiveScreenName() != seenScreen_) {
            seenScreen_ = macApp->GetActiveScreenName();
            seenDraws_ = view_->DrawCount();
        }
        return;
    }
    // Example: a tick shows a new screen at draw count 7. While the count is still 7 nothing is
    // saved; at 8 the screen has been drawn and is written once, as savedScreen_ then equals
    // seenScreen_.
    if (seenScreen_.empty() || seenScreen_ == savedScreen_ || view_->DrawCount() <= seenDraws_)
        return;
    // A failed save leaves savedScreen_ alone, so the next tick tries again.
    if (window_->SaveScreenshot(std::string(folder) + "/" + seenScreen_ + ".png"))
        savedScreen_ = seenScreen_;
}

int RunWindowFrontEnd() {
    // Before the engine exists: its constructor already asks the table for the language.
    LoadBundleStringTable();
    Platform::AppKit::Application& app = Platform::AppKit::Application::Shared();

    // What an interface file would hold: the menu, the window, the delegate.
    Platform::AppKit::MenuItem* appItem = app.MainMenu().AddItem("Ostravel Setup");
    appItem->submenu = std::make_unique<Platform::AppKit::Menu>("Ostravel Setup");
    Platform::AppKit::Menu& appMenu = *appItem->submenu;
    BootstrapperAppDelegate delegate;
    CustomWindow window(Platform::AppKit::Rect{{0, 0}, {480, 320}}, 0, 2, false);
    appMenu.AddItem("Menu_About", [&] {
        Platform::AppKit::Alert about;
        about.messageText = window.Title();
        about.informativeText = kProgramVersionText;
        about.RunModal();
    });
    appMenu.AddItem("Menu_Hide", [&] { window.Miniaturize(); });
    appMenu.AddItem("Menu_HideOthers");
    appMenu.AddItem("Menu_ShowAll", [&] { window.Deminiaturize(); });
    appMenu.AddItem("Menu_Quit", [&] { app.Terminate(); });

    // Has to come before AwakeFromNib, which uses window_ without a check.
    delegate.setWindow(&window);
    window.SetDelegate(&delegate);
    app.SetDelegate(&delegate);
    if (!delegate.AwakeFromNib()) {
        std::cerr << "ostravel-setup: the engine's thread could not be started" << std::endl;
        // The event loop never ran, so the controller is released by hand here.
        delegate.WillTerminate();
        app.SetDelegate(nullptr);
        window.SetDelegate(nullptr);
        return 1;
    }
    const guint interrupt = g_unix_signal_add(SIGINT, &OnQuitSignal, &delegate);
    const guint terminate = g_unix_signal_add(SIGTERM, &OnQuitSignal, &delegate);
    app.Run();
    // Both sources carry a pointer to the local delegate, so they go before it does.
    g_source_remove(interrupt);
    g_source_remove(terminate);
    app.SetDelegate(nullptr);
    window.SetDelegate(nullptr);
    return delegate.ErrorShown() ? 1 : 0;
}

}  // namespace Bootstrapper
