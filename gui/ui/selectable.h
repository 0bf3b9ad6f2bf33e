// The selectable widgets: ui::Selectable and its three kinds, ui::ListItem, ui::Checkbox and
// ui::RadioButton. A selectable draws a background image, a selected image over it while
// selected, and its nested label; it may belong to a group (ui::Selector, selector.h) that
// keeps at most one member selected unless it is a multiselect group.
//
// Contents are given relative to the widget and moved into place by LayoutContent, which the
// loader runs while the coordinates are still top-down.
//
// Threads: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "gui/draw/draw_types.h"
#include "gui/draw/platform_image.h"
#include "gui/ui/label.h"
#include "gui/ui/layer.h"

namespace ui {

class Selector;

class Selectable : public Layer {
public:
    // imageBackground into imageBounds, then imageSelected when selected, then the label
    // (whatever its own visible flag says). The widget's bounds themselves are not drawn.
    void Draw(DrawContext context) override;
    // The label's.
    void UpdateText() override;
    // The bounds, imageBounds within the screen's height, then the label's FlipY.
    void FlipY(int screenHeight) override;
    // Nothing when `v` equals `selected`; otherwise stores it, calls onSelect (when bound) and
    // then the group's OnMemberChanged (when there is a group).
    virtual void SetSelected(bool v);

    // Joins `g` (null: leaves the group pointer null): nothing when it is the group already;
    // otherwise `group` = g and, when the widget is not yet among g's members, it is appended
    // and g's OnMemberChanged called with it.
    void SetSelector(Selector* g);
    // Moves imageBounds and the label by the widget's position and grows the bounds to cover
    // them; the position itself stays, so content at negative offsets lies outside.
    void LayoutContent();

    std::string value;
    std::string selectorId;
    Box imageBounds;
    std::function<void(Selectable*)> onSelect;
    Selector* group = nullptr;                       // not owned
    const PlatformImage* imageBackground = nullptr;  // not owned
    const PlatformImage* imageSelected = nullptr;    // not owned
    std::unique_ptr<Label> label;
    bool selected = false;
};

class ListItem : public Selectable {
public:
    // Selects the item unless it is selected.
    void Activate() override;
    // Selectable's, then the label's colour becomes selectedColour (selected) or `colour`.
    void SetSelected(bool v) override;

    Colour colour;  // the label's colour as the layout gives it
    Colour selectedColour;
};

class Checkbox : public Selectable {
public:
    // Toggles the box.
    void Activate() override;
};

class RadioButton : public Selectable {
public:
    // Selects the button unless it is selected.
    void Activate() override;
};

}  // namespace ui
