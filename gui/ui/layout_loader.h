// The screen layouts and their loader.
//
// A layout is the bundle resource "screen.<name>" of type "json": an object whose "screen" array
// lists the widgets in drawing order, each element an object whose first member names the type
// ("frame", "button", "checkbox", "image", "label", "status", "link", "progress", "layer",
// "listitem", "radiobutton", "radiobuttonpanel", "selector") and holds the widget's keys. Bounds
// are top-down from the top-left corner; the loader flips every widget once into the view's
// bottom-up coordinates, the first widget (a "frame") giving the screen's height.
//
// Keys are read leniently: a key of the wrong JSON type counts as absent and leaves the field at
// its default. What the loader cannot make a screen of is refused as a whole: the text is not
// JSON, there is no "screen" array, an element's value (or a "label" or "radiobutton") is not an
// object, the first widget is not a frame, the "language" or "install" screen has no radio
// button panel "panel", or a panel that must be filled has a template without a "label". Then
// LoadScreen logs one line at error level on the "Main" source,
//     Failed to load the screen layout "screen.<name>": <reason>
// and returns null; nothing is thrown, so a bad layout cannot end the program from the tick. The
// caller shows an error instead of the screen. Element types not in the list above and elements
// that are not objects, or are empty, are skipped.
//
// Images named by a layout go through the asset resolver (ui_settings.h) and the image cache;
// texts are resolved later, by the screen's UpdateText.
//
// Threads: main thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gui/ui/screen.h"
#include "gui/ui/selector.h"

namespace ui {

// Reads the screen `name` ("language", "bootstrap", "interstitial", "splash", "install",
// "error") from the main bundle, fills the option panels of "language" (the catalog's languages)
// and "install" (the settings' "launch_options") and flips the bounds. A new screen named
// "screen.<name>", owned by the caller; null when the layout is missing or bad (logged, see
// above).
std::unique_ptr<Screen> LoadScreen(const std::string& name);

// LoadScreen over a layout text already read (tools and tests).
std::unique_ptr<Screen> LoadScreenFromLayout(const std::string& name, std::string_view text);

// Fills `screen` from a layout text, without filling panels or flipping. A reference to a
// selector id the layout does not define is logged ("Reference to undefined selector id: "
// and the id, error level, "Main") and leaves the widget without a group. False when the text is
// not a layout (see above); the screen then keeps no widgets and `error`, when given, says why.
bool ReadScreenLayout(Screen& screen, std::string_view text, std::string* error = nullptr);

// Makes one radio button per key from the panel's template, in the panel's group (which does not
// list them as members), with the key as value and id, the text of `texts` for it (the key
// itself when it has none) as label text, and places them in a grid from the panel's top-left
// corner (top-down coordinates): as many columns of the first button's size as fit the panel's
// width with the padding between them. The buttons are appended to the screen and entered under
// their keys. False (and no button made) when there are keys and the template has no "label"
// object; `error` says why.
bool FillInstallPanel(RadioButtonPanel& panel, Screen& screen, const std::vector<std::string>& keys,
                      const std::map<std::string, std::string>& texts,
                      std::string* error = nullptr);

}  // namespace ui
