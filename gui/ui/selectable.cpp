/*
 * Implements the widgets that can be selected and keeps their picture, label and group in step.
 * Activation in the subclasses decides whether to toggle or only to switch on, then goes through
 * SetSelected, which tells the widget's own callback and then its group. The group may call
 * SetSelected on other members in turn. LayoutContent must run before FlipY, since it adds
 * top-down offsets.
 */
#include "gui/ui/selectable.h"

#include <algorithm>

#include "gui/draw/draw.h"
#include "gui/ui/selector.h"

namespace ui {

void Selectable::Draw(DrawContext context) {
    DrawImage(imageBackground, imageBounds);
    if (selected)
        DrawImage(imageSelected, imageBounds);
    if (label)
        label->Draw(context);
}

void Selectable::UpdateText() {
    if (label)
        label->UpdateText();
}

void Selectable::FlipY(int screenHeight) {
    Layer::FlipY(screenHeight);
    // With a height of 100, a 16-point image at top-down y 70 moves to 100 - 70 - 16 = 14.
    imageBounds.y = static_cast<float>(screenHeight) - imageBounds.y - imageBounds.height;
    if (label)
        label->FlipY(screenHeight);
}

void Selectable::SetSelected(bool v) {
    if (v == selected)
        return;
    // Stored before the callbacks, so they read the new value and a nested call with the same
    // value returns at once.
    selected = v;
    if (onSelect)
        onSelect(this);
    if (group != nullptr)
        group->OnMemberChanged(this);
}

void Selectable::SetSelector(Selector* g) {
    if (g == group)
        return;
    group = g;
    if (g != nullptr && std::find(g->members.begin(), g->members.end(), this) == g->members.end()) {
        g->members.push_back(this);
        g->OnMemberChanged(this);
    }
}

void Selectable::LayoutContent() {
    float right = x + width;
    float bottom = y + height;
    imageBounds.x += x;
    imageBounds.y += y;
    right = std::max(right, imageBounds.x + imageBounds.width);
    bottom = std::max(bottom, imageBounds.y + imageBounds.height);
    if (label) {
        label->x += x;
        label->y += y;
        right = std::max(right, label->x + label->width);
        bottom = std::max(bottom, label->y + label->height);
    }
    width = right - x;
    height = bottom - y;
}

void ListItem::Activate() {
    if (!selected)
        SetSelected(true);
}

void ListItem::SetSelected(bool v) {
    Selectable::SetSelected(v);
    if (label)
        label->colour = v ? selectedColour : colour;
}

void Checkbox::Activate() {
    SetSelected(!selected);
}

void RadioButton::Activate() {
    if (!selected)
        SetSelected(true);
}

}  // namespace ui
