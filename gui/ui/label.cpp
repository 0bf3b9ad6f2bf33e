/*
 * Draws the text widgets and turns pointer events into a link's state. UpdateText fills the
 * `displayText` and `fontFamily` that the Draw methods use, so it has to run before them. In Link,
 * `state` picks the colour, while `pressed` and `hovered` decide whether a release activates the
 * link and which state follows.
 */
#include "gui/ui/label.h"

#include "gui/draw/draw.h"
#include "gui/ui/ui_settings.h"

namespace ui {

void Label::Draw(DrawContext) {
    DrawText(displayText, fontFamily, colour, Bounds(), layout, size, false);
}

void Label::UpdateText() {
    ResolveText(text, displayText);
    fontFamily = face.empty() ? GetCurrentFontFamily() : face;
}

void Status::Draw(DrawContext context) {
    if (!alternate) {
        Label::Draw(context);
        return;
    }
    if (icon == nullptr) {
        DrawText(displayText, fontFamily, alternateColour, Bounds(), layout, size, false);
        return;
    }
    DrawImagePart(icon, Rect{x, y + iconBox.y, iconBox.width, iconBox.height},
                  Rect{0, 0, iconBox.width, iconBox.height});
    // The text gives up the icon's width and a gap of 4: a 16-wide icon in a 200-wide status
    // leaves 180, starting at x + 20.
    DrawText(displayText, fontFamily, alternateColour,
             Rect{x + iconBox.width + 4, y, width - iconBox.width - 4, height}, layout, size,
             false);
}

void Link::Draw(DrawContext) {
    Colour drawn = colour;
    if (state == LINKSTATE_HILIGHT)
        drawn = hilightColour;
    else if (state == LINKSTATE_DOWN)
        drawn = downColour;
    else if (visited)
        drawn = visitedColour;
    if (icon != nullptr)
        DrawTextWithImage(displayText, fontFamily, drawn, Bounds(), layout, size, icon, iconBox);
    else
        DrawText(displayText, fontFamily, drawn, Bounds(), layout, size, false);
}

void Link::UpdateText() {
    Label::UpdateText();
    ResolveText(url, resolvedUrl);
}

void Link::Activate() {
    if (onClick)
        onClick(this);
    else
        OpenUrl(resolvedUrl);
}

void Link::MouseDown(float, float) {
    pressed = true;
    state = LINKSTATE_DOWN;
}

void Link::MouseUp(float px, float py) {
    if (HitTest(px, py) && pressed)
        Activate();
    pressed = false;
    state = hovered ? LINKSTATE_HILIGHT : LINKSTATE_NORMAL;
}

void Link::MouseEnter(float, float) {
    hovered = true;
    state = LINKSTATE_HILIGHT;
}

void Link::MouseExit(float, float) {
    hovered = false;
    // A held link keeps its state until MouseUp, which then finds `hovered` false and sets it to
    // normal.
    if (!pressed)
        state = LINKSTATE_NORMAL;
}

void Link::FlipY(int screenHeight) {
    Layer::FlipY(screenHeight);
    // The box is relative to the link: height 20, box y 3 and box height 10 give 7.
    iconBox.y = height - iconBox.y - iconBox.height;
}

}  // namespace ui
