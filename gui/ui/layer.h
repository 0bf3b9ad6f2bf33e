// ui::Layer: the base of every widget of the setup window's screens.
//
// Bounds are floats in points. The layout gives them top-down (origin top-left); the loader
// flips every widget once (FlipY) into the view's drawing coordinates (origin bottom-left, y
// up), which hit tests, drawing and the pointer positions of the mouse operations then use.
//
// The fields are public: the screen, the loader and the GUI controller read and write them
// directly. A widget owns its strings and nested parts; images are borrowed from the image
// cache. The virtual operations have the default behaviour described at each; the widget
// classes override some of them.
//
// Threads: main thread only.
#pragma once

#include <string>

#include "gui/draw/draw_types.h"

namespace ui {

// The platform drawing context the view hands to Draw. The widgets pass it on unused: the
// drawing operations draw into the current backend (gui/draw/draw.h).
using DrawContext = void*;

class Layer {
public:
    Layer() = default;
    virtual ~Layer() = default;
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    // True when (x, y) lies in the bounds, half-open on the right and top edges.
    virtual bool HitTest(float px, float py);
    // Draws the widget; the base draws nothing.
    virtual void Draw(DrawContext context);
    // Re-resolves the widget's texts; the base has none.
    virtual void UpdateText() {}
    // Whether the widget takes part in mouse dispatch; the base does.
    virtual bool AcceptsMouse() { return true; }
    // The click behaviour; the base has none.
    virtual void Activate() {}
    // Sets `pressed` when the widget accepts the mouse.
    virtual void MouseDown(float px, float py);
    // Activates when the widget accepts the mouse, the release is inside it and it was pressed;
    // then clears `pressed` in any case.
    virtual void MouseUp(float px, float py);
    // The pointer moved to (x, y) with the button held; the base does nothing.
    virtual void Drag(float px, float py);
    // Sets `hovered` when the widget accepts the mouse.
    virtual void MouseEnter(float px, float py);
    // Clears `hovered`.
    virtual void MouseExit(float px, float py);
    // Whether the view must track the pointer's entering and leaving the widget; the base not.
    virtual bool WantsTracking() { return false; }
    // Converts the bounds from layout to drawing coordinates:
    // y = screenHeight - y - height.
    virtual void FlipY(int screenHeight);

    Rect Bounds() const { return Rect{x, y, width, height}; }

    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    bool visible = true;
    std::string id;      // how the screen and the controller find the widget
    std::string action;  // the behaviour the controller binds to it
    bool pressed = false;
    bool hovered = false;
};

}  // namespace ui
