// ui::Selector, a group of selectables, and ui::RadioButtonPanel, which holds the template from
// which the loader makes one radio button per option and the group they share.
//
// A group's `selection` lists its selected members in the order they were selected. Without
// multiselect, selecting a member first deselects every other selected one (the last selected
// first), each of which reports its own change; onChange then reports the member that changed.
//
// Threads: main thread only.
#pragma once

#include <functional>
#include <vector>

#include "agent/json/document.h"
#include "gui/ui/layer.h"
#include "gui/ui/selectable.h"

namespace ui {

class Selector : public Layer {
public:
    // Appends `s` to the members (nothing when it is one already) and calls OnMemberChanged.
    void AddMember(Selectable* s);
    // Called after a change of `s`'s selection. Selected: appended to `selection` (without
    // multiselect after every other selected member was deselected, last first). Not selected:
    // removed from `selection`. Then onChange(s), when bound.
    void OnMemberChanged(Selectable* s);

    std::function<void(Selectable*)> onChange;
    bool multiselect = false;
    std::vector<Selectable*> members;    // not owned
    std::vector<Selectable*> selection;  // not owned
};

class RadioButtonPanel : public Layer {
public:
    bool AcceptsMouse() override { return false; }

    struct Padding {
        float x = 0;  // between columns
        float y = 0;  // between rows
    };

    // The layout's "radiobutton" (the name "template" is the language's).
    json::Object buttonTemplate = json::NewObject();
    Selector group;  // the buttons' group, single selection
    Padding padding;
};

}  // namespace ui
