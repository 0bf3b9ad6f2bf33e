// Renders the setup window's screens, from the bundle's layouts and images, into PNG files
// without a display: what `render-screen` and the screen tests use.
//
// A render loads the screen as the window does (ui::LoadScreen from the main bundle; test seam
// OSTV_MAIN_BUNDLE), applies the visibility the GUI controller gives a screen when it shows it
// (the window buttons hidden, the logo or the header, the uninstall notes for Korean only, the
// current language's button selected), resolves the texts in the current language and draws
// every visible widget onto an offscreen canvas the size of the screen's frame.
//
// Texts are resolved as the controller resolves them: "{key}" through the settings' resource
// map, else the registered string table (bootstrapper/localized_strings.h; without one, the
// key in braces). The language list and fonts come from the catalog the caller installs.
//
// Threads: main thread only (the widget tree's settings are process-wide).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gui/ui/screen.h"

namespace RenderScreen {

// The six screens of the window.
const std::vector<std::string>& ScreenNames();

// The language codes of the string table "<bundle>/Contents/Resources/Strings.bin", in table
// order; empty when it is missing or its header does not hold well-formed records.
std::vector<std::string> ReadTableLanguageCodes(const std::string& bundle);

// The languages to render: the table's, else the ones the table is authored with (enUS, deDE
// for a language with a decimal comma, koKR).
std::vector<std::string> LanguagesToRender(const std::string& bundle);

// Installs the text localizer and asset resolver the controller installs, and a language
// catalog offering `languages` (their codes as names) whose font is `fontFamily` (empty: none,
// so texts use the default family).
void InstallResolvers(const std::vector<std::string>& languages, const std::string& fontFamily);

// Makes `language` current and refreshes the font family.
void SelectLanguage(const std::string& language);

// Loads `name` and prepares it for drawing as described above; null (with `error`) when the
// layout cannot be loaded.
std::unique_ptr<ui::Screen> LoadShownScreen(const std::string& name, std::string* error);

// Draws the screen onto a canvas of its frame's size and writes it to `path`.
bool RenderToPng(ui::Screen& screen, const std::string& path, std::string* error);

}  // namespace RenderScreen
