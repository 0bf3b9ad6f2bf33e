// The controller's screens: loading and caching them, the actions bound to their widgets, the
// install form, the progress refresh, the Return key and the analytics of each state.
#include <cstdio>
#include <mutex>
#include <utility>

#include "analytics/setup_events.h"
#include "bootstrapper/settings/settings.h"
#include "bootstrapper/settings/settings_reader.h"
#include "bootstrapper/window/localized_strings.h"
#include "core/hash/fnv.h"
#include "core/string/ascii.h"
#include "gui/gui_controller.h"
#include "gui/strings/bundle_string_table.h"
#include "gui/ui/button.h"
#include "gui/ui/image.h"
#include "gui/ui/label.h"
#include "gui/ui/layout_loader.h"
#include "gui/ui/progress.h"
#include "gui/ui/selector.h"
#include "gui/ui/ui_settings.h"
#include "platform/browser/browser.h"

namespace Bootstrapper {
namespace {

// Constexpr so that a name can be hashed at compile time and used as a case label. Two labels in
// one switch that hashed alike would not compile.
constexpr uint32_t Hash(const char* name) {
    return Corvalen::Hash::FNV1a32String(name, Corvalen::Hash::kFNV32OffsetBasis);
}

// Goes through the same function as the labels, so a name read from a layout at run time matches
// its case.
uint32_t Hash(const std::string& name) {
    return Hash(name.c_str());
}

// Install-form statuses the agent reports for a folder it will not use.
constexpr int32_t kStatusInsufficientSpace = 801;
constexpr int32_t kStatusInvalidFolderName = 808;
// These statuses share one notice. They are listed one by one because 801, which lies between
// them, means too little space and has a notice of its own.
bool IsInvalidFolderStatus(int32_t status) {
    return status == 800 || status == 804 || status == 805 || status == 806;
}

// One lock for the whole process, created on first use, which the language makes thread-safe. It
// is recursive, so a thread already holding it can enter GetScreen again.
std::recursive_mutex& ScreenLoadLock() {
    static std::recursive_mutex lock;
    return lock;
}

// Accepts a null screen and an id the layout lacks, so callers can pass the result of GetScreen
// unchecked and layouts may leave widgets out.
void SetVisible(ui::Screen* screen, const char* id, bool visible) {
    if (screen == nullptr)
        return;
    if (ui::Layer* layer = screen->Find<ui::Layer>(id))
        layer->visible = visible;
}

// Writes only to a widget found as a Label and otherwise does nothing, with the same tolerance for
// null as SetVisible.
void SetDisplayText(ui::Screen* screen, const char* id, const std::string& text) {
    if (screen == nullptr)
        return;
    if (auto* label = screen->Find<ui::Label>(id))
        label->displayText = text;
}

// The path must begin with a slash, because host and path are joined without a separator. An empty
// result means there is nothing to open, and callers test for it.
std::string RedirectAddress(const std::string& path) {
    const std::string& host = Settings::Instance().RedirectHost;
    if (host.empty())
        return std::string();  // no redirect service configured: nothing to open
    return "https://" + host + path;
}

}  // namespace

// Loads a screen on first use and returns the cached one afterwards. The map owns the screen, so
// callers must not delete the pointer. Holding the lock across lookup and load keeps two threads
// from loading the same screen twice.
ui::Screen* GuiController::GetScreen(const std::string& name) {
    std::lock_guard<std::recursive_mutex> hold(ScreenLoadLock());
    const auto found = screens.find(name);
    if (found != screens.end())
        return found->second.get();
    // A failed load is not cached, so a later call for the same name tries again.
    std::unique_ptr<ui::Screen> loaded = ui::LoadScreen(name);
    if (!loaded)
        return nullptr;
    // Taken before the move below, which leaves loaded empty.
    ui::Screen* screen = loaded.get();
    screens.emplace(name, std::move(loaded));
    if (name == "language") {
        // The two panels are wired by id here, since their handler belongs to the panel's group
        // and not to a widget with an action name.
        if (auto* panel = screen->Find<ui::RadioButtonPanel>("panel"))
            panel->group.onChange = [this](ui::Selectable* changed) { SelectLanguage(changed); };
    } else if (name == "install") {
        if (auto* panel = screen->Find<ui::RadioButtonPanel>("panel")) {
            panel->group.onChange = [this](ui::Selectable* changed) {
                // The group may report a null or a deselected entry; only the entry now selected
                // is passed on as the answer.
                if (changed != nullptr && changed->selected)
                    answers->SetSelectedListItem(changed->value);
            };
        }
    }
    // Happens once per cached screen, right after loading, so showing a screen again does not bind
    // its handlers again.
    BindActions(screen);
    return screen;
}

// Connects each widget that carries an action name to a method of the controller or an answer for
// the engine. The handlers capture this, so the screens must not deliver events after the
// controller is gone.
void GuiController::BindActions(ui::Screen* screen) {
    if (screen == nullptr)
        return;
    for (const std::unique_ptr<ui::Layer>& layer : screen->layers) {
        if (layer->action.empty())
            continue;
        ui::Layer* widget = layer.get();
        auto* button = dynamic_cast<ui::Button*>(widget);
        auto* link = dynamic_cast<ui::Link*>(widget);
        // A name on a widget of another class than its action needs binds nothing.
        auto onButton = [button](std::function<void()> run) {
            // The adapter drops the widget argument, which these actions do not need. The function
            // is moved into the handler because the handler outlives this call.
            if (button != nullptr)
                button->onClick = [run = std::move(run)](ui::Button*) { run(); };
        };
        auto onLink = [link](std::function<void()> run) {
            if (link != nullptr)
                link->onClick = [run = std::move(run)](ui::Link*) { run(); };
        };
        // A switch cannot take strings, so the name's hash is compared with labels hashed at
        // compile time. Names without a case bind nothing.
        switch (Hash(widget->action)) {
            case Hash("drag"):
                if (auto* frame = dynamic_cast<ui::Frame*>(widget))
                    frame->onDrag = [this](float x, float y) { DragWindow(x, y); };
                break;
            case Hash("exit"):
                onButton([this] { Close(); });
                break;
            case Hash("minimize"):
                onButton([this] { ToggleMiniaturize(); });
                break;
            case Hash("change_language"):
                if (auto* selector = dynamic_cast<ui::Selector*>(widget))
                    selector->onChange = [this](ui::Selectable* s) { SelectLanguage(s); };
                break;
            case Hash("selected_language"):
                onButton([this] {
                    // The state moves on before the engine is released, so whatever the engine
                    // asks for next is judged against the bootstrap state. DisplayInterstitial,
                    // for one, requests its screen only up to that state.
                    SetUIState(UISTATE_RUNNING_BOOTSTRAP);
                    answers->OnLanguageSelected();
                });
                break;
            case Hash("install"):
                onButton([this] { StartInstall(); });
                break;
            case Hash("launch"):
                onButton([this] { answers->SetLaunchRequested(true); });
                break;
            case Hash("repair"):
                onButton([this] { answers->RequestRepair(); });
                break;
            case Hash("eula_selected_changed"):
                // Reacts to the box being ticked as well as unticked, because the install button
                // depends on both.
                if (auto* selectable = dynamic_cast<ui::Selectable*>(widget))
                    selectable->onSelect = [this](ui::Selectable*) { OnEulaCheckboxChanged(); };
                break;
            case Hash("change_ostv"):
                onLink([this] { ChangeInstallLocation(); });
                break;
            case Hash("click_error_link"):
                onLink([this] { OpenErrorHelp(); });
                break;
            case Hash("click_eula_link"):
                onLink([this] { OpenEula(); });
                break;
            case Hash("continue_install"):
                onButton([this] {
                    // Set before the continuation runs, so that a later DisplayInterstitial goes
                    // straight to the install form.
                    interstitialDone = true;
                    // Empty until DisplayInterstitial has stored a form to continue with.
                    if (continuation)
                        continuation();
                });
                break;
            case Hash("link_learn_more"):
                onLink([this] { OpenAppPage(); });
                break;
            default:
                break;
        }
    }
}

// Prepares the screen completely before making it active: selection, visibility and texts first,
// then the active pointer, and OnScreenChanged last. If the screen cannot be loaded, the previous
// one stays active.
void GuiController::ShowScreen(const std::string& name) {
    ui::Screen* screen = GetScreen(name);
    if (screen == nullptr) {
        OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_ERROR)
            << "Screen not available: " << name;
        return;
    }
    if (name == "language") {
        // The language code doubles as the id of its widget, so the current language is
        // preselected.
        if (auto* current = screen->Find<ui::Selectable>(GetCurrentLanguage()))
            current->SetSelected(true);
    }
    if (name == "splash" || name == "install") {
        const bool tool = SettingsReader::Instance()->IsCalyxorTool();
        const bool hasLogo = screen->Find<ui::Layer>("install_logo") != nullptr;
        SetVisible(screen, "install_logo", !tool);
        // The header takes the logo's place: it shows for a tool, whose logo is hidden, and for a
        // layout that has no logo. Otherwise only the logo shows.
        SetVisible(screen, "install_header", tool || !hasLogo);
    }
    if (name == "splash") {
        // The uninstall notes appear only for Korean. All three parts are set on each showing
        // because the screen is cached and the language may have changed since the last time.
        const bool korean = Corvalen::String::Ascii::EqualNoCase(GetCurrentLanguage(), "koKR");
        SetVisible(screen, "uninstall_instructions_header", korean);
        SetVisible(screen, "uninstall_instructions_border", korean);
        SetVisible(screen, "uninstall_instructions_description", korean);
        if (korean) {
            SetDisplayText(screen, "uninstall_instructions_description",
                           GetLocalizedString("Uninstall_Description_OSX"));
        }
    }
    SetVisible(screen, "win_close_button", false);
    SetVisible(screen, "win_minimize_button", false);
    // A cached screen may still carry texts from the language in use when it was last shown.
    screen->UpdateText();
    // A press made on the screen left (or on an earlier showing of this one) must not end as a
    // click here: the second click of a double click lands on whatever the new screen draws
    // where the first one was.
    if (activeScreen != nullptr)
        activeScreen->CancelPointer();
    screen->CancelPointer();
    // The name and the pointer have to change together: UpdateProgressScreen and
    // PerformDefaultAction choose by the name and then work on the pointer.
    activeScreenName = name;
    activeScreen = screen;
    OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_INFO) << "Active screen changed: " << name;
    if (name == "language")
        qva::analytics::ReportPageView("/install/language-selection/");
    OnScreenChanged();
}

// A fatal error adds a modal alert over the error screen, and Close follows when RunModal returns.
// With any other error the screen stays open for the user.
void GuiController::ShowErrorScreen() {
    ShowScreen("error");
    if (GetError().fatal) {
        RunModal([this] { ShowAlert(); });
        Close();
    }
}

// Shared by the language panel and the selector. A widget that has just been deselected is
// ignored; otherwise the language being left could be set again.
void GuiController::SelectLanguage(ui::Selectable* selectable) {
    if (selectable == nullptr || !selectable->selected)
        return;
    OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_DEBUG)
        << "Selected language: " << selectable->value;
    // Comes first because the font, the title and the texts below follow the current language.
    // Only the active screen is refreshed here; the others catch up in ShowScreen.
    SetCurrentLanguage(selectable->value);
    ui::RefreshFont();
    SetTitle();
    if (activeScreen != nullptr)
        activeScreen->UpdateText();
}

// The same button confirms an update or an install, depending on the state. An update returns
// early, since DisplayUpdateForm has hidden the shortcut box.
void GuiController::StartInstall() {
    if (uiState == UISTATE_RUNNING_UPDATE_INIT) {
        answers->ConfirmUpdate();
        return;
    }
    ui::Screen* splash = GetScreen("splash");
    auto* shortcut =
        splash != nullptr ? splash->Find<ui::Selectable>("ostv_shortcut_checkbox") : nullptr;
    // A missing screen or checkbox counts as no shortcut. The answer is stored before
    // ConfirmInstall, so it is in place when the install is confirmed.
    answers->SetCreateShortcut(shortcut != nullptr && shortcut->selected);
    answers->ConfirmInstall();
}

void GuiController::ChangeInstallLocation() {
    std::string path;
    {
        // Held only while the label is read. Keeping it during the folder dialog would block
        // ShowInstallForm and make UpdateProgressScreen skip its refreshes for as long as the
        // dialog is open.
        std::lock_guard<std::recursive_mutex> hold(formLock);
        ui::Screen* splash = GetScreen("splash");
        auto* location =
            splash != nullptr ? splash->Find<ui::Label>("ostv_install_location") : nullptr;
        if (location == nullptr)
            return;
        path = location->displayText;
    }
    bool chosen = false;
    // A copy, so the dialog keeps its name even if ShowInstallForm stores another one meanwhile.
    const std::string folderName = installFolderName;
    // path is both the starting folder and the result. The closure refers to locals, so RunModal
    // must have finished with it when it returns.
    RunModal([&] { chosen = ChooseFolder(path, folderName); });
    // A cancelled dialog changes nothing. The label is not touched here; ShowInstallForm writes it
    // from the form it receives.
    if (chosen)
        answers->SetInstallLocation(path);
}

void GuiController::OnEulaCheckboxChanged() {
    ui::Screen* splash = GetScreen("splash");
    if (splash == nullptr)
        return;
    if (auto* eula = splash->Find<ui::Selectable>("eula_shortcut_checkbox"))
        answers->SetShortcutChecked(eula->selected);
    // Uses the folder status kept from the last form. With status 801, ticking the box therefore
    // leaves the button disabled.
    ValidateInstallForm(splash, installFormStatus);
}

void GuiController::OpenErrorHelp() {
    ui::Screen* error = GetScreen("error");
    auto* link = error != nullptr ? error->Find<ui::Link>("error_link") : nullptr;
    if (link == nullptr)
        return;
    const std::string code = GetError().code;
    // The click is reported even when there is no address to open, but not when the screen or its
    // link is missing.
    qva::analytics::ReportErrorString(qva::analytics::kErrorClickThrough, code, std::string());
    if (code.empty() || link->resolvedUrl.empty())
        return;
    OpenAddress(link->resolvedUrl);
}

void GuiController::OpenEula() {
    const std::string address = RedirectAddress("/" + locator->GetProductUidUpper() + "/" +
                                                locator->GetLocaleCode() + "/installer/eula");
    if (!address.empty())
        OpenAddress(address);
}

void GuiController::OpenAppPage() {
    const std::string address = RedirectAddress("/App/" + locator->GetLocaleCode() + "/setup/app");
    if (!address.empty())
        OpenAddress(address);
}

void GuiController::OpenAddress(const std::string& address) {
    if (address.empty())
        return;
    std::string failure;
    if (Corvalen::URL::OpenInBrowser(address, &failure))
        return;
    OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_ERROR)
        << "Could not open " << address << " in the browser: " << failure;
    // The fallback when the browser cannot be opened: the alert receives the address itself. It is
    // captured by reference, so the closure must not outlive this call.
    RunModal([this, &address] { ShowAddressAlert(address); });
}

// Puts the interstitial in front of the install form. If it is switched off or already passed, the
// form is shown at once; otherwise the form is kept until the continue button runs the
// continuation.
void GuiController::DisplayInterstitial(const InstallFormInfo& form) {
    if (!SettingsReader::Instance()->IsInterstitialEnabled() || interstitialDone) {
        ShowInstallForm(form);
        return;
    }
    std::lock_guard<std::recursive_mutex> hold(formLock);
    // The form is copied into the closure because the button may be pressed long after this call
    // has returned.
    continuation = [this, form] { ShowInstallForm(form); };
    // Only a screen up to the bootstrap one gives way, so a late call does not pull the user back
    // from a later screen.
    if (uiState <= UISTATE_RUNNING_BOOTSTRAP)
        SetRequestedUiState(UISTATE_RUNNING_INTERSTITIAL);
}

void GuiController::ShowInstallForm(const InstallFormInfo& form) {
    std::lock_guard<std::recursive_mutex> hold(formLock);
    // Both are kept for later clicks: the folder name for ChangeInstallLocation, the status for
    // OnEulaCheckboxChanged.
    installFolderName = form.folderName;
    installFormStatus = form.folderError;
    ui::Screen* splash = GetScreen("splash");
    SetDisplayText(splash, "ostv_install_location", form.parentPath);
    const std::string required = FormatSize(form.requiredSpace, false);
    // Free space is asked for the install path itself, while the label above shows its parent.
    const std::string available =
        FormatSize(answers->GetAvailableDiskSpace(form.installPath), false);
    SetDisplayText(splash, "ostv_install_space",
                   FormatLocalized("Install_Space_Requirements", required, available));
    ValidateInstallForm(splash, form.folderError);
    OSTV_LOG(ostv::log::MainSource(), ostv::log::LEVEL_DEBUG) << "UpdateInstallStatus";
    // The fields are filled in either way, but the landing screen is requested only with a folder
    // name and only from a state up to the interstitial. Later calls just refresh the form in
    // place.
    if (!installFolderName.empty() && uiState <= UISTATE_RUNNING_INTERSTITIAL)
        SetRequestedUiState(UISTATE_RUNNING_INSTALL_INIT);
}

// Turns the folder status into a notice, highlighted fields and the state of the install button.
// Status 801 shows the space notice, highlights the space line and disables the button.
void GuiController::ValidateInstallForm(ui::Screen* screen, int32_t status) {
    if (screen == nullptr)
        return;
    enum class Problem { kNone, kLocation, kSpace, kOther };
    // The default for a status not handled below: 807, for example, disables the button but shows
    // no notice and highlights nothing.
    Problem problem = Problem::kOther;
    const char* notice = nullptr;
    if (status == 0) {
        problem = Problem::kNone;
    } else if (IsInvalidFolderStatus(status)) {
        problem = Problem::kLocation;
        notice = "Notice_InvalidInstallFolder";
    } else if (status == kStatusInsufficientSpace) {
        problem = Problem::kSpace;
        notice = "Notice_InsufficientSpace";
    } else if (status == kStatusInvalidFolderName) {
        problem = Problem::kLocation;
        notice = "Notice_InvalidFolderName";
    }
    // Without a notice the old text stays in the label, which is then hidden further down.
    if (notice != nullptr)
        SetDisplayText(screen, "install_form_error", GetLocalizedString(notice));
    if (auto* space = screen->Find<ui::Status>("ostv_install_space"))
        space->alternate = problem == Problem::kSpace;
    if (auto* location = screen->Find<ui::Status>("ostv_install_location"))
        location->alternate = problem == Problem::kLocation;
    SetVisible(screen, "install_form_error",
               problem == Problem::kSpace || problem == Problem::kLocation);
    auto* eula = screen->Find<ui::Selectable>("eula_shortcut_checkbox");
    // Checked after the notice has been decided, so an unticked EULA box disables the button
    // without showing an error. A layout without the box does not block the install.
    if (eula != nullptr && !eula->selected && problem == Problem::kNone)
        problem = Problem::kOther;
    if (auto* install = screen->Find<ui::Button>("install_button")) {
        if (problem != Problem::kNone)
            install->state = ui::BUTTONSTATE_DISABLED;
        else if (install->state == ui::BUTTONSTATE_DISABLED)
            install->state = ui::BUTTONSTATE_UP;
    }
}

// Reuses the splash screen for an update by hiding the location, space and shortcut parts. The
// screen is prepared before its state is requested, so the tick that applies the request finds it
// ready.
void GuiController::DisplayUpdateForm() {
    ui::Screen* splash = GetScreen("splash");
    SetVisible(splash, "ostv_change_install_location", false);
    SetVisible(splash, "ostv_install_location", false);
    SetVisible(splash, "ostv_install_space", false);
    SetVisible(splash, "install_horizontal_line", false);
    if (splash != nullptr) {
        if (auto* header = splash->Find<ui::Label>("Options_Location_Header")) {
            header->text.clear();
            header->displayText = GetLocalizedString("Update_Available");
        }
        // Disabled until ValidateInstallForm finds no problem, which OnEulaCheckboxChanged can
        // bring about once the box is ticked.
        if (auto* install = splash->Find<ui::Button>("install_button"))
            install->state = ui::BUTTONSTATE_DISABLED;
    }
    SetVisible(splash, "ostv_shortcut_checkbox", false);
    SetRequestedUiState(UISTATE_RUNNING_UPDATE_INIT);
}

void GuiController::UpdateProgressScreen() {
    // Does not wait: if another thread is filling in the form, this refresh is skipped whole,
    // including OnProgressRefresh, and a later one catches up.
    std::unique_lock<std::recursive_mutex> hold(formLock, std::try_to_lock);
    if (!hold.owns_lock())
        return;
    // The bootstrap screen is recognised by its name, the progress and error branches by the
    // state.
    if (activeScreenName == "bootstrap") {
        UpdateBootstrapProgress();
    } else if (uiState == UISTATE_RUNNING_INSTALL_PROGRESS) {
        ui::Screen* screen = activeScreen;
        const uint32_t zone = GetProgressZone();
        if (screen != nullptr) {
            auto* bar = screen->Find<ui::Progress>("install_progress");
            if (bar != nullptr)
                bar->fraction = GetProgress();
            // The two final zones replace the bar and the zone text with a closing message. Any
            // other zone shows the bar again, which matters because the screen is cached and may
            // have been left with it hidden.
            if (zone == ZONE_UPDATECOMPLETE) {
                SetDisplayText(screen, "install_zone_text", std::string());
                SetVisible(screen, "install_progress", false);
                SetDisplayText(screen, "install_progress_text",
                               GetLocalizedString("Update_Complete"));
                SetVisible(screen, "cancel_button", false);
            } else if (zone == ZONE_DONE) {
                SetDisplayText(screen, "install_zone_text", std::string());
                SetVisible(screen, "install_progress", false);
                SetDisplayText(screen, "install_progress_text",
                               GetLocalizedString("Launching_Client"));
            } else {
                SetVisible(screen, "install_progress", true);
                SetDisplayText(screen, "install_zone_text", statusText);
                // The cast cuts off the fraction, so a progress of 0.999 shows as 99 and not as
                // 100.
                const int percent = static_cast<int>(GetProgress() * 100.0f);
                SetDisplayText(screen, "install_progress_text",
                               FormatLocalized("Installing_App", percent));
            }
            for (const char* id : {"launch_button", "repair_button"}) {
                auto* button = screen->Find<ui::Button>(id);
                if (button == nullptr)
                    continue;
                // At ZONE_UPDATECOMPLETE a disabled button is enabled, while one in another state
                // is not reset by each refresh. Zones below it keep both buttons disabled, and
                // those above leave them as they are.
                if (zone == ZONE_UPDATECOMPLETE) {
                    if (button->state == ui::BUTTONSTATE_DISABLED)
                        button->state = ui::BUTTONSTATE_UP;
                } else if (zone < ZONE_UPDATECOMPLETE) {
                    button->state = ui::BUTTONSTATE_DISABLED;
                }
            }
        }
    } else if (uiState == UISTATE_RUNNING_ERROR) {
        ShowError();
    }
    OnProgressRefresh();
}

void GuiController::PerformDefaultAction() {
    if (activeScreen == nullptr)
        return;
    // Chooses by the active screen's name with the same hashing as BindActions. On screens without
    // a case the key does nothing.
    switch (Hash(activeScreenName)) {
        case Hash("error"):
            Close();
            break;
        case Hash("splash"): {
            auto* install = activeScreen->Find<ui::Button>("install_button");
            // The key obeys the same rule as a click: while ValidateInstallForm keeps the button
            // disabled, for instance with the EULA box unticked, nothing is started.
            if (install != nullptr && install->state != ui::BUTTONSTATE_DISABLED)
                StartInstall();
            break;
        }
        default:
            break;
    }
}

// Sends the analytics event that belongs to the current state, so uiState must already hold the
// new state when this is called. States without a case send nothing.
void GuiController::ReportScreenView() {
    switch (uiState) {
        case UISTATE_RUNNING_INTERSTITIAL:
            // With usesGameMap set the interstitial sends two reports, the conversion one first;
            // otherwise only the general one, which the progress state sends too.
            if (Settings::Instance().usesGameMap) {
                qva::analytics::ReportInstallReport("install-conversion-interstitial",
                                                    "install/conversion/interstitial", -1, -1);
            }
            qva::analytics::ReportInstallReport("install-ostv", "install/ostv", -1, -1);
            break;
        // Install and update share one landing report, as they share the splash screen.
        case UISTATE_RUNNING_INSTALL_INIT:
        case UISTATE_RUNNING_UPDATE_INIT:
            qva::analytics::ReportInstallReport("install-landing", "install/landing",
                                                locator->GetInstalledClientBuild(1),
                                                locator->GetInstalledClientBuild(2));
            break;
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            qva::analytics::ReportInstallReport("install-ostv", "install/ostv", -1, -1);
            break;
        case UISTATE_RUNNING_ERROR:
            qva::analytics::ReportErrorString(qva::analytics::kErrorImpression, GetError().code,
                                              std::string());
            break;
        case UISTATE_SHUTDOWN:
            qva::analytics::ReportSessionStop();
            break;
        default:
            break;
    }
}

}  // namespace Bootstrapper
