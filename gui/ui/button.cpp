/*
 * Draws a button with the image and text colour of its state, and moves that state as mouse events
 * arrive. While the button is disabled the mouse handlers return before Layer's are called;
 * otherwise Layer's runs first and the state is set after it. UpdateText must run before Draw can
 * show a changed text or face, because Draw reads only displayText and fontFamily.
 */
#include "gui/ui/button.h"

#include "gui/draw/draw.h"
#include "gui/ui/ui_settings.h"

namespace ui {

void Button::Draw(DrawContext) {
    // Any value outside the other three states draws as disabled.
    const PlatformImage* image = imageDisabled;
    const Colour* colour = &textColourDisabled;
    switch (state) {
        case BUTTONSTATE_HOVER:
            image = imageHover;
            colour = &textColourHover;
            break;
        case BUTTONSTATE_DOWN:
            image = imageDown;
            colour = &textColourDown;
            break;
        case BUTTONSTATE_UP:
            image = imageUp;
            colour = &textColourUp;
            break;
        default:
            break;
    }
    DrawImage(image, Bounds());
    if (!displayText.empty())
        DrawText(displayText, fontFamily, *colour, Bounds(), LayoutFlags{true, true, true}, size,
                 false);
}

void Button::UpdateText() {
    ResolveText(text, displayText);
    fontFamily = face.empty() ? GetCurrentFontFamily() : face;
}

void Button::Activate() {
    if (onClick)
        onClick(this);
}

void Button::MouseDown(float px, float py) {
    if (state == BUTTONSTATE_DISABLED)
        return;
    Layer::MouseDown(px, py);
    state = BUTTONSTATE_DOWN;
}

void Button::MouseUp(float px, float py) {
    if (state == BUTTONSTATE_DISABLED)
        return;
    Layer::MouseUp(px, py);
    state = hovered ? BUTTONSTATE_HOVER : BUTTONSTATE_UP;
}

void Button::MouseEnter(float px, float py) {
    if (state == BUTTONSTATE_DISABLED)
        return;
    Layer::MouseEnter(px, py);
    state = BUTTONSTATE_HOVER;
}

void Button::MouseExit(float px, float py) {
    if (state == BUTTONSTATE_DISABLED)
        return;
    Layer::MouseExit(px, py);
    // A pressed button keeps its down image when the pointer leaves; MouseUp then picks the next
    // state.
    if (!pressed)
        state = BUTTONSTATE_UP;
}

}  // namespace ui
