/*
 * Holds the widget tree's shared settings in one object that the free functions read and replace.
 * Text and asset names pass through installed resolvers, and language questions through the
 * catalog. A new catalog does not change the current font until RefreshFont is called.
 */
#include "gui/ui/ui_settings.h"

#include <utility>

#include "bootstrapper/window/localized_strings.h"

namespace ui {
namespace {

struct Settings {
    const std::string defaultFontFamily = "Corvalen";
    std::string currentFontFamily = "Corvalen";
    TextResolver localizer;
    TextResolver assetResolver;
    LanguageCatalog catalog;
    std::function<void(const std::string&)> urlOpener;
};

// Built on the first call, so code running during static initialisation also finds it constructed.
Settings& TheSettings() {
    static Settings settings;
    return settings;
}

}  // namespace

void SetTextLocalizer(TextResolver localizer) {
    TheSettings().localizer = std::move(localizer);
}

void SetAssetResolver(TextResolver resolver) {
    TheSettings().assetResolver = std::move(resolver);
}

void SetLanguageCatalog(LanguageCatalog catalog) {
    TheSettings().catalog = std::move(catalog);
}

const std::string& GetDefaultFontFamily() {
    return TheSettings().defaultFontFamily;
}

const std::string& GetCurrentFontFamily() {
    // A reference to the live setting: its text changes with the next RefreshFont, so copy it to
    // keep a value.
    return TheSettings().currentFontFamily;
}

void RefreshFont() {
    const std::string family = LanguageFont(Bootstrapper::GetCurrentLanguage());
    // An empty answer covers both a missing catalog function and a language with no font.
    TheSettings().currentFontFamily = family.empty() ? GetDefaultFontFamily() : family;
}

void ResolveText(const std::string& source, std::string& destination) {
    // The localizer is called without a check, unlike the asset resolver, so a missing one
    // surfaces as an exception instead of raw layout text on screen.
    if (!source.empty())
        destination = TheSettings().localizer(source);
}

std::string ResolveAsset(const std::string& name) {
    const TextResolver& resolver = TheSettings().assetResolver;
    return resolver ? resolver(name) : name;
}

std::vector<std::string> AvailableLanguages() {
    const LanguageCatalog& catalog = TheSettings().catalog;
    return catalog.availableLanguages ? catalog.availableLanguages() : std::vector<std::string>();
}

std::map<std::string, std::string> LanguageNames() {
    const LanguageCatalog& catalog = TheSettings().catalog;
    return catalog.languageNames ? catalog.languageNames() : std::map<std::string, std::string>();
}

std::string LanguageFont(const std::string& code) {
    const LanguageCatalog& catalog = TheSettings().catalog;
    return catalog.languageFont ? catalog.languageFont(code) : std::string();
}

void SetUrlOpener(std::function<void(const std::string&)> opener) {
    TheSettings().urlOpener = std::move(opener);
}

void OpenUrl(const std::string& url) {
    const auto& opener = TheSettings().urlOpener;
    if (opener && !url.empty())
        opener(url);
}

}  // namespace ui
