// The text widgets: ui::Label, ui::Status (a label that can show itself as a notice) and
// ui::Link (a label that can be clicked, optionally followed by an icon).
//
// `text` is the layout's text (a string id in braces or a literal); UpdateText resolves it into
// `displayText`, the text drawn, unless it is empty, so a text the GUI controller sets directly
// into `displayText` survives. The family drawn is `face` when the layout gives one, else the
// current font family at the time of UpdateText.
//
// Threads: main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "gui/draw/draw_types.h"
#include "gui/draw/platform_image.h"
#include "gui/ui/layer.h"

namespace ui {

class Label : public Layer {
public:
    void Draw(DrawContext context) override;
    void UpdateText() override;
    bool AcceptsMouse() override { return false; }

    std::string text;
    std::string displayText;
    Colour colour;
    std::string face;
    std::string fontFamily;
    float size = 0;
    LayoutFlags layout;
};

class Status : public Label {
public:
    // Not alternate: drawn as a label. Alternate: the icon at the left edge (iconBox.y up from
    // the bottom, at the box's size, cut from the icon's bottom-left corner) and the text in
    // `alternateColour` beside it; without an icon the text over the whole bounds.
    void Draw(DrawContext context) override;

    bool alternate = false;
    const PlatformImage* icon = nullptr;  // not owned
    Colour alternateColour;
    Box iconBox;
};

enum LinkState : int32_t { LINKSTATE_NORMAL = 1, LINKSTATE_DOWN = 2, LINKSTATE_HILIGHT = 4 };

class Link : public Label {
public:
    void Draw(DrawContext context) override;
    // Label's, then `url` into `resolvedUrl`.
    void UpdateText() override;
    bool AcceptsMouse() override { return true; }
    // Calls onClick when bound, else opens `resolvedUrl` in the browser; `visited` is kept.
    void Activate() override;
    void MouseDown(float px, float py) override;
    void MouseUp(float px, float py) override;
    void MouseEnter(float px, float py) override;
    void MouseExit(float px, float py) override;
    bool WantsTracking() override { return true; }
    // The bounds, and the icon box within the link's own height.
    void FlipY(int screenHeight) override;

    Colour hilightColour;
    Colour downColour;
    Colour visitedColour;
    int32_t state = LINKSTATE_NORMAL;
    bool visited = false;
    std::function<void(Link*)> onClick;
    const PlatformImage* icon = nullptr;  // not owned
    Box iconBox;
    std::string url;
    std::string resolvedUrl;
};

}  // namespace ui
