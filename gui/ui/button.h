// ui::Button: an image button with an optional centred text, and its four states.
//
// In the disabled state (1) every mouse event is ignored; the state leaves 1 only when the GUI
// controller stores another. Otherwise a press gives "down" (4), the pointer over it "hover"
// (8), a release "hover" when the pointer is over it and "up" (2) when not; a release inside the
// button after a press on it calls onClick.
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

enum ButtonState : int32_t {
    BUTTONSTATE_DISABLED = 1,
    BUTTONSTATE_UP = 2,
    BUTTONSTATE_DOWN = 4,
    BUTTONSTATE_HOVER = 8,
};

class Button : public Layer {
public:
    // The state's image scaled into the bounds, then the text (unless empty) clipped, centred
    // and centred vertically in the state's colour, whatever the layout's flags.
    void Draw(DrawContext context) override;
    void UpdateText() override;
    // Calls onClick when bound.
    void Activate() override;
    void MouseDown(float px, float py) override;
    void MouseUp(float px, float py) override;
    void MouseEnter(float px, float py) override;
    void MouseExit(float px, float py) override;
    bool WantsTracking() override { return true; }

    int32_t state = BUTTONSTATE_DISABLED;
    std::function<void(Button*)> onClick;
    std::string text;
    std::string displayText;
    std::string face;
    std::string fontFamily;
    float size = 0;
    Colour textColourUp;
    Colour textColourDown;
    Colour textColourHover;
    Colour textColourDisabled;
    const PlatformImage* imageUp = nullptr;  // the four images: not owned
    const PlatformImage* imageHover = nullptr;
    const PlatformImage* imageDown = nullptr;
    const PlatformImage* imageDisabled = nullptr;
};

}  // namespace ui
