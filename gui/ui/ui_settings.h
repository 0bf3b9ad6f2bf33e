// The process-wide settings of the widget tree: the font families, the text localizer that turns
// a layout text into the text shown, the asset resolver that turns a layout's image name into
// the bundle resource loaded, and what the tree asks of the string table beyond single strings
// (the language catalog).
//
// The GUI controller installs one resolver as both localizer and asset resolver, and the string
// table's language functions as the catalog, before it loads a screen; then RefreshFont.
//
// Threads: main thread only. The settings are plain static objects, ready before main.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ui {

using TextResolver = std::function<std::string(const std::string&)>;

// What the widget tree asks of the string table's languages. An empty function answers as a
// table without languages: no codes, no names, no fonts.
struct LanguageCatalog {
    // The language codes offered to the user, in table order.
    std::function<std::vector<std::string>()> availableLanguages;
    // Language code to the name shown for it.
    std::function<std::map<std::string, std::string>()> languageNames;
    // The first installed font family of a language; empty when it has none.
    std::function<std::string(const std::string& code)> languageFont;
};

// Replace the text localizer / the asset resolver / the catalog (the arguments are copied).
void SetTextLocalizer(TextResolver localizer);
void SetAssetResolver(TextResolver resolver);
void SetLanguageCatalog(LanguageCatalog catalog);

// The family used when the current language names none: "Corvalen".
const std::string& GetDefaultFontFamily();
// The family of every text widget whose layout gives no "face".
const std::string& GetCurrentFontFamily();

// Sets the current font family to the font of the current language (Bootstrapper's
// GetCurrentLanguage, the catalog's languageFont), or the default family when that is empty.
void RefreshFont();

// When `source` is not empty, `destination` becomes the localizer's text for it; an empty
// source leaves `destination` alone. Calling it with a source while no localizer is installed
// throws std::bad_function_call.
void ResolveText(const std::string& source, std::string& destination);

// The resource name of a layout's image name: the asset resolver's answer, or the name itself
// while no resolver is installed.
std::string ResolveAsset(const std::string& name);

// The catalog's answers (empty without a catalog).
std::vector<std::string> AvailableLanguages();
std::map<std::string, std::string> LanguageNames();
std::string LanguageFont(const std::string& code);

// Opens an address in the user's browser: the link widgets' fallback when no click behaviour is
// bound. The front end installs the platform's opener; until then addresses are not opened.
void SetUrlOpener(std::function<void(const std::string&)> opener);
void OpenUrl(const std::string& url);

}  // namespace ui
