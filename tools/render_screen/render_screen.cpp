/*
 * Prepares screens of the setup window as the controller would show them and paints them into PNG
 * files. InstallResolvers has to run first: it loads the string and error tables and gives the
 * widget code process-wide callbacks for texts, image names and languages. SelectLanguage must
 * then come before LoadShownScreen, because loading reads the current language while it sets
 * visibility, resolves texts and adds sample values, in that order. RenderToPng takes the prepared
 * screen and draws it through a backend that is current only for that drawing.
 */
#include "tools/render_screen/render_screen.h"

#include <cstdint>

#include "bootstrapper/errors/error_code.h"
#include "bootstrapper/errors/error_messages.h"
#include "bootstrapper/settings/settings_reader.h"
#include "bootstrapper/window/localized_strings.h"
#include "core/string/ascii.h"
#include "gui/draw/draw.h"
#include "gui/draw/offscreen_canvas.h"
#include "gui/strings/bundle_string_table.h"
#include "gui/ui/button.h"
#include "gui/ui/image.h"
#include "gui/ui/label.h"
#include "gui/ui/layout_loader.h"
#include "gui/ui/progress.h"
#include "gui/ui/selectable.h"
#include "gui/ui/ui_settings.h"

namespace RenderScreen {
namespace {

// Resource-map values that name further keys are followed this deep at most.
constexpr int kMaxResolveDepth = 8;

// Follows "{key}" through the resource map until a plain text or a key without an entry is
// reached. If A maps to "{B}" and B has no entry, the string table is asked for B, not for A.
std::string ResolveKeyText(const std::string& text, int depth) {
    // The size test keeps front() and back() off an empty string and lets "{}" through as plain
    // text, so an empty key is not looked up.
    if (text.size() <= 2 || text.front() != '{' || text.back() != '}')
        return text;
    std::string key = text.substr(1, text.size() - 2);
    std::string mapped;
    // The depth test comes first, so at depth 8 the map is no longer asked. An entry that maps to
    // itself costs eight lookups and then ends in the string table.
    if (depth < kMaxResolveDepth &&
        Bootstrapper::SettingsReader::Instance()->GetResourceName(key, mapped)) {
        return ResolveKeyText(mapped, depth + 1);
    }
    return Bootstrapper::GetLocalizedString(key);
}

// A widget the layout lacks is skipped, which lets the same rules run on every screen.
void SetVisible(ui::Screen& screen, const std::string& id, bool visible) {
    if (ui::Layer* layer = screen.Find<ui::Layer>(id))
        layer->visible = visible;
}

bool IsKoreanCurrent() {
    return Corvalen::String::Ascii::EqualNoCase(Bootstrapper::GetCurrentLanguage(), "koKR");
}

// What the controller does to a screen when it shows it, before resolving its texts.
void ApplyShowRules(ui::Screen& screen, const std::string& name) {
    // The language buttons carry the language code as their id; when no button matches the current
    // code, the selection stays as the layout left it.
    if (name == "language") {
        if (auto* button = screen.Find<ui::Selectable>(Bootstrapper::GetCurrentLanguage()))
            button->SetSelected(true);
    }
    if (name == "splash" || name == "install") {
        const bool tool = Bootstrapper::SettingsReader::Instance()->IsCalyxorTool();
        // The header stands in for the logo: a tool shows only the header, otherwise the logo is
        // shown if the layout has one, and the header if it has none.
        const bool hasLogo = screen.Find<ui::Layer>("install_logo") != nullptr;
        SetVisible(screen, "install_logo", !tool);
        SetVisible(screen, "install_header", tool || !hasLogo);
    }
    if (name == "splash") {
        const bool korean = IsKoreanCurrent();
        SetVisible(screen, "uninstall_instructions_header", korean);
        SetVisible(screen, "uninstall_instructions_border", korean);
        SetVisible(screen, "uninstall_instructions_description", korean);
        auto* description = screen.Find<ui::Label>("uninstall_instructions_description");
        if (korean && description != nullptr)
            description->displayText =
                Bootstrapper::GetLocalizedString("Uninstall_Description_OSX");
    }
    SetVisible(screen, "win_close_button", false);
    SetVisible(screen, "win_minimize_button", false);
}

// A side of the canvas for a frame's width or height: whole points, 1 to the largest image.
int CanvasSide(float points) {
    // Written as a negation so that NaN, for which every comparison is false, also gives 1, like
    // zero and negative sizes.
    if (!(points >= 1))
        return 1;
    // The limit is tested before the cast because converting a float too large for an int is
    // undefined. Within the limit the fraction is dropped: 640.7 gives 640.
    return points >= ui::PlatformImage::kMaxDimension ? ui::PlatformImage::kMaxDimension
                                                      : static_cast<int>(points);
}

// Writes the shown text directly, so `text` must already be localized: a "{key}" passed here is
// not resolved.
void SetDisplayText(ui::Screen& screen, const std::string& id, const std::string& text) {
    if (auto* label = screen.Find<ui::Label>(id))
        label->displayText = text;
}

void SetFraction(ui::Screen& screen, const std::string& id, double fraction) {
    if (auto* progress = screen.Find<ui::Progress>(id))
        progress->fraction = fraction;
}

// What the controller puts into the screen's widgets while it is up (after the texts were
// resolved: the bootstrap screen's status line replaces its layout text), for the samples the
// header describes.
void FillSampleContent(ui::Screen& screen, const std::string& name) {
    using Bootstrapper::GetLocalizedString;
    if (name == "bootstrap") {
        SetDisplayText(screen, "bootstrap_text", GetLocalizedString("Updating_Agent") + "...");
        SetFraction(screen, "bootstrap_progress", 0.35);
    } else if (name == "splash") {
        // Sizes are counted in powers of ten: 1536000000 bytes are written as 1.54 GB and
        // 48200000000 as 48.2 GB.
        constexpr int64_t kRequiredBytes = 1536000000;
        constexpr int64_t kAvailableBytes = 48200000000;
        SetDisplayText(screen, "ostv_install_location", "/Applications");
        SetDisplayText(
            screen, "ostv_install_space",
            Bootstrapper::FormatLocalized("Install_Space_Requirements",
                                          Bootstrapper::FormatSize(kRequiredBytes, false),
                                          Bootstrapper::FormatSize(kAvailableBytes, false)));
    } else if (name == "install") {
        // One constant feeds both bar and text, so they agree. Dividing by 100.0 gives 0.42, where
        // integer division would give 0.
        constexpr int kPercent = 42;
        SetFraction(screen, "install_progress", kPercent / 100.0);
        SetDisplayText(screen, "install_zone_text", GetLocalizedString("Installing_Client"));
        SetDisplayText(screen, "install_progress_text",
                       Bootstrapper::FormatLocalized("Installing_App", kPercent));
    } else if (name == "error") {
        constexpr int32_t kSampleError = 13;
        SetDisplayText(screen, "error_link",
                       GetLocalizedString("Error_Link_Label") + ": " +
                           Bootstrapper::FormatBootstrapperErrorCode(kSampleError));
        SetDisplayText(screen, "error_text",
                       Bootstrapper::GetBootstrapperErrorMessage(
                           kSampleError, {{"filename", "/Applications/Ostravel/Data/data.014"}}));
    }
}

}  // namespace

const std::vector<std::string>& ScreenNames() {
    static const std::vector<std::string> names = {"language", "bootstrap", "interstitial",
                                                   "splash",   "install",   "error"};
    return names;
}

// The string table is loaded first because its current language decides which error tables are
// loaded.
void InstallResolvers() {
    Bootstrapper::LocalizedStringTable& table = Bootstrapper::LoadBundleStringTable();
    Bootstrapper::LoadErrorTables(table.GetCurrentLanguage());
    // Texts and image names share this resolver, so a layout may also name an image as "{key}" and
    // have the resource map supply it.
    const ui::TextResolver resolver = [](const std::string& text) {
        return ResolveKeyText(text, 0);
    };
    ui::SetTextLocalizer(resolver);
    ui::SetAssetResolver(resolver);
    ui::LanguageCatalog catalog;
    catalog.availableLanguages = Bootstrapper::GetAvailableLanguages;
    catalog.languageNames = Bootstrapper::GetLanguageNames;
    catalog.languageFont = Bootstrapper::GetLanguageFont;
    ui::SetLanguageCatalog(catalog);
}

std::vector<std::string> LanguagesToRender() {
    std::vector<std::string> codes = Bootstrapper::GetAvailableLanguages();
    if (codes.empty())
        codes = {Bootstrapper::kDefaultLanguageCode};
    return codes;
}

// The error tables follow the language the string table reports after the change, not the
// argument, so the two agree. The font is refreshed last, when the new language is in place.
void SelectLanguage(const std::string& language) {
    Bootstrapper::SetCurrentLanguage(language);
    Bootstrapper::LocalizeErrorTables(Bootstrapper::GetCurrentLanguage());
    ui::RefreshFont();
}

// The caller owns the screen. `error` is written only on failure and must not be null then.
std::unique_ptr<ui::Screen> LoadShownScreen(const std::string& name, std::string* error) {
    std::unique_ptr<ui::Screen> screen = ui::LoadScreen(name);
    if (!screen) {
        *error = "the layout of \"" + name + "\" cannot be loaded (see the log)";
        return nullptr;
    }
    ApplyShowRules(*screen, name);
    screen->UpdateText();
    FillSampleContent(*screen, name);
    return screen;
}

bool RenderToPng(ui::Screen& screen, const std::string& path, std::string* error) {
    // The first layer is taken as the frame, so the screen must have at least one layer.
    const ui::Layer& frame = *screen.layers.front();
    ui::OffscreenCanvas canvas(CanvasSide(frame.width), CanvasSide(frame.height));
    {
        // The canvas is the current draw target only within this block; the former state is back
        // before the file is written.
        ui::ScopedDrawBackend current(canvas.backend());
        screen.Draw(nullptr);
    }
    if (!canvas.WritePng(path)) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace RenderScreen
