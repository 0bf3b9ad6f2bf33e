// BootstrapperView: the window's content view. Draws the controller's active screen and routes
// the mouse and the Return key to it; moves the window when the screen's frame is dragged.
//
// For the display's double-click interval after a screen has been shown, presses, releases and
// keys are dropped: the second click of a double click (or a second Return) would otherwise
// act on whatever the new screen has where the first one acted, such as a Cancel button drawn
// where Continue was.
//
// The view does not own the controller (`InitGui`); the application delegate clears it before
// the controller is released. Main thread only.
#pragma once

#include <cstdint>

#include "platform/appkit/appkit.h"

namespace Bootstrapper {

class GuiController;

class BootstrapperView : public Platform::AppKit::View {
public:
    // `gui` is not owned; null detaches the view.
    void InitGui(GuiController* gui) { this->gui = gui; }
    GuiController* Gui() const { return gui; }

    // Nothing without an active screen; otherwise every visible widget of the screen, in list
    // order. The very first draw of the process clears the area first.
    void DrawRect(cairo_t* cr, const Platform::AppKit::Rect& dirty) override;
    bool IsFlipped() const { return false; }
    bool AcceptsFirstResponder() const { return true; }
    bool CanBecomeKeyView() const { return true; }

    void MouseDown(const Platform::AppKit::Event& event) override;
    void MouseUp(const Platform::AppKit::Event& event) override;
    void MouseEntered(const Platform::AppKit::Event& event) override;
    void MouseExited(const Platform::AppKit::Event& event) override;
    void MouseDragged(const Platform::AppKit::Event& event) override;
    // Return (13) and keypad Enter (3) perform the screen's default action.
    void KeyDown(const Platform::AppKit::Event& event) override;

    // Moves the window so that the point pressed last stays under the pointer; the window's top
    // never rises above the main screen's visible frame.
    void DragWindow();

    // The pointer position of the last press or release, in window points.
    Platform::AppKit::Point LastLocation() const { return m_location; }

    // A screen has just been shown (the front end's OnScreenChanged): input is dropped for the
    // display's double-click interval from now on.
    void ScreenChanged();
    // False while input is dropped after a screen change.
    bool AcceptsInput();

private:
    GuiController* gui = nullptr;  // not owned
    Platform::AppKit::Point m_location;
    bool settling_ = false;     // a screen change's interval may still run
    uint64_t settleEndMs_ = 0;  // millisecond clock at its end
};

}  // namespace Bootstrapper
