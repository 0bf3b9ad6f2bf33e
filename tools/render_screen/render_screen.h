// Renders the setup window's screens, from the bundle's layouts, images and string table, into
// PNG files without a display: what `render-screen` and the screen tests use.
//
// A render loads the screen as the window does (ui::LoadScreen from the main bundle; test seam
// OSTV_MAIN_BUNDLE), applies the visibility the GUI controller gives a screen when it shows it
// (the window buttons hidden, the logo or the header, the uninstall notes for Korean only, the
// current language's button selected), fills the widgets the controller fills while the screen
// is up with sample values (see LoadShownScreen), resolves the texts in the current language
// and draws every visible widget onto an offscreen canvas the size of the screen's frame.
//
// Texts are resolved as the controller resolves them: "{key}" through the settings' resource
// map, else the bundle's string table (gui/strings/bundle_string_table.h), which also gives the
// languages, their names and their fonts.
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

// Loads and registers the main bundle's string table and the engine's error messages, then
// installs the text localizer and asset resolver the controller installs and the table's
// language catalog. Call once, after the main bundle is set.
void InstallResolvers();

// The languages to render: the table's offered languages, or "enUS" alone when the table is
// missing or has none.
std::vector<std::string> LanguagesToRender();

// Makes `language` current (the string table and the error messages) and refreshes the font
// family.
void SelectLanguage(const std::string& language);

// Loads `name` and prepares it for drawing as described above; null (with `error`) when the
// layout cannot be loaded. The sample values are those of a first install from the web:
//   bootstrap  the status of the agent update ("Updating_Agent") with three dots, progress 35 %
//   splash     an install form for "/Applications" needing 1.54 GB with 48.2 GB free (sizes as
//              the language writes them), the licence box not yet ticked
//   install    installing, 42 %
//   error      engine error 13 with a file name, its code after the localised label
std::unique_ptr<ui::Screen> LoadShownScreen(const std::string& name, std::string* error);

// Draws the screen onto a canvas of its frame's size and writes it to `path`.
bool RenderToPng(ui::Screen& screen, const std::string& path, std::string* error);

}  // namespace RenderScreen
