/*
 * Draws an image over its bounds, and lets a frame take the mouse only inside its box, handing
 * drags to onDrag.
 */
#include "gui/ui/image.h"

#include "gui/draw/draw.h"

namespace ui {

void Image::Draw(DrawContext) {
    DrawImage(image, Bounds());
}

bool Frame::HitTest(float px, float py) {
    // The right and bottom edges are outside: x 10 with width 5 takes 14 but not 15.
    return Layer::HitTest(px, py) && px >= box.x && px < box.x + box.width && py >= box.y &&
           py < box.y + box.height;
}

void Frame::Drag(float px, float py) {
    if (onDrag)
        onDrag(px, py);
}

}  // namespace ui
