/*
 * Holds a screen's widgets and passes drawing and pointer events on to them. `pressed` and
 * `hovered` link one event to the next: a press or an enter stores the widget that FindCandidate
 * picks, and the later release or exit goes to that stored widget without a new hit test. Both
 * point into `layers`, so a widget must not be removed while either refers to it.
 */
#include "gui/ui/screen.h"

#include <limits>

namespace ui {

Layer* Screen::Add(std::unique_ptr<Layer> layer) {
    // Taken before the move, which leaves `layer` null.
    Layer* added = layer.get();
    layers.push_back(std::move(layer));
    if (!added->id.empty())
        ids[added->id] = added;
    return added;
}

void Screen::UpdateText() {
    for (const auto& layer : layers)
        layer->UpdateText();
}

Layer* Screen::FindCandidate(float px, float py) const {
    // Backwards, because the last widget is drawn on top.
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        Layer* layer = it->get();
        if (layer->visible && layer->AcceptsMouse() && layer->HitTest(px, py))
            return layer;
    }
    return nullptr;
}

void Screen::MouseDown(float px, float py) {
    if (Layer* candidate = FindCandidate(px, py)) {
        pressed = candidate;
        candidate->MouseDown(px, py);
    }
}

void Screen::MouseUp(float px, float py) {
    if (pressed != nullptr) {
        Layer* target = pressed;
        // Cleared before the call, so a handler that comes back into this screen finds no press in
        // progress.
        pressed = nullptr;
        target->MouseUp(px, py);
        return;
    }
    if (Layer* candidate = FindCandidate(px, py))
        candidate->MouseUp(px, py);
}

void Screen::MouseEnter(float px, float py) {
    if (Layer* candidate = FindCandidate(px, py)) {
        hovered = candidate;
        candidate->MouseEnter(px, py);
    }
}

void Screen::MouseExit(float px, float py) {
    if (hovered != nullptr) {
        Layer* target = hovered;
        hovered = nullptr;
        target->MouseExit(px, py);
    }
}

void Screen::Drag(float px, float py) {
    if (pressed != nullptr)
        pressed->Drag(px, py);
}

void Screen::CancelPointer() {
    // NaN fails every comparison, so no widget's hit test takes it: the release never activates.
    const float nowhere = std::numeric_limits<float>::quiet_NaN();
    // The release goes first, then the exit, each with its pointer already cleared.
    if (Layer* target = pressed) {
        pressed = nullptr;
        target->MouseUp(nowhere, nowhere);
        // A widget that ignores the release (a disabled button) keeps its flag; a later release
        // over it must not complete this press.
        target->pressed = false;
    }
    if (Layer* target = hovered) {
        hovered = nullptr;
        target->MouseExit(nowhere, nowhere);
    }
}

void Screen::Draw(DrawContext context) {
    for (const auto& layer : layers) {
        if (layer->visible)
            layer->Draw(context);
    }
}

}  // namespace ui
