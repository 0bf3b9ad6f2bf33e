// The controller's screens and actions over the bundle the build lays out (layouts, images,
// string table), with a test front end, a recording engine side and locator, the browser seam
// and the analytics' call recorder. The engine is built but, except where a test says so,
// never started.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics/call_recorder.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/log/log_test_support.h"
#include "bootstrapper/settings/settings.h"
#include "bootstrapper/window/localized_strings.h"
#include "gui/draw/font_leaks_test_support.h"
#include "gui/engine_answers_test_support.h"
#include "gui/gui_controller.h"
#include "gui/strings/bundle_string_table.h"
#include "gui/ui/button.h"
#include "gui/ui/image.h"
#include "gui/ui/label.h"
#include "gui/ui/progress.h"
#include "gui/ui/selectable.h"
#include "gui/ui/selector.h"
#include "gui/ui/ui_settings.h"
#include "platform/browser/browser.h"
#include "testing/scoped_env.h"
#include "testing/temp_folder.h"

namespace Bootstrapper {
namespace {

// The bundle and its string table are the process's: set once, before any test.
class BundleEnvironment : public ::testing::Environment {
public:
    // Setting the variable comes first, so it is already in place when the string table is loaded.
    // The last argument 1 makes setenv replace a value inherited from the shell, which keeps the
    // tests on the build's own bundle.
    void SetUp() override {
        setenv("OSTV_MAIN_BUNDLE", OSTV_SETUP_BUNDLE, 1);
        LoadBundleStringTable();
    }
};
// The constant exists for its initializer: it registers the environment during static
// initialization, before RUN_ALL_TESTS runs SetUp. GoogleTest takes ownership of the object, so
// nothing here may delete it.
const ::testing::Environment* const kBundleEnvironment =
    ::testing::AddGlobalTestEnvironment(new BundleEnvironment);

// The settings resource of a test; the bundle's layouts stay the build's.
class TestSettingsSource : public SettingsSource {
public:
    // This reports success whatever `json` holds, so an empty text counts as a resource that was
    // read, not as a missing one.
    bool ReadSettingsResource(std::string& text) override {
        text = json;
        return true;
    }
    // One name is known here, and only while `interstitial` is set. Every other name is answered
    // as missing, so a settings path that asks for another resource sees none.
    bool HasJsonResource(const std::string& name) override {
        return name == "screen.interstitial" && interstitial;
    }
    std::string GetGameOption() override { return gameOption; }

    std::string json;
    bool interstitial = true;
    std::string gameOption;
};

// The settings' required texts plus `extra` (members with a leading comma).
std::string SettingsJson(const std::string& extra = "") {
    // The raw string leaves the object open after RedirectHost, `extra` is appended there and the
    // last brace closes it. That is why `extra` brings its own leading comma: `, "a": 1` gives a
    // sixth member, and an empty `extra` leaves valid JSON with the five required ones.
    return R"({"BaseSetupName": "Ostravel Setup", "ProductUid": "quarnvale",
               "SetupProductCode": "OSVS", "ClientProductCode": "OSV",
               "RedirectHost": "redirect.test")" +
           extra + "}";
}

using testing::RecordingAnswers;

// The fixed values turn up in the expected addresses and reports of the tests below. Changing one
// here means changing those expectations too.
class FixedLocator : public WindowLocator {
public:
    // This differs on purpose from the enUS that the fixture sets as the current language. An
    // expected address with deDE in it therefore shows that the locale came from the locator.
    std::string GetLocaleCode() const override { return "deDE"; }
    std::string GetProductUidUpper() const override { return "QUARNVALE"; }
    // The build depends on the kind, so two kinds cannot be mixed up unnoticed: kind 1 gives 31
    // and kind 2 gives 32, the pair expected in the landing page report.
    int32_t GetInstalledClientBuild(int32_t kind) const override { return 30 + kind; }
};

// A front end without a window that records the platform operations.
class TestController : public GuiController {
public:
    // `recordAnswers` false: the answers reach the real (unstarted) engine.
    explicit TestController(bool recordAnswers = true) {
        // Both replacements are made in the constructor, before a test can load a screen or press
        // a button. `answers` can already be passed on here, because member initializers run
        // before the constructor's body.
        SetLocator(std::make_shared<FixedLocator>());
        if (recordAnswers)
            SetEngineAnswers(answers);
    }

    // This records the active screen's name as the controller gives it during the call, so the
    // controller must have switched screens before it notifies the front end.
    void OnScreenChanged() override { changedTo.push_back(GetActiveScreenName()); }
    // `path` works both ways: on entry it is the folder the chooser starts in, on success it
    // becomes the chosen folder plus the product's folder. With `chosenFolder` "/Volumes/Games"
    // and `folderName` "Ostravel" it ends as "/Volumes/Games/Ostravel". On a cancel it stays as it
    // was.
    bool ChooseFolder(std::string& path, const std::string& folderName) override {
        chooserStart = path;
        // The hook runs before the cancel check, so a cancelled chooser also counts as a dialog
        // that was up. The modal quit test depends on this, because it leaves `chosenFolder`
        // empty.
        if (duringModal)
            duringModal();
        if (chosenFolder.empty())
            return false;
        path = chosenFolder + "/" + folderName;
        return true;
    }
    void UpdateBootstrapProgress() override { ++bootstrapRefreshes; }
    void ShowError() override { ++errorFills; }
    void OnProgressRefresh() override {}
    void ShowAlert() override {
        ++alerts;
        // The hook plays the part of the events that arrive while the alert blocks. Whatever it
        // does happens before this call returns to the controller.
        if (duringModal)
            duringModal();
    }
    void Quit() override { ++quitCalls; }
    void SetTitle() override { ++titles; }
    void Close() override { ++closes; }
    void DragWindow(float, float) override {}
    void ToggleMiniaturize() override {}
    void ShowAddressAlert(const std::string& address) override {
        // The address is recorded before the hook runs, so it is kept even when the hook drives
        // the controller into shutdown.
        addressAlerts.push_back(address);
        if (duringModal)
            duringModal();
    }

    using GuiController::DisplayInterstitial;
    using GuiController::SetUIState;
    using GuiController::ShowInstallForm;
    using GuiController::ShowScreen;
    using GuiController::ValidateInstallForm;

    // The controller is given this same object, so what it tells the engine side can be read here
    // through `answers->calls`. With `recordAnswers` false the object still exists but is not
    // connected, and its list must then stay empty.
    std::shared_ptr<RecordingAnswers> answers = std::make_shared<RecordingAnswers>();
    std::vector<std::string> changedTo;
    std::vector<std::string> addressAlerts;
    std::string chooserStart;
    std::string chosenFolder;           // empty: the chooser is cancelled
    std::function<void()> duringModal;  // runs while a modal dialog is "up"
    int bootstrapRefreshes = 0;
    int errorFills = 0;
    int alerts = 0;
    int quitCalls = 0;
    int titles = 0;
    int closes = 0;
};

// Finds a widget by id and type, and records a test failure when the screen or the widget is
// missing. It cannot stop the test itself, since GoogleTest's ASSERT macros need a function
// returning void, so it hands back null and callers that keep the pointer assert on it.
template <typename T>
T* Widget(ui::Screen* screen, const std::string& id) {
    EXPECT_NE(screen, nullptr);
    T* widget = screen == nullptr ? nullptr : screen->Find<T>(id);
    EXPECT_NE(widget, nullptr) << id;
    return widget;
}

// While `app`'s next modal dialog is up, the timer keeps ticking and the user quits; the Quit
// calls made by then go to *quitsInside.
void QuitWhileModal(TestController& app, int* quitsInside) {
    // The closure refers to `app` and writes through `quitsInside`, so both must live until the
    // dialog has been shown. Callers start the counter at -1, which tells a hook that never ran
    // apart from one that saw no Quit call.
    app.duringModal = [&app, quitsInside] {
        app.RequestQuit();
        // With an idle engine and no dialog, one tick reaches shutdown and the next calls Quit.
        // Three ticks are therefore more than enough for a Quit to happen too early if the dialog
        // did not hold it back.
        for (int i = 0; i < 3; ++i)
            app.UpdateTick();
        *quitsInside = app.quitCalls;
    };
}

// Gives each test a fresh controller, with settings, browser and analytics replaced by objects
// that live in the fixture. Those replacements are process-wide while the fixture is not, so
// TearDown has to detach them all before the members go away.
class GuiScreensTest : public ::testing::Test {
protected:
    // The controller is built last, once language, settings, browser opener and call recorder are
    // in place. A test that needs other settings has to keep this order: drop the controller, call
    // UseSettings, then build a new one.
    void SetUp() override {
        ostv::log::testing::ResetLogging();
        SetCurrentLanguage("enUS");
        UseSettings(SettingsJson());
        // Returning true means that the browser took the address, so no alert follows. The closure
        // holds `this` and must be removed before the fixture dies.
        Corvalen::URL::SetBrowserOpenerForTesting([this](const std::string& url) {
            opened_.push_back(url);
            return true;
        });
        qva::analytics::SetCallRecorderForTesting([this](const qva::analytics::RecordedCall& c) {
            // A search with rfind from position 0 can match only at the start, so this is a prefix
            // test: it keeps the calls whose name begins with "Report".
            if (c.function.rfind("Report", 0) != 0)
                return;  // the engine's own calls
            // Each argument adds a space and then its text, so an empty last argument leaves a
            // trailing space. The expected "ReportErrorString 1 QXROSVBTS0000000C " ends in one
            // for that reason.
            std::string line = c.function;
            for (const std::string& argument : c.arguments)
                line += " " + argument;
            reports_.push_back(line);
        });
        controller_ = std::make_shared<TestController>();
    }
    void TearDown() override {
        // The controller goes first, while everything it may use during destruction is still
        // attached. The next calls remove the closures that captured `this` and the pointer to
        // `source_`, and the resets keep settings, language and log sinks from leaking into the
        // next test.
        controller_.reset();
        qva::analytics::SetCallRecorderForTesting(nullptr);
        Corvalen::URL::SetBrowserOpenerForTesting(nullptr);
        Settings::SetSourceForTesting(nullptr);
        Settings::ResetForTesting();
        SetCurrentLanguage("enUS");
        ostv::log::testing::ResetLogging();
    }

    // A controller of its own for one case; the one before is destroyed first.
    TestController& NewController() {
        // The explicit reset matters, because a plain assignment would finish building the new
        // controller before letting go of the old one, and the two would exist side by side. The
        // returned reference is good only until the controller is next replaced.
        controller_.reset();
        controller_ = std::make_shared<TestController>();
        return *controller_;
    }

    // Swaps the text, the interstitial flag and the game option in one go, with defaults for the
    // tests that care only about the JSON. Every caller does this while no controller exists and
    // builds one afterwards, so no controller sees the settings change under it.
    void UseSettings(const std::string& json, bool interstitial = true,
                     const std::string& game = "") {
        source_.json = json;
        source_.interstitial = interstitial;
        source_.gameOption = game;
        // Settings that were already read are dropped here. Without this, the new `json` could go
        // unnoticed behind the values of the test or table row before.
        Settings::ResetForTesting();
        Settings::SetSourceForTesting(&source_);
    }

    // Fetches the splash screen without making it the active one, which lets a test prepare or
    // press its widgets while another screen, or none, is shown.
    ui::Screen* Splash() { return controller_->GetScreen("splash"); }

    // The analytics events ask for the user's UUID, which is made and stored on first use.
    ostv::testing::TempFolder preferences_{"ostv-gui-prefs"};
    // The initializer reads `preferences_`, so this member must stay declared after it. Members
    // are destroyed in reverse order, which also ends the changed environment before the folder
    // object goes.
    ostv::testing::ScopedEnv preferencesFolder_{"OSTV_PREFERENCES_DIR",
                                                preferences_.path().c_str()};
    // Settings holds the address of this member between UseSettings and TearDown, so it must not
    // be moved or replaced, only refilled.
    TestSettingsSource source_;
    std::vector<std::string> opened_;
    std::vector<std::string> reports_;
    std::shared_ptr<TestController> controller_;
};

// All rows run on one controller and their order counts. The shutdown row expects "error" only
// because the error row stands right before it; moved elsewhere, it would keep a different screen.
TEST_F(GuiScreensTest, EachUiStateShowsItsScreen) {
    const struct {
        int32_t state;
        const char* screen;
    } cases[] = {
        {UISTATE_RUNNING_LANGUAGE, "language"},
        {UISTATE_RUNNING_BOOTSTRAP, "bootstrap"},
        {UISTATE_RUNNING_INTERSTITIAL, "interstitial"},
        {UISTATE_RUNNING_INSTALL_INIT, "splash"},
        {UISTATE_RUNNING_UPDATE_INIT, "splash"},
        {UISTATE_RUNNING_INSTALL_PROGRESS, "install"},
        {UISTATE_RUNNING_ERROR, "error"},
        {UISTATE_SHUTDOWN, "error"},  // 8 keeps the screen it had
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // This only files a request. The state and the screen change on the following tick, unlike
        // SetUIState, which other tests call to switch at once.
        controller_->SetRequestedUiState(c.state);
        controller_->UpdateTick();
        EXPECT_EQ(controller_->GetUIState(), c.state);
        EXPECT_EQ(controller_->GetActiveScreenName(), c.screen);
        ASSERT_NE(controller_->GetActiveScreen(), nullptr);
        EXPECT_EQ(controller_->GetActiveScreen(), controller_->GetScreen(c.screen));
        // Only the latest notification is compared, so the row also holds where the screen stays
        // the same, as when the update form follows the install form on the splash screen.
        EXPECT_EQ(controller_->changedTo.back(), c.screen) << "the front end is told";
    }
}

TEST_F(GuiScreensTest, SettingTheCurrentStateAgainShowsAndReportsNothing) {
    controller_->SetUIState(UISTATE_RUNNING_INSTALL_PROGRESS);
    // The counts are taken after the first switch, which is allowed to notify and to report. Only
    // what the second, identical call adds would break the test.
    const size_t changes = controller_->changedTo.size();
    const size_t reports = reports_.size();
    controller_->SetUIState(UISTATE_RUNNING_INSTALL_PROGRESS);
    EXPECT_EQ(controller_->changedTo.size(), changes);
    EXPECT_EQ(reports_.size(), reports);
}

TEST_F(GuiScreensTest, GetScreenLoadsAndBindsOnce) {
    ui::Screen* install = controller_->GetScreen("install");
    ASSERT_NE(install, nullptr);
    auto* panel = Widget<ui::RadioButtonPanel>(install, "panel");
    auto* launch = Widget<ui::Button>(install, "launch_button");
    ASSERT_TRUE(panel && launch);
    // A std::function is true once it holds a target, so this checks the binding without running
    // it.
    ASSERT_TRUE(panel->group.onChange) << "the panel is bound";
    ASSERT_TRUE(launch->onClick) << "the launch action is bound";
    // Replaced by hand: a second binding would put the controller's closures back.
    int marks = 0;
    // The replacements only count. If fetching the screen again bound it a second time, they would
    // be overwritten, `marks` would stay below 2 and the controller's own closures would run
    // instead.
    panel->group.onChange = [&](ui::Selectable*) { ++marks; };
    launch->onClick = [&](ui::Button*) { ++marks; };

    EXPECT_EQ(controller_->GetScreen("install"), install);
    // Null is fine here because the replacement ignores its argument; the call goes straight to
    // the closure and selects nothing.
    panel->group.onChange(nullptr);
    launch->onClick(launch);
    EXPECT_EQ(marks, 2);
    EXPECT_TRUE(controller_->answers->calls.empty());
}

// The buttons are pressed on screens that were loaded but never shown, which proves that the
// actions are bound when a screen is loaded.
TEST_F(GuiScreensTest, ActionsReachTheEngineOrThePlatform) {
    const struct {
        const char* screen;
        const char* widget;
        std::vector<std::string> engine;
        int closes;
    } cases[] = {
        {"install", "launch_button", {"SetLaunchRequested 1"}, 0},
        {"install", "repair_button", {"RequestRepair"}, 0},
        {"splash", "exit_button", {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.widget);
        // The rows share one controller, so the recorded calls are emptied and the close count is
        // compared as a difference. The whole list is compared below, which also proves that the
        // exit button tells the engine nothing.
        controller_->answers->calls.clear();
        const int closes = controller_->closes;
        auto* button = Widget<ui::Button>(controller_->GetScreen(c.screen), c.widget);
        ASSERT_NE(button, nullptr);
        button->Activate();
        EXPECT_EQ(controller_->answers->calls, c.engine);
        EXPECT_EQ(controller_->closes - closes, c.closes);
    }
}

// The keys of `launch_options` are the ids of the selectables on the install screen, and the
// chosen key is what the engine receives. The settings must be in place before the screen is
// loaded, hence the new controller.
TEST_F(GuiScreensTest, LaunchOptionChosenOnTheInstallScreenIsHandedToTheEngine) {
    controller_.reset();
    UseSettings(SettingsJson(R"(, "launch_options": {"classic": "Install_Button",
                                                      "modern": "Repair_Button"})"));
    controller_ = std::make_shared<TestController>();
    ui::Screen* install = controller_->GetScreen("install");
    auto* classic = Widget<ui::Selectable>(install, "classic");
    auto* modern = Widget<ui::Selectable>(install, "modern");
    ASSERT_TRUE(classic && modern);

    // The option must start out unselected, so that the next line is a real change of selection
    // and not a repeat.
    ASSERT_FALSE(modern->selected);
    modern->SetSelected(true);  // deselects the other, which hands nothing
    // Exactly one entry is expected although two selectables change: selecting "modern" is handed
    // on, and the loss of "classic" is not.
    EXPECT_EQ(controller_->answers->calls,
              (std::vector<std::string>{"SetSelectedListItem modern"}));
    EXPECT_FALSE(classic->selected);
    controller_->answers->calls.clear();
    classic->SetSelected(true);
    EXPECT_EQ(controller_->answers->calls,
              (std::vector<std::string>{"SetSelectedListItem classic"}));
    EXPECT_FALSE(modern->selected);
}

TEST_F(GuiScreensTest, ChoosingALanguageChangesTextsFontAndTitleAtOnceAndTellsTheEngineLater) {
    controller_->SetUIState(UISTATE_RUNNING_LANGUAGE);
    ui::Screen* language = controller_->GetActiveScreen();
    auto* header = Widget<ui::Label>(language, "language_header");
    auto* english = Widget<ui::Selectable>(language, "enUS");
    auto* korean = Widget<ui::Selectable>(language, "koKR");
    ASSERT_TRUE(header && english && korean);
    EXPECT_TRUE(english->selected) << "the current language is preselected";
    // The text is copied, because the label's own string is replaced as soon as another language
    // is chosen.
    const std::string englishHeader = header->displayText;
    const int titles = controller_->titles;

    korean->SetSelected(true);
    EXPECT_EQ(GetCurrentLanguage(), "koKR");
    EXPECT_NE(header->displayText, englishHeader);
    // The expected text is looked up after the switch, so it is the Korean one. The inequality
    // above is still needed, since it shows that the label does not simply hold the English text.
    EXPECT_EQ(header->displayText, GetLocalizedString("Language_Header"));
    EXPECT_EQ(ui::GetCurrentFontFamily(), GetLanguageFont("koKR"));
    // Guards the check above it: if both languages shared a font, the family would match even if
    // nothing had been changed.
    EXPECT_NE(ui::GetCurrentFontFamily(), GetLanguageFont("enUS"));
    EXPECT_EQ(controller_->titles, titles + 1);
    EXPECT_FALSE(english->selected);
    EXPECT_TRUE(controller_->answers->calls.empty()) << "the engine is not told yet";

    auto* next = Widget<ui::Button>(language, "language_button");
    ASSERT_NE(next, nullptr);
    // Pressing the button moves the controller to the bootstrap state without a tick, and this is
    // the first moment the engine hears of the choice. The call carries no language, as the
    // current language was already switched by the selection.
    next->Activate();
    EXPECT_EQ(controller_->GetUIState(), UISTATE_RUNNING_BOOTSTRAP) << "at once";
    EXPECT_EQ(controller_->GetActiveScreenName(), "bootstrap");
    EXPECT_EQ(controller_->answers->calls, (std::vector<std::string>{"OnLanguageSelected"}));
}

// Repeats the launch option and language steps with a controller that was given no recorder, and
// reads the results from the engine's own state. The engine is never started, so nothing runs on
// its thread and a pending state stays where the button put it.
TEST_F(GuiScreensTest, WithoutASeamTheAnswersReachTheEngine) {
    controller_.reset();
    UseSettings(SettingsJson(R"(, "launch_options": {"classic": "Install_Button",
                                                      "modern": "Repair_Button"})"));
    controller_ = std::make_shared<TestController>(false);
    Bootstrap& engine = controller_->GetBootstrap();
    // A precondition for the last part: if the engine began with this state pending, finding it
    // after the button press would prove nothing.
    ASSERT_NE(engine.GetPendingState(), STATE_CHECK_ENVIRONMENT);

    auto* modern = Widget<ui::Selectable>(controller_->GetScreen("install"), "modern");
    ASSERT_NE(modern, nullptr);
    modern->SetSelected(true);
    EXPECT_EQ(engine.GetSelectedListItem(), "modern");

    controller_->SetUIState(UISTATE_RUNNING_LANGUAGE);
    Widget<ui::Button>(controller_->GetActiveScreen(), "language_button")->Activate();
    EXPECT_EQ(engine.GetPendingState(), STATE_CHECK_ENVIRONMENT);
    // The recorder was built with the controller but never connected, so an entry here would mean
    // that the controller had reached it by another way.
    EXPECT_TRUE(controller_->answers->calls.empty());
}

TEST_F(GuiScreensTest, UninstallNotesShowForKoreanInAnyLetterCase) {
    const struct {
        const char* language;
        bool shown;
    } cases[] = {
        {"koKR", true}, {"KOKR", true}, {"kokr", true}, {"enUS", false}, {"deDE", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        // The language is set directly, not through the language screen, so the notes can change
        // only when the splash screen is shown again. Showing it once per row on the same
        // controller also proves that the notes are hidden again after a Korean row.
        SetCurrentLanguage(c.language);
        controller_->ShowScreen("splash");
        ui::Screen* splash = controller_->GetActiveScreen();
        for (const char* id : {"uninstall_instructions_header", "uninstall_instructions_border",
                               "uninstall_instructions_description"}) {
            auto* layer = Widget<ui::Layer>(splash, id);
            ASSERT_NE(layer, nullptr);
            EXPECT_EQ(layer->visible, c.shown) << id;
        }
        if (c.shown) {
            EXPECT_EQ(Widget<ui::Label>(splash, "uninstall_instructions_description")->displayText,
                      GetLocalizedString("Uninstall_Description_OSX"));
        }
        // The two window buttons stay hidden in every row, whatever the language.
        EXPECT_FALSE(Widget<ui::Layer>(splash, "win_close_button")->visible);
        EXPECT_FALSE(Widget<ui::Layer>(splash, "win_minimize_button")->visible);
    }
}

// Calls the validation directly with each status. The install button is usable only with status 0
// and a ticked box: a disabled button then goes to UP, and one in HOVER stays there. Every other
// combination disables it. Status 801 marks the space line, the folder codes mark the location
// line, and 802 disables the button without any notice.
TEST_F(GuiScreensTest, InstallFormStatusGivesTheNoticeAndTheInstallButtonState) {
    const std::string kPrevious = "notice of the previous form";
    const struct {
        const char* name;
        int32_t status;
        bool eulaTicked;
        int32_t buttonBefore;
        const char* notice;  // null: the text is left as it was
        bool spaceNotice;
        bool locationNotice;
        bool errorShown;
        int32_t buttonAfter;
    } cases[] = {
        {"valid, ticked", 0, true, ui::BUTTONSTATE_DISABLED, nullptr, false, false, false,
         ui::BUTTONSTATE_UP},
        {"valid, ticked, hovered button kept", 0, true, ui::BUTTONSTATE_HOVER, nullptr, false,
         false, false, ui::BUTTONSTATE_HOVER},
        {"valid, not ticked", 0, false, ui::BUTTONSTATE_DISABLED, nullptr, false, false, false,
         ui::BUTTONSTATE_DISABLED},
        {"valid, not ticked, enabled button", 0, false, ui::BUTTONSTATE_UP, nullptr, false, false,
         false, ui::BUTTONSTATE_DISABLED},
        {"no space, ticked", 801, true, ui::BUTTONSTATE_UP, "Notice_InsufficientSpace", true, false,
         true, ui::BUTTONSTATE_DISABLED},
        {"no space, not ticked", 801, false, ui::BUTTONSTATE_UP, "Notice_InsufficientSpace", true,
         false, true, ui::BUTTONSTATE_DISABLED},
        {"unknown problem", 802, true, ui::BUTTONSTATE_UP, nullptr, false, false, false,
         ui::BUTTONSTATE_DISABLED},
        {"invalid folder 800", 800, true, ui::BUTTONSTATE_UP, "Notice_InvalidInstallFolder", false,
         true, true, ui::BUTTONSTATE_DISABLED},
        {"invalid folder 804", 804, true, ui::BUTTONSTATE_UP, "Notice_InvalidInstallFolder", false,
         true, true, ui::BUTTONSTATE_DISABLED},
        {"invalid folder 805", 805, false, ui::BUTTONSTATE_UP, "Notice_InvalidInstallFolder", false,
         true, true, ui::BUTTONSTATE_DISABLED},
        {"invalid folder 806", 806, true, ui::BUTTONSTATE_UP, "Notice_InvalidInstallFolder", false,
         true, true, ui::BUTTONSTATE_DISABLED},
        {"invalid folder name", 808, true, ui::BUTTONSTATE_UP, "Notice_InvalidFolderName", false,
         true, true, ui::BUTTONSTATE_DISABLED},
    };
    ui::Screen* splash = Splash();
    auto* error = Widget<ui::Label>(splash, "install_form_error");
    auto* space = Widget<ui::Status>(splash, "ostv_install_space");
    auto* location = Widget<ui::Status>(splash, "ostv_install_location");
    auto* eula = Widget<ui::Selectable>(splash, "eula_shortcut_checkbox");
    auto* install = Widget<ui::Button>(splash, "install_button");
    ASSERT_TRUE(error && space && location && eula && install);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The widgets are set to the opposite of what the row expects, so a check passes only if
        // the call really wrote the value. For status 801 the error starts hidden and the location
        // starts marked, and they must end shown and unmarked.
        error->displayText = kPrevious;
        error->visible = !c.errorShown;
        space->alternate = !c.spaceNotice;
        location->alternate = !c.locationNotice;
        // Assigning the field does not go through Activate, so ticking the box here does not
        // itself start a validation. The explicit call below is the one under test.
        eula->selected = c.eulaTicked;
        install->state = c.buttonBefore;

        controller_->ValidateInstallForm(splash, c.status);
        // With no notice the old text must survive. The label is hidden in those rows, so the text
        // is left alone, not cleared.
        EXPECT_EQ(error->displayText,
                  c.notice == nullptr ? kPrevious : GetLocalizedString(c.notice));
        EXPECT_EQ(error->visible, c.errorShown);
        EXPECT_EQ(space->alternate, c.spaceNotice);
        EXPECT_EQ(location->alternate, c.locationNotice);
        EXPECT_EQ(install->state, c.buttonAfter);
    }
}

TEST_F(GuiScreensTest, InstallFormFillsTheSplashScreenAndIsGatedByTheEulaBox) {
    // This is three times the required space, 3145728 against 1048576, so the unticked EULA box is
    // the only thing left that can disable the button.
    controller_->answers->availableSpace = 3 * 1024 * 1024;
    InstallFormInfo form;
    form.installPath = "/Applications/Ostravel";
    form.parentPath = "/Applications";
    form.folderName = "Ostravel";
    form.requiredSpace = 1024 * 1024;
    // Fills the form and only requests the state. The splash screen becomes the active one on the
    // next tick.
    controller_->ShowInstallForm(form);
    EXPECT_EQ(controller_->GetRequestedUiState(), UISTATE_RUNNING_INSTALL_INIT);
    controller_->UpdateTick();
    ASSERT_EQ(controller_->GetActiveScreenName(), "splash");

    ui::Screen* splash = controller_->GetActiveScreen();
    EXPECT_EQ(Widget<ui::Label>(splash, "ostv_install_location")->displayText, "/Applications");
    EXPECT_EQ(Widget<ui::Label>(splash, "ostv_install_space")->displayText,
              FormatLocalized("Install_Space_Requirements", FormatSize(1024 * 1024, false),
                              FormatSize(3 * 1024 * 1024, false)));
    auto* install = Widget<ui::Button>(splash, "install_button");
    auto* eula = Widget<ui::Selectable>(splash, "eula_shortcut_checkbox");
    ASSERT_TRUE(install && eula);
    EXPECT_EQ(install->state, ui::BUTTONSTATE_DISABLED) << "the EULA box is not ticked";
    // The default action must respect the disabled button. The one recorded call is the disk space
    // query made while filling the form, so pressing Return has added nothing.
    controller_->PerformDefaultAction();
    EXPECT_EQ(controller_->answers->calls,
              (std::vector<std::string>{"GetAvailableDiskSpace /Applications/Ostravel"}));

    controller_->answers->calls.clear();
    // The shortcut box is cleared by assigning the field, so no call is recorded for it now. Its
    // value is read when the install is confirmed and shows up as "SetCreateShortcut 0".
    Widget<ui::Selectable>(splash, "ostv_shortcut_checkbox")->selected = false;
    eula->Activate();  // ticks the box, which validates with the form's status
    EXPECT_EQ(install->state, ui::BUTTONSTATE_UP);
    controller_->PerformDefaultAction();
    // The order is part of the check. Ticking the EULA box is handed on first, then the shortcut
    // choice and last the confirmation, so the engine knows the choice before it is told to go
    // ahead. No second disk space query appears, since ticking the box reuses the status the form
    // already had.
    EXPECT_EQ(controller_->answers->calls,
              (std::vector<std::string>{"SetShortcutChecked 1", "SetCreateShortcut 0",
                                        "ConfirmInstall"}));
}

TEST_F(GuiScreensTest, ChangingTheLocationStartsAtTheShownFolderAndHandsTheChoiceOn) {
    InstallFormInfo form;
    form.installPath = "/Applications/Ostravel";
    form.parentPath = "/Applications";
    form.folderName = "Ostravel";
    controller_->ShowInstallForm(form);
    auto* change = Widget<ui::Link>(Splash(), "ostv_change_install_location");
    ASSERT_NE(change, nullptr);

    // `chosenFolder` is still empty, so the chooser returns false. The complete list compared at
    // the end shows that this first press told the engine nothing.
    change->Activate();  // cancelled
    // The chooser starts in the parent folder, not in the install path, because the product's
    // folder name is added to whatever the user picks.
    EXPECT_EQ(controller_->chooserStart, "/Applications");
    controller_->chosenFolder = "/Volumes/Games";
    change->Activate();
    // The second entry is the picked folder with the form's folder name behind it:
    // "/Volumes/Games" and "Ostravel" become "/Volumes/Games/Ostravel".
    const std::vector<std::string> expected = {"GetAvailableDiskSpace /Applications/Ostravel",
                                               "SetInstallLocation /Volumes/Games/Ostravel"};
    EXPECT_EQ(controller_->answers->calls, expected);
}

TEST_F(GuiScreensTest, InterstitialComesFirstOnceAndItsButtonShowsTheForm) {
    const struct {
        const char* name;
        bool bundleHasInterstitial;
        int32_t requested;
    } cases[] = {
        {"with the interstitial", true, UISTATE_RUNNING_INTERSTITIAL},
        {"without it", false, UISTATE_RUNNING_INSTALL_INIT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a fresh controller, because having shown the interstitial is remembered
        // and would turn a later row's first form into a second one.
        controller_.reset();
        UseSettings(SettingsJson(), c.bundleHasInterstitial);
        controller_ = std::make_shared<TestController>();
        controller_->SetUIState(UISTATE_RUNNING_BOOTSTRAP);
        InstallFormInfo form;
        form.parentPath = "/Applications";
        form.folderName = "Ostravel";
        controller_->DisplayInterstitial(form);
        EXPECT_EQ(controller_->GetRequestedUiState(), c.requested);
        controller_->UpdateTick();
        // Without the interstitial the form was requested directly and there is no button to
        // press, so the row ends after its tick.
        if (!c.bundleHasInterstitial)
            continue;

        ASSERT_EQ(controller_->GetActiveScreenName(), "interstitial");
        ui::Button* next = nullptr;
        // The button is found by its action, not by an id. The cast gives null if a layer with
        // that action is not a button, and the assertion below then stops the test.
        for (const auto& layer : controller_->GetActiveScreen()->layers) {
            if (layer->action == "continue_install")
                next = dynamic_cast<ui::Button*>(layer.get());
        }
        ASSERT_NE(next, nullptr);
        next->Activate();
        EXPECT_EQ(controller_->GetRequestedUiState(), UISTATE_RUNNING_INSTALL_INIT);
        controller_->UpdateTick();
        EXPECT_EQ(controller_->GetActiveScreenName(), "splash");

        form.parentPath = "/Volumes/Games";  // a later form skips the interstitial
        // The form is filled by this call itself, with no tick in between, so the new location can
        // be read from the label right away.
        controller_->DisplayInterstitial(form);
        EXPECT_EQ(Widget<ui::Label>(Splash(), "ostv_install_location")->displayText,
                  "/Volumes/Games");
    }
}

// The update reuses the splash screen and its install button. The widgets about location, space
// and shortcut are hidden, the header is replaced, and the same button confirms an update where
// the install form would confirm an install.
TEST_F(GuiScreensTest, UpdateFormHidesTheLocationAndConfirmsTheUpdateOnceTheEulaIsTicked) {
    controller_->DisplayUpdateForm();
    EXPECT_EQ(controller_->GetRequestedUiState(), UISTATE_RUNNING_UPDATE_INIT);
    controller_->UpdateTick();
    ui::Screen* splash = controller_->GetActiveScreen();
    ASSERT_EQ(controller_->GetActiveScreenName(), "splash");
    for (const char* id :
         {"ostv_change_install_location", "ostv_install_location", "ostv_install_space",
          "install_horizontal_line", "ostv_shortcut_checkbox"}) {
        EXPECT_FALSE(Widget<ui::Layer>(splash, id)->visible) << id;
    }
    auto* header = Widget<ui::Label>(splash, "Options_Location_Header");
    EXPECT_EQ(header->displayText, GetLocalizedString("Update_Available"))
        << "kept when the screen resolves its texts";
    auto* install = Widget<ui::Button>(splash, "install_button");
    EXPECT_EQ(install->state, ui::BUTTONSTATE_DISABLED);

    Widget<ui::Selectable>(splash, "eula_shortcut_checkbox")->Activate();
    EXPECT_EQ(install->state, ui::BUTTONSTATE_UP);
    // Drops whatever was recorded while the form was shown and the box ticked, so the comparison
    // covers only the button press. "ConfirmUpdate" must then stand alone, with no shortcut choice
    // before it.
    controller_->answers->calls.clear();
    install->Activate();
    EXPECT_EQ(controller_->answers->calls, (std::vector<std::string>{"ConfirmUpdate"}));
}

// Walks one install screen through the zones. The working zones 5 and 10 disable both buttons even
// when hovered, zone 12 enables them but keeps a hover, and zone 13 leaves them as they were. Only
// zone 12 hides the cancel button, while the bar is hidden in both 12 and 13.
TEST_F(GuiScreensTest, ProgressZoneDecidesTheInstallScreensTextsAndButtons) {
    const struct {
        const char* name;
        uint32_t zone;
        int32_t buttonsBefore;
        int32_t buttonsAfter;
        bool barShown;
        bool cancelShown;
        // The text shows the overall progress, not the position within the zone. The same 0.5
        // gives 82 in zone 5 and 45 in zone 10, so the zones cover different parts of the whole.
        std::function<std::string()> progressText;
        std::string zoneText;
    } cases[] = {
        {"updating (5)", ZONE_UPDATECLIENT, ui::BUTTONSTATE_UP, ui::BUTTONSTATE_DISABLED, true,
         true, [] { return FormatLocalized("Installing_App", 82); },
         GetLocalizedString("Updating_Client")},
        {"installing (10)", ZONE_INSTALLCLIENT_WEB, ui::BUTTONSTATE_HOVER, ui::BUTTONSTATE_DISABLED,
         true, true, [] { return FormatLocalized("Installing_App", 45); },
         GetLocalizedString("Installing_Client")},
        {"complete (12)", ZONE_UPDATECOMPLETE, ui::BUTTONSTATE_DISABLED, ui::BUTTONSTATE_UP, false,
         false, [] { return GetLocalizedString("Update_Complete"); }, ""},
        {"complete (12), hovered kept", ZONE_UPDATECOMPLETE, ui::BUTTONSTATE_HOVER,
         ui::BUTTONSTATE_HOVER, false, false, [] { return GetLocalizedString("Update_Complete"); },
         ""},
        {"done (13)", ZONE_DONE, ui::BUTTONSTATE_DISABLED, ui::BUTTONSTATE_DISABLED, false, true,
         [] { return GetLocalizedString("Launching_Client"); }, ""},
        {"done (13), enabled kept", ZONE_DONE, ui::BUTTONSTATE_UP, ui::BUTTONSTATE_UP, false, true,
         [] { return GetLocalizedString("Launching_Client"); }, ""},
    };
    controller_->SetUIState(UISTATE_RUNNING_INSTALL_PROGRESS);
    ui::Screen* install = controller_->GetActiveScreen();
    auto* launch = Widget<ui::Button>(install, "launch_button");
    auto* repair = Widget<ui::Button>(install, "repair_button");
    auto* cancel = Widget<ui::Layer>(install, "cancel_button");
    auto* bar = Widget<ui::Progress>(install, "install_progress");
    ASSERT_TRUE(launch && repair && cancel && bar);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The states are set by hand before every row, since the row before has left its own
        // result in these widgets.
        launch->state = c.buttonsBefore;
        repair->state = c.buttonsBefore;
        // Made visible again for every row, because zone 12 hides it. The zone 13 rows that follow
        // expect it shown and must not depend on that earlier result.
        cancel->visible = true;
        controller_->SetProgressZone(c.zone, 0.5f);
        controller_->UpdateTick();
        EXPECT_EQ(launch->state, c.buttonsAfter);
        EXPECT_EQ(repair->state, c.buttonsAfter);
        EXPECT_EQ(bar->visible, c.barShown);
        // The bar must agree with the controller's own progress in every zone, including those
        // where it is hidden. The cast brings both sides to float for the comparison.
        EXPECT_FLOAT_EQ(static_cast<float>(bar->fraction), controller_->GetProgress());
        EXPECT_EQ(cancel->visible, c.cancelShown);
        EXPECT_EQ(Widget<ui::Label>(install, "install_progress_text")->displayText,
                  c.progressText());
        EXPECT_EQ(Widget<ui::Label>(install, "install_zone_text")->displayText, c.zoneText);
    }
}

// The rows go from the weakest rule to the strongest: the zone's own text, then waiting, then
// quitting. The last row sets a finished zone and the waiting flag as well, so it shows that the
// quit text beats both.
TEST_F(GuiScreensTest, StatusTextFollowsQuitWaitAndZone) {
    const struct {
        const char* name;
        uint32_t zone;
        bool waiting;
        bool quit;
        const char* id;  // null: empty
    } cases[] = {
        {"zone 2", ZONE_REPLACESETUP, false, false, "Downloading_Setup"},
        {"zone 6 has none", ZONE_INSTALLCLIENT_DISC_START, false, false, nullptr},
        {"waiting", ZONE_REPLACESETUP, true, false, "Updating_Wait"},
        {"quit wins over all", ZONE_UPDATECOMPLETE, true, true, "Close_Waiting"},
    };
    // Before any tick or zone the text is the initial one, so this check has to stand ahead of the
    // loop.
    EXPECT_EQ(controller_->GetStatusText(), GetLocalizedString("Initializing"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller_->SetProgressZone(c.zone, 0.0f);
        controller_->SetUpdateWaiting(c.waiting);
        // A quit request is not taken back by the later rows, which is why the only row that makes
        // one comes last.
        if (c.quit)
            controller_->RequestQuit();
        controller_->UpdateTick();
        EXPECT_EQ(controller_->GetStatusText(),
                  c.id == nullptr ? std::string() : GetLocalizedString(c.id));
    }
}

// On the error screen Return closes the window, and on the splash screen it presses the install
// button if that is enabled. On the other screens, and with no screen at all, it must do nothing,
// and the no-screen row also shows that the call tolerates a missing screen.
TEST_F(GuiScreensTest, ReturnKeyActsOnTheErrorAndSplashScreensOnly) {
    const struct {
        const char* name;
        const char* screen;  // null: no screen shown
        int32_t installButton;
        int closes;
        std::vector<std::string> engine;
    } cases[] = {
        {"no screen", nullptr, 0, 0, {}},
        {"error closes", "error", 0, 1, {}},
        {"splash, install disabled", "splash", ui::BUTTONSTATE_DISABLED, 0, {}},
        {"splash, install enabled",
         "splash",
         ui::BUTTONSTATE_UP,
         0,
         {"SetCreateShortcut 1", "ConfirmInstall"}},
        {"bootstrap", "bootstrap", 0, 0, {}},
        {"language", "language", 0, 0, {}},
        {"install", "install", 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new controller per row starts the close count and the call list from nothing, so both
        // can be compared as absolute values below.
        controller_.reset();
        controller_ = std::make_shared<TestController>();
        if (c.screen != nullptr)
            controller_->ShowScreen(c.screen);
        // Zero stands for leaving the splash screen alone, so the rows for other screens do not
        // even load it here.
        if (c.installButton != 0) {
            Widget<ui::Button>(Splash(), "install_button")->state = c.installButton;
            Widget<ui::Selectable>(Splash(), "ostv_shortcut_checkbox")->selected = true;
        }
        controller_->PerformDefaultAction();
        EXPECT_EQ(controller_->closes, c.closes);
        EXPECT_EQ(controller_->answers->calls, c.engine);
    }
}

// Opens a link of each kind and compares everything that reached the browser as one ordered list.
// An address opened twice, or opened for the emptied link, would show up as an extra entry.
TEST_F(GuiScreensTest, LinksOpenTheRedirectServiceAndTheErrorHelp) {
    ui::Screen* splash = Splash();
    Widget<ui::Link>(splash, "eula_link")->Activate();
    controller_->SetError("QXROSVBTS0000000C", "it broke", false);
    controller_->UpdateTick();
    ASSERT_EQ(controller_->GetActiveScreenName(), "error");
    auto* help = Widget<ui::Link>(controller_->GetActiveScreen(), "error_link");
    // The address is written into the link by hand, so this part tests what activating it does and
    // not how the address is put together.
    help->resolvedUrl = "http://redirect.test/App/deDE/setup/error/QXROSVBTS0000000C";
    help->Activate();
    help->resolvedUrl.clear();  // nothing to open, still reported
    help->Activate();
    ui::Screen* interstitial = controller_->GetScreen("interstitial");
    for (const auto& layer : interstitial->layers) {
        // The link is looked up by its action. If no layer carried it, nothing would be opened and
        // the list below would lack the application page.
        if (layer->action == "link_learn_more")
            layer->Activate();
    }

    ui::Link plain;  // a link without an action opens its own address
    plain.resolvedUrl = "https://redirect.test/plain";
    plain.Activate();

    EXPECT_EQ(opened_,
              (std::vector<std::string>{
                  "https://redirect.test/QUARNVALE/deDE/installer/eula",
                  "http://redirect.test/App/deDE/setup/error/QXROSVBTS0000000C",
                  "https://redirect.test/App/deDE/setup/app", "https://redirect.test/plain"}));
    // Two reports stand against a single opened address, because the activation with the emptied
    // address is reported as well. The strings end in a space, left by an empty last argument.
    EXPECT_EQ(
        std::count(reports_.begin(), reports_.end(), "ReportErrorString 1 QXROSVBTS0000000C "), 2);
}

// A desktop without an opener: every way the window opens an address ends in the log line and
// in the alert holding the address, and a quit the user asks for while the alert is up waits
// for it.
TEST_F(GuiScreensTest, AnAddressTheBrowserCannotOpenIsLoggedAndShownForCopying) {
    // The raw pointer is kept only to read the entries. It must not be deleted here, nor used once
    // logging has been reset.
    auto* capture = new ostv::log::testing::CaptureSink();
    ostv::log::AddSink(capture);  // owned by the logger from here on
    // Takes away the fixture's opener, which accepts every address, so that opening goes on to the
    // opener program set below and fails there.
    Corvalen::URL::SetBrowserOpenerForTesting(nullptr);
    // Nothing exists at this path, so starting the program fails with the system's "No such file
    // or directory", which the expected log line repeats.
    const std::string missing = "/nonexistent/ostv-test-opener";
    Corvalen::URL::SetOpenerProgramForTesting(missing);
    const std::string errorHelp = "http://redirect.test/App/deDE/setup/error/QXROSVBTS0000000C";
    const struct {
        const char* name;
        std::function<void(TestController&)> open;
        std::string address;
    } cases[] = {
        {"the EULA link",
         [](TestController& c) {
             Widget<ui::Link>(c.GetScreen("splash"), "eula_link")->Activate();
         },
         "https://redirect.test/QUARNVALE/deDE/installer/eula"},
        {"the error help",
         [&errorHelp](TestController& c) {
             c.SetError("QXROSVBTS0000000C", "it broke", false);
             c.UpdateTick();
             auto* help = Widget<ui::Link>(c.GetScreen("error"), "error_link");
             help->resolvedUrl = errorHelp;
             help->Activate();
         },
         errorHelp},
        {"the application page",
         [](TestController& c) {
             for (const auto& layer : c.GetScreen("interstitial")->layers) {
                 if (layer->action == "link_learn_more")
                     layer->Activate();
             }
         },
         "https://redirect.test/App/deDE/setup/app"},
        {"a link without an action",
         [](TestController&) {
             // This link belongs to no screen and knows no controller, yet its failure must still
             // reach the alert of the controller that is alive.
             ui::Link plain;
             plain.resolvedUrl = "https://redirect.test/plain";
             plain.Activate();
         },
         "https://redirect.test/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestController& app = NewController();
        int quitsInside = -1;
        // The hook has to be installed before the address is opened, because the alert comes up
        // inside that very call.
        QuitWhileModal(app, &quitsInside);
        app.SetUIState(UISTATE_RUNNING_INSTALL_INIT);  // a quit request leads on at the next tick
        c.open(app);
        // A single entry is expected: the failure raises one alert, and the ticks made while it is
        // up do not raise another.
        EXPECT_EQ(app.addressAlerts, (std::vector<std::string>{c.address}));
        EXPECT_EQ(quitsInside, 0);
        // The test makes no further tick after the address was opened, so the held back Quit must
        // be called as the alert returns.
        EXPECT_EQ(app.quitCalls, 1) << "once the alert has returned";
        const std::string line = "Could not open " + c.address + " in the browser: the opener " +
                                 missing + " cannot be started: No such file or directory";
        const std::vector<ostv::log::Entry> entries = capture->Entries();
        // The sink gathers entries over all rows. Searching them is still exact, because each row
        // has its own address and an earlier row's line cannot match.
        EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const ostv::log::Entry& e) {
            return e.message == line && e.level == ostv::log::LEVEL_ERROR;
        })) << line;
    }
    Corvalen::URL::SetOpenerProgramForTesting(std::string());

    // An address the browser takes raises no alert.
    Corvalen::URL::SetBrowserOpenerForTesting([](const std::string&) { return true; });
    controller_.reset();
    controller_ = std::make_shared<TestController>();
    Widget<ui::Link>(controller_->GetScreen("splash"), "eula_link")->Activate();
    EXPECT_TRUE(controller_->addressAlerts.empty());
}

// Checks the whole ordered list for each state, so an additional report fails as surely as a
// missing one. Only the landing page carries the installed builds, 31 and 32 from the locator; the
// other install reports hold -1 twice. The update form reports the same as the install form.
TEST_F(GuiScreensTest, EachStateIsReportedToAnalytics) {
    const struct {
        const char* name;
        int32_t state;
        bool gameMap;
        std::vector<std::string> reports;
    } cases[] = {
        {"language",
         UISTATE_RUNNING_LANGUAGE,
         false,
         {"ReportPageView /install/language-selection/"}},
        {"bootstrap", UISTATE_RUNNING_BOOTSTRAP, false, {}},
        {"interstitial",
         UISTATE_RUNNING_INTERSTITIAL,
         false,
         {"ReportInstallReport install-ostv install/ostv -1 -1"}},
        {"interstitial, game map",
         UISTATE_RUNNING_INTERSTITIAL,
         true,
         {"ReportInstallReport install-conversion-interstitial install/conversion/interstitial "
          "-1 -1",
          "ReportInstallReport install-ostv install/ostv -1 -1"}},
        {"install form",
         UISTATE_RUNNING_INSTALL_INIT,
         false,
         {"ReportInstallReport install-landing install/landing 31 32"}},
        {"update form",
         UISTATE_RUNNING_UPDATE_INIT,
         false,
         {"ReportInstallReport install-landing install/landing 31 32"}},
        {"progress",
         UISTATE_RUNNING_INSTALL_PROGRESS,
         false,
         {"ReportInstallReport install-ostv install/ostv -1 -1"}},
        {"error", UISTATE_RUNNING_ERROR, false, {"ReportErrorString 0 QXROSVBTS0000000C "}},
        {"shutdown", UISTATE_SHUTDOWN, false, {"ReportSessionStop"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller_.reset();
        // For the game map row the usual settings are nested under "osv", and the game option
        // "osv" selects them. The two closing braces end the map and the outer object.
        UseSettings(c.gameMap ? R"({"game_map": {"osv": )" + SettingsJson() + "}}" : SettingsJson(),
                    true, c.gameMap ? "osv" : "");
        // Makes sure that the row really runs in the mode it names, since otherwise the missing
        // conversion report would look like an analytics failure.
        ASSERT_EQ(Settings::Instance().usesGameMap, c.gameMap);
        controller_ = std::make_shared<TestController>();
        // The error is set in every row, though only the error state reports it. The list is
        // emptied afterwards, so what counts is what the state change alone reports.
        controller_->SetError("QXROSVBTS0000000C", "it broke", false);
        reports_.clear();
        controller_->SetUIState(c.state);
        EXPECT_EQ(reports_, c.reports);
    }
}

// A name in braces is looked up in the resource map first and the result, if it is again in
// braces, in the strings. So "{x}" ends as "image_x", and "{Logo}" becomes "{Install_Button}" and
// then that button's text. Text without a complete pair of braces around a name is returned
// unchanged.
TEST_F(GuiScreensTest, TextResolutionGoesThroughTheResourceMapThenTheStrings) {
    controller_.reset();
    // "Loop" maps to itself on purpose. The expected result is the plain string lookup of "Loop",
    // so the map must be followed once and not until it stops changing.
    UseSettings(SettingsJson(R"(, "resource_map": {"x": "image_x", "Logo": "{Install_Button}",
                                                    "Loop": "{Loop}"})"));
    controller_ = std::make_shared<TestController>();
    const struct {
        const char* text;
        std::string shown;
    } cases[] = {
        {"{}", "{}"},
        {"{x", "{x"},
        {"plain text", "plain text"},
        {"{x}", "image_x"},
        {"{Install_Button}", GetLocalizedString("Install_Button")},
        {"{Logo}", GetLocalizedString("Install_Button")},
        {"{Loop}", GetLocalizedString("Loop")},
        {"{No_Such_Id}", GetLocalizedString("No_Such_Id")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The function is called without a controller object, so the resource map it uses comes
        // from the settings in force.
        EXPECT_EQ(GuiController::ResolveText(c.text), c.shown);
    }
    // An unknown id comes back in its braces, which makes a missing text visible on screen instead
    // of blank. It also pins down what the last row above compares with.
    EXPECT_EQ(GetLocalizedString("No_Such_Id"), "{No_Such_Id}");
}

// Polls about every millisecond and gives up after ten seconds. The condition is tested before the
// clock, so one that already holds succeeds without sleeping, and the steady clock keeps changes
// of the system time from shortening or stretching the limit. `done` runs on the calling thread.
bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(GuiScreensTest, QuitWhileTheEngineRunsWaitsForItAndQuitAfterItStoppedDoesNot) {
    // The engine's first state holds its thread until the test lets it go.
    std::promise<void> entered;
    // The promise is the gate that holds the engine's thread. Each handler gets its own copy of
    // the shared future, because both may wait on it, which a plain future would not allow.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // A promise can be fulfilled only once, and a second set_value would throw on the engine's
    // thread. The flag lets the first handler signal and makes a later one skip it.
    std::atomic<bool> once{false};
    // Both states get the same handler, so the engine is held whichever of them it enters first.
    for (int32_t state : {STATE_CHECK_ENVIRONMENT, STATE_SELECT_LANGUAGE}) {
        // `entered` and `once` are captured by reference and used on the engine's thread, so they
        // must outlive its run. The test waits further down until the engine has stopped.
        controller_->GetBootstrap().SetStateHandlerForTesting(state, [&, released](Bootstrap&) {
            if (!once.exchange(true))
                entered.set_value();
            released.wait();
        });
    }
    ASSERT_TRUE(controller_->StartBootstrap());
    // From here on the engine is known to be inside a handler and therefore running, so the ticks
    // below cannot race with its start or its end.
    entered.get_future().wait();
    controller_->SetUIState(UISTATE_RUNNING_INSTALL_PROGRESS);
    controller_->RequestQuit();
    controller_->UpdateTick();
    EXPECT_EQ(controller_->GetUIState(), UISTATE_SHUTDOWN);
    EXPECT_EQ(controller_->GetStatusText(), GetLocalizedString("Close_Waiting"));
    // The state is already shutdown, so with an idle engine the first of these ticks would call
    // Quit. Repeating it shows that the controller goes on waiting.
    controller_->UpdateTick();
    controller_->UpdateTick();
    EXPECT_EQ(controller_->quitCalls, 0) << "the engine still runs";

    release.set_value();
    // Opening the gate does not stop the engine at once, since its thread still has to finish. The
    // tick comes only after that, so one tick must be enough to quit.
    ASSERT_TRUE(WaitUntil([&] { return !controller_->GetBootstrap().IsRunning(); }));
    controller_->UpdateTick();
    EXPECT_EQ(controller_->quitCalls, 1);

    // A run whose engine has stopped (here: never started) quits at the first shutdown tick.
    controller_.reset();
    controller_ = std::make_shared<TestController>();
    controller_->SetUIState(UISTATE_RUNNING_INSTALL_PROGRESS);
    controller_->RequestQuit();
    // The first tick turns the request into the shutdown state, and the second, being the first
    // one in that state, calls Quit.
    controller_->UpdateTick();
    controller_->UpdateTick();
    EXPECT_EQ(controller_->quitCalls, 1);
}

// Opens each dialog while the hook asks to quit and keeps ticking. Shutdown may be reached inside
// the dialog, but Quit must wait, since the controller's own call is still on the stack below it.
TEST_F(GuiScreensTest, QuitReachedInsideAModalDialogWaitsUntilTheDialogReturns) {
    const struct {
        const char* name;
        std::function<void(TestController&)> openModal;
    } cases[] = {
        {"fatal error alert",
         [](TestController& c) {
             // The last argument marks the error as fatal. The alert then comes up inside the tick
             // that follows, so the hook's ticks are nested in this one.
             c.SetError("QXROSVBTS0000000C", "it broke", true);
             c.UpdateTick();
         }},
        {"folder chooser",
         [](TestController& c) {
             InstallFormInfo form;
             form.parentPath = "/Applications";
             form.folderName = "Ostravel";
             c.ShowInstallForm(form);
             c.UpdateTick();
             // No folder has been chosen, so the chooser ends as cancelled after its hook has run.
             // The held back Quit must follow on that path too.
             c.GetScreen("splash")->Find<ui::Link>("ostv_change_install_location")->Activate();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestController& app = NewController();
        int quitsInside = -1;
        QuitWhileModal(app, &quitsInside);
        c.openModal(app);
        EXPECT_EQ(app.GetUIState(), UISTATE_SHUTDOWN);
        EXPECT_EQ(quitsInside, 0);
        // The test makes no tick of its own after the dialog has returned, so the Quit call must
        // come from the code that opened the dialog. The count of 1 also rules out a second call
        // left over from the nested ticks.
        EXPECT_EQ(app.quitCalls, 1) << "once the dialog has returned";
    }
}

}  // namespace
}  // namespace Bootstrapper
