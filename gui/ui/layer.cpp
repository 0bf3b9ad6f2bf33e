/*
 * Supplies the default hit test, mouse handling and coordinate flip, with `pressed` carrying a
 * press over to its release.
 */
#include "gui/ui/layer.h"

namespace ui {

bool Layer::HitTest(float px, float py) {
    return px >= x && px < x + width && py >= y && py < y + height;
}

void Layer::Draw(DrawContext) {}

void Layer::MouseDown(float, float) {
    if (AcceptsMouse())
        pressed = true;
}

void Layer::MouseUp(float px, float py) {
    if (AcceptsMouse() && HitTest(px, py) && pressed)
        Activate();
    pressed = false;
}

void Layer::Drag(float, float) {}

void Layer::MouseEnter(float, float) {
    if (AcceptsMouse())
        hovered = true;
}

void Layer::MouseExit(float, float) {
    hovered = false;
}

void Layer::FlipY(int screenHeight) {
    // Screen height 400, y 30 and height 20 give 350; a second flip would give 30 again.
    y = static_cast<float>(screenHeight) - y - height;
}

}  // namespace ui
