/*
 * Keeps a group's list of selected members in step with the members' own flags. Members report
 * here after their flag has changed, and in a single-selection group that report deselects the
 * others.
 */
#include "gui/ui/selector.h"

#include <algorithm>

namespace ui {

void Selector::AddMember(Selectable* s) {
    if (std::find(members.begin(), members.end(), s) != members.end())
        return;
    members.push_back(s);
    OnMemberChanged(s);
}

void Selector::OnMemberChanged(Selectable* s) {
    if (s->selected) {
        if (!multiselect) {
            // Each deselection comes back here and reports its own change.
            while (!selection.empty()) {
                Selectable* other = selection.back();
                // Removed before it is deselected, so the nested call finds nothing to erase and
                // this loop always shrinks the list.
                selection.pop_back();
                other->SetSelected(false);
            }
        }
        selection.push_back(s);
    } else {
        const auto found = std::find(selection.begin(), selection.end(), s);
        if (found != selection.end())
            selection.erase(found);
    }
    if (onChange)
        onChange(s);
}

}  // namespace ui
