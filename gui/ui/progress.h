// ui::Progress: a progress bar made of three images: the empty bar scaled to the bounds, the
// full bar cut (not scaled) to the filled length, and a lead image at the end of the filled part.
//
// The filled length is barRange.x + fraction x barRange.width, at most the widget's width. The
// lead sits leadBox.x from that end and leadBox.y + barRange.y above the widget's bottom, and is
// cut on its left where it would start before barRange.x. At fraction 0 only the empty bar is
// drawn; at 1 and above no lead.
//
// Threads: main thread only.
#pragma once

#include "gui/draw/draw_types.h"
#include "gui/draw/platform_image.h"
#include "gui/ui/layer.h"

namespace ui {

class Progress : public Layer {
public:
    void Draw(DrawContext context) override;

    double fraction = 0;  // 0 to 1; set by the controller
    Box leadBox;
    Box barRange;  // x: where the bar starts, width: its full length, y: its offset; no height
    const PlatformImage* imageEmpty = nullptr;  // the three images: not owned
    const PlatformImage* imageFull = nullptr;
    const PlatformImage* imageLead = nullptr;
};

}  // namespace ui
