/*
 * Draws the bar in up to three layers, empty, full and lead, each placed from the filled length.
 */
#include "gui/ui/progress.h"

#include <algorithm>

#include "gui/draw/draw.h"

namespace ui {

void Progress::Draw(DrawContext) {
    DrawImage(imageEmpty, Bounds());
    // Negated so that NaN also stops here.
    if (!(fraction > 0))
        return;
    const float fill = std::min(static_cast<float>(barRange.x + fraction * barRange.width), width);
    DrawImagePart(imageFull, Rect{x, y, fill, height}, Rect{0, 0, fill, height});
    if (!(fraction < 1))
        return;
    const float left = std::max(barRange.x, fill + leadBox.x);
    // With barRange.x 10, fill 30 and a lead at -25, 40 wide, left is 10 and 35 remain visible,
    // cut from source x 5.
    const float visibleWidth = leadBox.x + leadBox.width + fill - left;
    DrawImagePart(imageLead,
                  Rect{x + left, y + leadBox.y + barRange.y, visibleWidth, leadBox.height},
                  Rect{leadBox.width - visibleWidth, 0, visibleWidth, leadBox.height});
}

}  // namespace ui
