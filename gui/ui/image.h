// The image widgets: ui::Image draws its image scaled to its bounds; ui::Frame, the first widget
// of every screen, also gives the window its size and the area (`box`) by which it is dragged.
//
// Threads: main thread only.
#pragma once

#include <functional>

#include "gui/draw/draw_types.h"
#include "gui/draw/platform_image.h"
#include "gui/ui/layer.h"

namespace ui {

class Image : public Layer {
public:
    void Draw(DrawContext context) override;
    bool AcceptsMouse() override { return false; }

    const PlatformImage* image = nullptr;  // not owned; null draws nothing
};

class Frame : public Image {
public:
    // In the bounds and in `box` (box in drawing coordinates once the loader flipped it).
    bool HitTest(float px, float py) override;
    bool AcceptsMouse() override { return true; }
    // Calls onDrag with the pointer's position, when bound.
    void Drag(float px, float py) override;

    Box box;
    std::function<void(float, float)> onDrag;
};

}  // namespace ui
