// ui::Screen: one screen of the setup window, a flat ordered list of widgets built from a
// screen layout, and the routing of mouse input to them.
//
// The screen owns its widgets. `layers` is the drawing order (the first is drawn first, at the
// bottom); mouse input goes to the topmost candidate, a widget that is visible, accepts the
// mouse and is hit. `ids` finds widgets by their non-empty id (a later widget with the same id
// replaces the earlier entry; both stay in `layers`).
//
// Pointer positions are in the view's drawing coordinates (origin bottom-left).
//
// Threads: main thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/ui/layer.h"

namespace ui {

class Screen {
public:
    // `name` is the screen's resource name ("screen." and the screen's name).
    explicit Screen(std::string screenName) : name(std::move(screenName)) {}
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // Appends a widget to `layers` and, when its id is not empty, enters it in `ids`. Returns
    // the widget (owned by the screen).
    Layer* Add(std::unique_ptr<Layer> layer);
    // The widget entered under `id`, as a T; null when there is none or it is of another class.
    template <typename T>
    T* Find(const std::string& widgetId) const {
        const auto found = ids.find(widgetId);
        return found == ids.end() ? nullptr : dynamic_cast<T*>(found->second);
    }

    // UpdateText of every widget, in list order.
    void UpdateText();

    // The mouse dispatch:
    // - MouseDown: the topmost candidate becomes `pressed` and gets the press.
    // - MouseUp: the pressed widget gets the release wherever the pointer is (it decides whether
    //   that activates it), and `pressed` is cleared; with none pressed, the topmost candidate
    //   gets it.
    // - MouseEnter: the topmost candidate becomes `hovered` and gets the enter; the widget
    //   hovered before gets nothing.
    // - MouseExit: the hovered widget gets the exit, and `hovered` is cleared.
    // - Drag: the pressed widget gets the pointer's position.
    void MouseDown(float px, float py);
    void MouseUp(float px, float py);
    void MouseEnter(float px, float py);
    void MouseExit(float px, float py);
    void Drag(float px, float py);

    // Ends a press and a hover in progress without activating anything: the pressed widget gets
    // a release that lies outside every widget, the hovered one an exit. The controller calls it
    // whenever a screen is shown, on the screen left and the one shown, so a widget acts only on
    // a press and a release that both came while its screen was shown.
    void CancelPointer();

    // Draw of every visible widget, in list order (the view's drawing pass).
    void Draw(DrawContext context);

    // The topmost candidate at (x, y); null when there is none.
    Layer* FindCandidate(float px, float py) const;

    Layer* pressed = nullptr;  // not owned
    Layer* hovered = nullptr;  // not owned
    std::vector<std::unique_ptr<Layer>> layers;
    std::map<std::string, Layer*> ids;  // not owned
    std::string name;
};

}  // namespace ui
