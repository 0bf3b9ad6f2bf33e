// The windowed front end on a virtual display (Xvfb), in this process: the first screens in the
// two modes (time moved through the clock seam), the screens driven with synthetic input (GDK's
// test utilities, XTest underneath) and saved as screenshots, the install form's notices and EULA
// gating, quitting with and without a running engine, dragging the window, a double click across
// a screen change, Return on every screen through the display's keyboard, the window's fixed
// size, and an address the browser cannot open.
//
// Screenshots go to the test's working folder, or to OSTV_SCREENSHOT_FOLDER when it is set
// (`make screenshots` points it at docs/screenshots).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "bootstrapper/bootstrap.h"
#include "bootstrapper/settings/settings.h"
#include "bootstrapper/window/localized_strings.h"
#include "gui/engine_answers_test_support.h"
#include "gui/mac/bootstrapper_app_delegate.h"
#include "gui/strings/bundle_string_table.h"
#include "gui/ui/button.h"
#include "gui/ui/label.h"
#include "gui/ui/screen.h"
#include "gui/ui/selector.h"
#include "platform/appkit/appkit.h"
#include "platform/appkit/gtk_leaks_test_support.h"
#include "platform/appkit/x11_test_support.h"
#include "platform/appkit/xvfb_test_support.h"
#include "platform/browser/browser.h"
#include "platform/clock/clock.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace Bootstrapper {
namespace {

using Platform::AppKit::Application;
using Platform::AppKit::testing::OpenDialog;

// ---- The clock seam: a clock that stands still unless a test moves it ----

std::atomic<uint64_t> g_fakeTicks{0};

uint64_t FakeTicks() {
    return g_fakeTicks.load();
}

class ScopedFakeClock {
public:
    ScopedFakeClock() {
        g_fakeTicks.store(Platform::Clock::GetTicks());
        Platform::Clock::testing::SetTicksSource(&FakeTicks);
    }
    ~ScopedFakeClock() { Platform::Clock::testing::SetTicksSource(nullptr); }
    void AdvanceMs(uint64_t ms) { g_fakeTicks.fetch_add(ms * 1000000ull); }
};

// ---- Event pumping ----

// Window tests wait longer than the layer's: each runs the engine's start-up first.
bool PumpUntil(const std::function<bool()>& done) {
    return Platform::AppKit::testing::PumpUntil(done, std::chrono::seconds(20));
}

using Platform::AppKit::testing::PumpPending;

// A copy of the built bundle whose settings say launcher mode.
std::string MakeLauncherBundle(const std::string& folder) {
    const std::string bundle = folder + "/Ostravel Setup.app";
    const std::string copy = "cp -r '" + std::string(OSTV_SETUP_BUNDLE) + "' '" + bundle + "'";
    if (std::system(copy.c_str()) != 0)
        return std::string();
    const std::string settingsPath = bundle + "/Contents/Resources/Settings.json";
    std::ifstream in(settingsPath);
    std::string settings((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string from = "\"IsLauncher\": false";
    const size_t at = settings.find(from);
    if (at == std::string::npos)
        return std::string();
    settings.replace(at, from.size(), "\"IsLauncher\": true");
    std::ofstream(settingsPath, std::ios::trunc) << settings;
    return bundle;
}

InstallFormInfo FormWithStatus(int32_t status) {
    InstallFormInfo form;
    form.installPath = "/Applications/Ostravel";
    form.parentPath = "/Applications";
    form.folderName = "Ostravel";
    form.requiredSpace = 3ll << 30;
    form.folderError = status;
    return form;
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Platform::AppKit::testing::XvfbServer::Display() == nullptr) {
            if (!Platform::AppKit::testing::XvfbServer::Installed())
                GTEST_SKIP() << Platform::AppKit::testing::XvfbServer::SkipReason();
            FAIL() << Platform::AppKit::testing::XvfbServer::SkipReason();
        }
        ASSERT_TRUE(Application::Init()) << "the virtual display could not be opened";
        ASSERT_TRUE(temp_.ok());
        Settings::ResetForTesting();  // each test's bundle is read afresh
        bundle_ = std::make_unique<ostv::testing::ScopedEnv>("OSTV_MAIN_BUNDLE", OSTV_SETUP_BUNDLE);
        logs_ = std::make_unique<ostv::testing::ScopedEnv>("OSTV_LOG_FOLDER", temp_.path().c_str());
        // The analytics events ask for the user's UUID, which is made and stored on first use.
        prefs_ = std::make_unique<ostv::testing::ScopedEnv>("OSTV_PREFERENCES_DIR",
                                                            temp_.path().c_str());
        static bool loaded = false;
        if (!loaded) {
            loaded = true;
            LoadBundleStringTable();
        }
        SetCurrentLanguage("enUS");
    }

    void TearDown() override {
        Application::Shared().SetDelegate(nullptr);
        delegate_.reset();
        window_.reset();
        bundle_.reset();
        Settings::ResetForTesting();
    }

    // The window, the delegate and its controller, as the program lays them out; the engine's
    // thread is started only when `startEngine` is set.
    void Build(bool startEngine, const std::string& bundle = OSTV_SETUP_BUNDLE) {
        bundle_.reset();
        bundle_ = std::make_unique<ostv::testing::ScopedEnv>("OSTV_MAIN_BUNDLE", bundle.c_str());
        window_ =
            std::make_unique<CustomWindow>(Platform::AppKit::Rect{{0, 0}, {480, 320}}, 0, 2, false);
        delegate_ = std::make_unique<BootstrapperAppDelegate>();
        delegate_->setWindow(window_.get());
        delegate_->SetStartsEngine(startEngine);
        window_->SetDelegate(delegate_.get());
        Application::Shared().SetDelegate(delegate_.get());
        ASSERT_TRUE(delegate_->AwakeFromNib());
    }

    MacApp& App() { return *delegate_->Controller(); }
    std::string ScreenName() { return App().GetActiveScreenName(); }

    // One timer period's work, then the window's pending events and drawing.
    void Tick() {
        delegate_->Process();
        PumpPending();
    }
    // Ticks until `done` holds (at most 50 ticks).
    bool TickUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 50 && !done(); ++i)
            Tick();
        return done();
    }

    // The widget's centre in GTK's top-down window coordinates.
    static void CentreOf(const ui::Layer& layer, double viewHeight, int* x, int* y) {
        *x = static_cast<int>(layer.x + layer.width / 2);
        *y = static_cast<int>(viewHeight - (layer.y + layer.height / 2));
    }

    // The widget of the active screen with the id `name`, else the first one bound to the action
    // `name`, else the button of the language panel whose id is `name`; null when none.
    ui::Layer* FindWidget(const std::string& name) {
        ui::Screen* screen = App().GetActiveScreen();
        if (screen == nullptr)
            return nullptr;
        if (ui::Layer* layer = screen->Find<ui::Layer>(name))
            return layer;
        for (const auto& layer : screen->layers) {
            if (layer->action == name)
                return layer.get();
        }
        if (auto* panel = screen->Find<ui::RadioButtonPanel>("panel")) {
            for (ui::Selectable* member : panel->group.members) {
                if (member->id == name)
                    return member;
            }
        }
        return nullptr;
    }

    // Waits until the view takes input again after the last screen change, as a user's next
    // click comes after the double-click interval.
    void WaitForInput() {
        ASSERT_TRUE(PumpUntil([&] { return delegate_->View()->AcceptsInput(); }));
    }

    // Clicks the widget `name` (see FindWidget) of the active screen with the primary button,
    // once the view takes input; with `done`, waits until it holds (the click has arrived and
    // acted).
    void Click(const std::string& name, const std::function<bool()>& done = nullptr) {
        WaitForInput();
        ui::Layer* layer = FindWidget(name);
        ASSERT_NE(layer, nullptr) << name;
        int x = 0, y = 0;
        CentreOf(*layer, delegate_->View()->Frame().size.height, &x, &y);
        GdkWindow* gdk = gtk_widget_get_window(delegate_->View()->Widget());
        ASSERT_TRUE(PumpUntil([&] { return gdk_window_is_viewable(gdk); }));
        gdk_test_simulate_button(gdk, x, y, 1, GdkModifierType(0), GDK_BUTTON_PRESS);
        gdk_test_simulate_button(gdk, x, y, 1, GdkModifierType(0), GDK_BUTTON_RELEASE);
        PumpPending();
        if (done) {
            ASSERT_TRUE(PumpUntil(done)) << "clicked " << name;
        }
    }

    // The install form of a valid form, past the interstitial screen (which later forms then
    // skip).
    void ShowInstallFormPastTheInterstitial() {
        App().PostTask([this] { App().DisplayInterstitial(FormWithStatus(0)); });
        ASSERT_TRUE(TickUntil([&] { return ScreenName() == "interstitial"; }));
        Click("continue_install");
        ASSERT_TRUE(TickUntil([&] { return ScreenName() == "splash"; }));
    }

    // Saves what the window shows, read back from the display, as <name>.png.
    void Screenshot(const std::string& name) {
        // What the display shows once the view has drawn the screen now active.
        const int before = delegate_->View()->DrawCount();
        gtk_widget_queue_draw(delegate_->View()->Widget());
        ASSERT_TRUE(PumpUntil([&] { return delegate_->View()->DrawCount() > before; })) << name;
        PumpPending();
        const char* folder = std::getenv("OSTV_SCREENSHOT_FOLDER");
        const std::string path =
            std::string(folder != nullptr && folder[0] != '\0' ? folder : ".") + "/" + name +
            ".png";
        EXPECT_TRUE(window_->SaveScreenshot(path)) << path;
    }

    // Saves the whole display (the window and any dialog over it) as <name>.png, beside the
    // screenshots.
    static void SaveDisplay(const std::string& name) {
        PumpPending();
        GdkWindow* root = gdk_get_default_root_window();
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                     gdk_window_get_height(root));
        ASSERT_NE(shot, nullptr);
        const char* folder = std::getenv("OSTV_SCREENSHOT_FOLDER");
        const std::string path =
            std::string(folder != nullptr && folder[0] != '\0' ? folder : ".") + "/" + name +
            ".png";
        EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr) != FALSE) << path;
        g_object_unref(shot);
    }

    ostv::testing::TempFolder temp_;
    std::unique_ptr<ostv::testing::ScopedEnv> logs_;
    std::unique_ptr<ostv::testing::ScopedEnv> prefs_;
    std::unique_ptr<ostv::testing::ScopedEnv> bundle_;
    std::unique_ptr<CustomWindow> window_;
    std::unique_ptr<BootstrapperAppDelegate> delegate_;
};

TEST_F(WindowTest, SetupModeShowsTheBootstrapScreenAtTheFirstTick) {
    Build(false);
    EXPECT_FALSE(window_->IsVisible()) << "no screen, no window before the first tick";
    EXPECT_EQ(App().GetActiveScreen(), nullptr);
    Tick();
    EXPECT_EQ(ScreenName(), "bootstrap");
    EXPECT_TRUE(window_->IsVisible());
    const Platform::AppKit::Rect frame = window_->Frame();
    EXPECT_EQ(frame.size.width, App().GetActiveScreen()->layers.front()->width);
    EXPECT_EQ(frame.size.height, App().GetActiveScreen()->layers.front()->height);
    EXPECT_EQ(window_->Title(), GetLocalizedString("WindowTitle_Setup"));
}

TEST_F(WindowTest, LauncherModeShowsNothingForTheFirst1500Milliseconds) {
    const std::string bundle = MakeLauncherBundle(temp_.path());
    ASSERT_FALSE(bundle.empty());
    ScopedFakeClock clock;
    Build(false, bundle);
    ASSERT_FALSE(App().GetBootstrap().IsSetupMode());
    for (uint64_t step : {0, 500, 999}) {  // 0, 500 and 1499 ms after the start
        clock.AdvanceMs(step);
        Tick();
        EXPECT_EQ(App().GetActiveScreen(), nullptr);
        EXPECT_FALSE(window_->IsVisible());
    }
    clock.AdvanceMs(1);
    Tick();
    EXPECT_EQ(ScreenName(), "bootstrap");
    EXPECT_TRUE(window_->IsVisible());
    EXPECT_EQ(window_->Title(), GetLocalizedString("WindowTitle_Launcher"));
}

// The screens in the order of a run, reached through the window with synthetic clicks where a
// user would click; each is saved as a screenshot.
TEST_F(WindowTest, ScreensOfARunDrivenBySyntheticInput) {
    Build(false);
    App().SetRequestedUiState(UISTATE_RUNNING_LANGUAGE);
    Tick();
    ASSERT_EQ(ScreenName(), "language");
    Screenshot("language");

    Click("deDE", [] { return GetCurrentLanguage() == "deDE"; });  // the texts change at once
    EXPECT_EQ(window_->Title(), GetLocalizedString("WindowTitle_Setup"));
    Click("enUS", [] { return GetCurrentLanguage() == "enUS"; });
    Click("selected_language");
    Tick();
    ASSERT_EQ(ScreenName(), "bootstrap");
    App().SetProgressZone(ZONE_REPLACESETUP, 0.5f);
    Tick();
    Screenshot("bootstrap");

    App().PostTask([this] { App().DisplayInterstitial(FormWithStatus(0)); });
    ASSERT_TRUE(TickUntil([&] { return ScreenName() == "interstitial"; }));
    Screenshot("interstitial");
    Click("continue_install");
    ASSERT_TRUE(TickUntil([&] { return ScreenName() == "splash"; }));
    Screenshot("install-form");

    App().SetRequestedUiState(UISTATE_RUNNING_INSTALL_PROGRESS);
    Tick();
    ASSERT_EQ(ScreenName(), "install");
    App().SetProgressZone(ZONE_INSTALLCLIENT_WEB, 0.45f);
    Tick();
    Screenshot("progress");

    App().SetError("BLZOSTV00000005", "The disk is full.", false);
    ASSERT_TRUE(TickUntil([&] { return ScreenName() == "error"; }));
    Screenshot("error");
}

TEST_F(WindowTest, InstallFormNoticesAndTheEulaBoxGateTheInstallButton) {
    Build(false);
    Tick();
    // Past the interstitial once, so each later form goes straight to the form.
    ShowInstallFormPastTheInterstitial();
    ui::Screen* splash = App().GetActiveScreen();
    auto* button = splash->Find<ui::Button>("install_button");
    auto* notice = splash->Find<ui::Label>("install_form_error");
    auto* eula = splash->Find<ui::Selectable>("eula_shortcut_checkbox");
    ASSERT_NE(button, nullptr);
    ASSERT_NE(notice, nullptr);
    ASSERT_NE(eula, nullptr);

    const struct {
        const char* name;
        int32_t status;
        bool tickEula;
        const char* noticeId;  // null: hidden
        bool enabled;
    } cases[] = {
        {"insufficient space", 801, true, "Notice_InsufficientSpace", false},
        {"invalid folder", 800, true, "Notice_InvalidInstallFolder", false},
        {"invalid folder name", 808, true, "Notice_InvalidFolderName", false},
        {"unknown problem", 802, true, nullptr, false},
        {"valid, EULA not ticked", 0, false, nullptr, false},
        {"valid, EULA ticked", 0, true, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (eula->selected) {
            Click("eula_shortcut_checkbox", [&] { return !eula->selected; });  // start unticked
        }
        App().PostTask(
            [this, status = c.status] { App().DisplayInterstitial(FormWithStatus(status)); });
        Tick();
        EXPECT_EQ(button->state, ui::BUTTONSTATE_DISABLED) << "not ticked yet";
        if (c.tickEula) {
            Click("eula_shortcut_checkbox", [&] { return eula->selected; });
        }
        Tick();
        EXPECT_EQ(notice->visible, c.noticeId != nullptr);
        if (c.noticeId != nullptr) {
            EXPECT_EQ(notice->displayText, GetLocalizedString(c.noticeId));
        }
        EXPECT_EQ(button->state != ui::BUTTONSTATE_DISABLED, c.enabled) << button->state;
    }
}

// The controller's engine runs; it waits on the language screen until it is told to quit, and
// then stops at once, so the window's part is what is checked: the termination is refused while
// the engine runs, the status line says "Close_Waiting", and the application ends once the
// engine has stopped.
TEST_F(WindowTest, QuitWhileTheEngineRunsWaitsForItWithCloseWaiting) {
    Build(true);
    Application& app = Application::Shared();
    bool quitAsked = false;
    bool keptRunning = false;
    bool sawCloseWaiting = false;
    bool lastSeenRunning = true;
    const std::string closeWaiting = GetLocalizedString("Close_Waiting");
    auto watcher = Platform::AppKit::Timer::ScheduledRepeating(0.02, [&] {
        MacApp* macApp = delegate_->Controller();
        if (macApp == nullptr)
            return;
        if (!quitAsked) {
            if (macApp->GetUIState() != UISTATE_RUNNING_INVISIBLE &&
                macApp->GetBootstrap().IsRunning()) {
                quitAsked = true;
                app.Terminate();  // what the menu's Quit does
            }
            return;
        }
        keptRunning = keptRunning || macApp->IsQuitRequested();
        sawCloseWaiting = sawCloseWaiting || macApp->GetStatusText() == closeWaiting;
        lastSeenRunning = macApp->GetBootstrap().IsRunning();
    });
    app.Run();  // returns when the application has terminated
    EXPECT_TRUE(quitAsked);
    EXPECT_TRUE(keptRunning) << "the termination was refused and became a quit request";
    EXPECT_TRUE(sawCloseWaiting);
    EXPECT_FALSE(lastSeenRunning) << "the application ended before the engine had stopped";
    EXPECT_EQ(delegate_->Controller(), nullptr) << "released when the application terminated";
}

TEST_F(WindowTest, QuitAfterTheEngineStoppedExitsAtOnce) {
    Build(false);  // an engine that does not run
    Application& app = Application::Shared();
    int ticks = 0;
    auto counter = Platform::AppKit::Timer::ScheduledRepeating(0.33, [&] { ++ticks; });
    Application::PerformOnMainThread([&] { app.Terminate(); });
    app.Run();
    EXPECT_EQ(ticks, 0);
    EXPECT_EQ(delegate_->Controller(), nullptr);
}

// The widget's centre in GTK's top-down coordinates of the view.
void CentreInView(const ui::Layer& layer, double viewHeight, int* x, int* y) {
    *x = static_cast<int>(layer.x + layer.width / 2);
    *y = static_cast<int>(viewHeight - (layer.y + layer.height / 2));
}

// The language screen's Continue and the bootstrap screen's Cancel sit on the same spot, so the
// second click of a double click on Continue would cancel the setup. Input is dropped for the
// display's double-click interval after each screen change, and a press made on one screen never
// completes a click on another.
TEST_F(WindowTest, DoubleClickAcrossAScreenChangeActsOnlyOnTheFirstScreen) {
    ScopedFakeClock clock;
    GtkSettings* settings = gtk_settings_get_default();
    int savedInterval = 0;
    g_object_get(settings, "gtk-double-click-time", &savedInterval, nullptr);
    const struct {
        const char* name;
        int intervalMs;  // the display's setting
    } cases[] = {{"GTK's default interval", 400}, {"a desktop's shorter interval", 250}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_object_set(settings, "gtk-double-click-time", c.intervalMs, nullptr);
        Build(false);
        App().SetRequestedUiState(UISTATE_RUNNING_LANGUAGE);
        Tick();
        ASSERT_EQ(ScreenName(), "language");
        ui::Layer* cont = FindWidget("language_button");
        ASSERT_NE(cont, nullptr);
        GdkWindow* gdk = gtk_widget_get_window(delegate_->View()->Widget());
        ASSERT_TRUE(PumpUntil([&] { return gdk_window_is_viewable(gdk); }));
        int x = 0, y = 0;
        CentreInView(*cont, delegate_->View()->Frame().size.height, &x, &y);
        auto press = [&] {
            gdk_test_simulate_button(gdk, x, y, 1, GdkModifierType(0), GDK_BUTTON_PRESS);
            PumpPending();
        };
        auto release = [&] {
            gdk_test_simulate_button(gdk, x, y, 1, GdkModifierType(0), GDK_BUTTON_RELEASE);
            PumpPending();
        };
        clock.AdvanceMs(c.intervalMs);  // the language screen has settled

        // The double click: the first click continues, the second lands on Cancel at once.
        press();
        release();
        ASSERT_EQ(ScreenName(), "bootstrap");
        ui::Layer* cancel = FindWidget("exit_button");
        ASSERT_NE(cancel, nullptr);
        ASSERT_TRUE(cancel->HitTest(cont->x + cont->width / 2, cont->y + cont->height / 2))
            << "Cancel is drawn where Continue was";
        clock.AdvanceMs(c.intervalMs - 1);
        press();
        release();
        Tick();
        EXPECT_FALSE(App().IsQuitRequested()) << "the second click was taken";

        // Pressed within the interval, released after it: no click either.
        press();
        clock.AdvanceMs(1);
        release();
        Tick();
        EXPECT_FALSE(App().IsQuitRequested());

        // A press on one screen, the screen changes (the engine's doing), the release on the
        // next one, and on an earlier screen shown again: nothing acts.
        press();
        App().SetRequestedUiState(UISTATE_RUNNING_LANGUAGE);
        Tick();
        ASSERT_EQ(ScreenName(), "language");
        clock.AdvanceMs(c.intervalMs);
        release();
        App().SetRequestedUiState(UISTATE_RUNNING_BOOTSTRAP);
        Tick();
        ASSERT_EQ(ScreenName(), "bootstrap");
        clock.AdvanceMs(c.intervalMs);
        release();
        Tick();
        EXPECT_FALSE(App().IsQuitRequested()) << "a press from an earlier showing completed";
        EXPECT_NE(dynamic_cast<ui::Button*>(cancel)->state, ui::BUTTONSTATE_DOWN)
            << "left drawn pressed";

        // Once the interval has passed, a click on Cancel is a click.
        press();
        release();
        ASSERT_TRUE(PumpUntil([&] { return App().IsQuitRequested(); }));
        TearDown();
    }
    g_object_set(settings, "gtk-double-click-time", savedInterval, nullptr);
}

// Counts the key presses that reach any GTK window; the window's own handler stops the signal,
// so a hook on the emission sees them first.
gboolean CountKeyPress(GSignalInvocationHint*, guint, const GValue*, gpointer data) {
    ++*static_cast<int*>(data);
    return TRUE;
}

// Return (and keypad Enter) on every screen, pressed on the display's keyboard with the window
// focused as a window manager focuses it: the key travels the real path (server focus, GDK,
// the window, the view) to each screen's default action.
TEST_F(WindowTest, ReturnOnEachScreenThroughTheFocusedWindow) {
    ScopedFakeClock clock;
    int keyPresses = 0;
    const guint signal = g_signal_lookup("key-press-event", GTK_TYPE_WIDGET);
    const gulong hook = g_signal_add_emission_hook(signal, 0, &CountKeyPress, &keyPresses, nullptr);
    auto answers = std::make_shared<testing::RecordingAnswers>();

    auto toInterstitial = [&] {
        App().PostTask([this] { App().DisplayInterstitial(FormWithStatus(0)); });
        Tick();
        Tick();
    };
    auto toInstallForm = [&](bool tickEula) {
        toInterstitial();
        App().GetActiveScreen()->Find<ui::Button>("continue_button")->Activate();
        Tick();
        if (tickEula) {
            ui::Layer* eula = FindWidget("eula_shortcut_checkbox");
            eula->Activate();
        }
    };
    auto toUpdateForm = [&] {
        toInstallForm(false);
        App().PostTask([this] { App().DisplayUpdateForm(); });
        Tick();
        Tick();
        FindWidget("eula_shortcut_checkbox")->Activate();
    };
    const struct {
        const char* name;
        std::function<void()> show;
        const char* screen;
        KeySym key;
        std::vector<std::string> answered;
        bool quits;
    } cases[] = {
        {"language: nothing",
         [&] {
             App().SetRequestedUiState(UISTATE_RUNNING_LANGUAGE);
             Tick();
         },
         "language",
         XK_Return,
         {},
         false},
        {"bootstrap: nothing", [&] { Tick(); }, "bootstrap", XK_Return, {}, false},
        {"interstitial: nothing", toInterstitial, "interstitial", XK_Return, {}, false},
        {"install form, licence not accepted: nothing",
         [&] { toInstallForm(false); },
         "splash",
         XK_Return,
         {},
         false},
        {"install form: install",
         [&] { toInstallForm(true); },
         "splash",
         XK_Return,
         {"SetCreateShortcut 1", "ConfirmInstall"},
         false},
        {"install form, keypad Enter: install",
         [&] { toInstallForm(true); },
         "splash",
         XK_KP_Enter,
         {"SetCreateShortcut 1", "ConfirmInstall"},
         false},
        {"update form: update", toUpdateForm, "splash", XK_Return, {"ConfirmUpdate"}, false},
        {"screen with Play: nothing",
         [&] {
             App().SetRequestedUiState(UISTATE_RUNNING_INSTALL_PROGRESS);
             Tick();
             App().SetProgressZone(ZONE_UPDATECOMPLETE, 1.0f);
             Tick();
             ASSERT_NE(dynamic_cast<ui::Button*>(FindWidget("launch_button"))->state,
                       ui::BUTTONSTATE_DISABLED);
         },
         "install",
         XK_Return,
         {},
         false},
        {"error: close",
         [&] {
             App().SetError("BLZOSTV00000005", "The disk is full.", false);
             Tick();
         },
         "error",
         XK_Return,
         {},
         true},
        {"error, keypad Enter: close",
         [&] {
             App().SetError("BLZOSTV00000005", "The disk is full.", false);
             Tick();
         },
         "error",
         XK_KP_Enter,
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Build(false);
        App().SetEngineAnswers(answers);
        c.show();
        ASSERT_EQ(ScreenName(), c.screen);
        answers->calls.clear();
        clock.AdvanceMs(1000);  // past the double-click interval of the last screen change
        GtkWidget* top = window_->Widget();
        ASSERT_TRUE(PumpUntil([&] { return gdk_window_is_viewable(gtk_widget_get_window(top)); }));
        Platform::AppKit::testing::FocusThroughServer(top);
        ASSERT_TRUE(PumpUntil([&] { return Platform::AppKit::testing::HasServerFocus(top); }));
        const int before = keyPresses;
        ASSERT_TRUE(Platform::AppKit::testing::PressKeyThroughServer(c.key));
        ASSERT_TRUE(PumpUntil([&] { return keyPresses > before; })) << "the key did not arrive";
        if (c.quits) {
            EXPECT_TRUE(PumpUntil([&] { return App().IsQuitRequested(); }));
        } else {
            PumpPending();
            EXPECT_FALSE(App().IsQuitRequested());
        }
        EXPECT_EQ(answers->calls, c.answered);
        TearDown();
    }
    g_signal_remove_emission_hook(signal, hook);
}

TEST_F(WindowTest, ResizingOrMaximisingFromOutsideKeepsTheScreensSize) {
    Build(false);
    Tick();
    ASSERT_EQ(ScreenName(), "bootstrap");
    GtkWidget* top = window_->Widget();
    ASSERT_TRUE(PumpUntil([&] { return gdk_window_is_viewable(gtk_widget_get_window(top)); }));
    const int w = static_cast<int>(App().GetActiveScreen()->layers.front()->width);
    const int h = static_cast<int>(App().GetActiveScreen()->layers.front()->height);
    Platform::AppKit::testing::ForeignClient windowManager;
    ASSERT_TRUE(windowManager.ok());
    const ::Window xid = Platform::AppKit::testing::XWindowOf(top);
    auto keptItsSize = [&] {
        int width = 0, height = 0;
        return windowManager.Size(xid, &width, &height) && width == w && height == h;
    };
    ASSERT_TRUE(PumpUntil(keptItsSize));
    const struct {
        const char* name;
        std::function<void()> ask;
    } asks[] = {
        {"resized to fill the screen", [&] { windowManager.Resize(xid, 1280, 800); }},
        {"maximised", [&] { gtk_window_maximize(GTK_WINDOW(top)); }},
    };
    for (const auto& a : asks) {
        SCOPED_TRACE(a.name);
        a.ask();
        PumpPending();
        EXPECT_TRUE(PumpUntil(keptItsSize));
        XSizeHints hints{};
        ASSERT_TRUE(windowManager.SizeHints(xid, &hints));
        EXPECT_EQ(hints.min_width, w);
        EXPECT_EQ(hints.max_width, w);
        EXPECT_EQ(hints.min_height, h);
        EXPECT_EQ(hints.max_height, h);
    }
    Tick();
    Screenshot("after-resize");
}

// Without an opener (no xdg-open), a click on the EULA link shows the address in an alert where
// it can be selected and copied; the window stays up behind it.
TEST_F(WindowTest, LinkTheBrowserCannotOpenShowsItsAddressInAnAlert) {
    Build(false);
    Tick();
    ShowInstallFormPastTheInterstitial();
    Corvalen::URL::SetOpenerProgramForTesting(temp_.path() + "/no-opener");
    std::string informative;
    std::string address;
    bool selectable = false;
    bool windowShown = false;
    auto user = Platform::AppKit::Timer::ScheduledRepeating(0.02, [&] {
        GtkWidget* alert = OpenDialog(GTK_TYPE_MESSAGE_DIALOG);
        if (alert == nullptr || !address.empty())
            return;
        gchar* text = nullptr;
        g_object_get(alert, "secondary-text", &text, nullptr);
        informative = text != nullptr ? text : "";
        g_free(text);
        GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(alert));
        GList* children = gtk_container_get_children(GTK_CONTAINER(area));
        for (GList* at = children; at != nullptr; at = at->next) {
            GtkWidget* child = GTK_WIDGET(at->data);
            if (GTK_IS_LABEL(child) && gtk_label_get_selectable(GTK_LABEL(child))) {
                selectable = true;
                address = gtk_label_get_text(GTK_LABEL(child));
            }
        }
        g_list_free(children);
        windowShown = window_->IsVisible();
        SaveDisplay("address-alert");
        Application::Shared().StopModal(1);
    });
    Click("eula_link", [&] { return !address.empty(); });
    Corvalen::URL::SetOpenerProgramForTesting(std::string());
    EXPECT_EQ(informative, GetLocalizedString("Browser_Open_Failed"));
    EXPECT_TRUE(selectable);
    const std::string redirect = Settings::Instance().RedirectHost;
    EXPECT_EQ(address, "https://" + redirect + "/" + App().GetLocator().GetProductUidUpper() + "/" +
                           App().GetLocator().GetLocaleCode() + "/installer/eula");
    EXPECT_TRUE(windowShown);
}

// A motion event with the primary button held at the pointer's place, put into GDK's queue (the
// press was a synthetic event, so the display itself does not know the button is down).
void MoveWithButtonHeld(GdkWindow* window, GdkDevice* pointer) {
    int ox = 0, oy = 0, px = 0, py = 0;
    gdk_window_get_origin(window, &ox, &oy);
    gdk_device_get_position(pointer, nullptr, &px, &py);
    GdkEvent* event = gdk_event_new(GDK_MOTION_NOTIFY);
    event->motion.window = GDK_WINDOW(g_object_ref(window));
    event->motion.send_event = TRUE;
    event->motion.time = GDK_CURRENT_TIME;
    event->motion.x = px - ox;
    event->motion.y = py - oy;
    event->motion.x_root = px;
    event->motion.y_root = py;
    event->motion.state = GDK_BUTTON1_MASK;
    gdk_event_set_device(event, pointer);
    gdk_event_put(event);
    gdk_event_free(event);
}

TEST_F(WindowTest, DraggingNeverLiftsTheWindowAboveTheVisibleArea) {
    Build(false);
    Tick();
    ASSERT_EQ(ScreenName(), "bootstrap");
    const Platform::AppKit::Rect visible = Platform::AppKit::MainScreen().visibleFrame;
    const double top = visible.origin.y + visible.size.height;
    window_->SetFrameOrigin(Platform::AppKit::Point{200, 200});
    PumpPending();
    GdkWindow* gdk = gtk_widget_get_window(delegate_->View()->Widget());
    ASSERT_TRUE(PumpUntil([&] { return gdk_window_is_viewable(gdk); }));
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    GdkScreen* screen = gdk_screen_get_default();
    const double height = window_->Frame().size.height;

    // Press in the frame's drag strip (20 points below the window's top edge), 100 points in.
    WaitForInput();
    gdk_test_simulate_button(gdk, 100, 20, 1, GdkModifierType(0), GDK_BUTTON_PRESS);
    PumpPending();
    const struct {
        const char* name;
        int dx;  // pointer movement, screen points, rightwards
        int dy;  // and upwards
    } moves[] = {
        {"up far beyond the top", 0, 5000},
        {"sideways", 150, 0},
        {"down", 0, -300},
    };
    const double screenHeight = Platform::AppKit::MainScreen().frame.size.height;
    const double pressedX = 100;  // the pressed point in window points
    const double pressedY = height - 20;
    for (const auto& m : moves) {
        SCOPED_TRACE(m.name);
        int px = 0, py = 0;
        gdk_device_get_position(pointer, nullptr, &px, &py);
        // A pointer beyond the screen stops at its edge; the window follows the pointer.
        const int tx = std::max(0, px + m.dx);
        const int ty = std::max(0, py - m.dy);
        gdk_device_warp(pointer, screen, tx, ty);
        MoveWithButtonHeld(gdk, pointer);
        const double expectedX = tx - pressedX;
        double expectedY = (screenHeight - ty) - pressedY;
        if (expectedY + height > top)
            expectedY = top - height;
        ASSERT_TRUE(PumpUntil([&] {
            return window_->Frame().origin.x == expectedX && window_->Frame().origin.y == expectedY;
        })) << window_->Frame().origin.x
            << "," << window_->Frame().origin.y;
        EXPECT_LE(window_->Frame().origin.y + height, top);
    }
    gdk_test_simulate_button(gdk, 100, 20, 1, GdkModifierType(0), GDK_BUTTON_RELEASE);
    PumpPending();
}

TEST_F(WindowTest, EachScreenFitsTheWindowGrowingAroundItsCentreAndShrinkingToItsCorner) {
    Build(false);
    Tick();
    ASSERT_EQ(ScreenName(), "bootstrap");
    const double w = App().GetActiveScreen()->layers.front()->width;
    const double h = App().GetActiveScreen()->layers.front()->height;
    const double screenHeight = Platform::AppKit::MainScreen().frame.size.height;
    const struct {
        const char* name;
        Platform::AppKit::Rect before;
        Platform::AppKit::Point after;
    } cases[] = {
        {"smaller window grows around its centre", {{300, 200}, {w - 100, h - 60}}, {250, 170}},
        {"growth stops below the top of the screen",
         {{300, screenHeight - h + 50}, {w - 100, h - 60}},
         {250, screenHeight - h}},
        {"larger window shrinks towards its bottom-left corner",
         {{40, 30}, {w + 200, h + 100}},
         {40, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        window_->SetFrame(c.before, false);
        App().OnScreenChanged();
        const Platform::AppKit::Rect frame = window_->Frame();
        EXPECT_EQ(frame.origin.x, c.after.x);
        EXPECT_EQ(frame.origin.y, c.after.y);
        EXPECT_EQ(frame.size.width, w);
        EXPECT_EQ(frame.size.height, h);
    }
}

TEST_F(WindowTest, MenuTitlesAreLocalisedOnlyForTheFiveIds) {
    Build(false);
    Platform::AppKit::Menu& menu = Application::Shared().MainMenu();
    menu.items.clear();
    Platform::AppKit::MenuItem* top = menu.AddItem("Menu_About");
    top->submenu = std::make_unique<Platform::AppKit::Menu>("Menu_About");
    Platform::AppKit::Menu& sub = *top->submenu;
    sub.AddItem("Unrelated");
    Platform::AppKit::MenuItem* quit = sub.AddItem("Menu_Quit");
    EXPECT_EQ(MacApp::FindMenuItem(menu, "Menu_Quit"), quit) << "found depth first";
    EXPECT_EQ(MacApp::FindMenuItem(menu, "Menu_Missing"), nullptr);

    delegate_->LocalizeMainMenu();
    EXPECT_EQ(top->title, GetLocalizedString("Menu_About"));
    EXPECT_EQ(sub.title, GetLocalizedString("Menu_About")) << "an item's submenu takes its text";
    EXPECT_EQ(quit->title, GetLocalizedString("Menu_Quit"));
    EXPECT_EQ(sub.items[0]->title, "Unrelated");
    menu.items.clear();
}

// A folder whose path is `length` bytes long, made of nested folders under `root`.
std::string MakeFolderOfLength(const std::string& root, size_t length) {
    std::string path = root;
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        return std::string();
    while (path.size() < length) {
        const size_t part = std::min<size_t>(200, length - path.size() - 1);
        path += "/" + std::string(std::max<size_t>(part, 1), 'd');
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
            return std::string();
    }
    return path;
}

TEST_F(WindowTest, ChosenFolderThatDoesNotFitTheEngineIsRefusedWithANotice) {
    Build(false);
    const std::string name = "Ostravel";
    const struct {
        const char* name;
        size_t length;  // of the chosen folder's path
        bool accepted;
    } cases[] = {
        {"the joined path is 1024 bytes", 1024 - 1 - 8, true},
        {"the joined path is 1025 bytes", 1025 - 1 - 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string chosen =
            MakeFolderOfLength(temp_.path() + "/" + std::to_string(c.length), c.length);
        ASSERT_EQ(chosen.size(), c.length);
        std::string notice;
        bool selected = false;
        int waited = 0;
        auto user = Platform::AppKit::Timer::ScheduledRepeating(0.02, [&] {
            if (GtkWidget* alert = OpenDialog(GTK_TYPE_MESSAGE_DIALOG)) {
                gchar* text = nullptr;
                g_object_get(alert, "secondary-text", &text, nullptr);
                notice = text != nullptr ? text : "";
                g_free(text);
                Application::Shared().StopModal(1);
                return;
            }
            GtkWidget* dialog = OpenDialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
            if (dialog == nullptr)
                return;
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
            if (!selected) {
                selected = true;
                gtk_file_chooser_select_filename(chooser, chosen.c_str());
            }
            char* now = gtk_file_chooser_get_filename(chooser);
            const bool shown = now != nullptr && chosen == now;
            g_free(now);
            if (shown || ++waited == 500)
                Application::Shared().StopModal(1);
        });
        std::string path = "/start";
        const bool result = App().ChooseFolder(path, name);
        EXPECT_EQ(result, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(path, chosen + "/" + name);
            EXPECT_EQ(notice, "");
        } else {
            EXPECT_EQ(path, "/start") << "a refused folder changes nothing";
            EXPECT_EQ(notice, GetLocalizedString("Notice_InvalidInstallFolder"));
        }
    }
}

}  // namespace
}  // namespace Bootstrapper
