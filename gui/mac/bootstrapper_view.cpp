/*
 * Draws the controller's active screen with cairo and hands it mouse and keyboard events. Each
 * handler asks for the screen afresh, so without a controller or a screen nothing is passed on to
 * one. ScreenChanged starts a pause during which AcceptsInput turns away presses, releases and
 * Return, while hovering and dragging still get through. MouseDown and MouseUp also store the
 * pointer position that DragWindow measures from.
 */
#include "gui/mac/bootstrapper_view.h"

#include <cairo.h>

#include <cstdio>
#include <cstdlib>

#include "core/time/time.h"
#include "gui/draw/cairo_backend.h"
#include "gui/gui_controller.h"
#include "gui/ui/screen.h"

namespace Bootstrapper {
namespace {

bool g_cleared = false;  // the process's first draw has cleared the area
bool g_marked = false;   // the first drawn screen has been reported

// The window benchmark times the start to the first drawn screen: with OSTV_MARK_FIRST_DRAW
// set, that moment is reported on the standard error, once.
void MarkFirstDraw() {
    if (g_marked)
        return;
    g_marked = true;
    const char* mark = std::getenv("OSTV_MARK_FIRST_DRAW");
    if (mark != nullptr && mark[0] != '\0') {
        std::fputs("ostravel-setup: first screen drawn\n", stderr);
        std::fflush(stderr);
    }
}

}  // namespace

void BootstrapperView::DrawRect(cairo_t* cr, const Platform::AppKit::Rect& dirty) {
    ui::Screen* screen = gui != nullptr ? gui->GetActiveScreen() : nullptr;
    if (screen == nullptr)
        return;
    const double height = Frame().size.height;
    // Reached only with an active screen, so earlier empty draws do not use up the one clearing.
    // An opaque window uses it up without a fill.
    if (!g_cleared) {
        g_cleared = true;
        // Clear to transparent white. On an opaque frame the platform has painted the
        // background already, and a transparent fill would turn it black.
        if (GetWindow() != nullptr && !GetWindow()->IsOpaque()) {
            cairo_save(cr);
            // The default operator would blend in a fill of alpha 0 and change nothing; SOURCE
            // overwrites the pixels. The restore brings the former operator back for the screen.
            cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
            cairo_set_source_rgba(cr, 1, 1, 1, 0);
            // The dirty rectangle counts y from the bottom, cairo from the top: with height 320, a
            // rectangle at y 20 and 100 high starts at 320 - 20 - 100 = 200.
            cairo_rectangle(cr, dirty.origin.x, height - dirty.origin.y - dirty.size.height,
                            dirty.size.width, dirty.size.height);
            cairo_fill(cr);
            cairo_restore(cr);
        }
    }
    ui::CairoBackend backend(cr, static_cast<float>(height));
    ui::ScopedDrawBackend current(backend);
    screen->Draw(cr);
    MarkFirstDraw();
}

void BootstrapperView::ScreenChanged() {
    const double interval = Platform::AppKit::DoubleClickInterval();
    // Adding 0.5 rounds to the nearest millisecond: 0.2506 s gives 251, where a plain cast would
    // give 250.
    settleEndMs_ =
        Corvalen::Time::GetMilliseconds() + static_cast<uint64_t>(interval * 1000.0 + 0.5);
    settling_ = true;
}

bool BootstrapperView::AcceptsInput() {
    // With the end at 1400, a call at 1399 is refused and one at 1400 accepted. Clearing the flag
    // spares later calls the clock.
    if (settling_ && Corvalen::Time::GetMilliseconds() >= settleEndMs_)
        settling_ = false;
    return !settling_;
}

void BootstrapperView::MouseDown(const Platform::AppKit::Event& event) {
    if (!AcceptsInput())
        return;
    m_location = event.locationInWindow;
    if (ui::Screen* screen = gui != nullptr ? gui->GetActiveScreen() : nullptr)
        screen->MouseDown(static_cast<float>(m_location.x), static_cast<float>(m_location.y));
}

void BootstrapperView::MouseUp(const Platform::AppKit::Event& event) {
    if (!AcceptsInput())
        return;
    m_location = event.locationInWindow;
    if (ui::Screen* screen = gui != nullptr ? gui->GetActiveScreen() : nullptr)
        screen->MouseUp(static_cast<float>(m_location.x), static_cast<float>(m_location.y));
}

void BootstrapperView::MouseEntered(const Platform::AppKit::Event& event) {
    if (ui::Screen* screen = gui != nullptr ? gui->GetActiveScreen() : nullptr)
        screen->MouseEnter(static_cast<float>(event.locationInWindow.x),
                           static_cast<float>(event.locationInWindow.y));
}

void BootstrapperView::MouseExited(const Platform::AppKit::Event& event) {
    if (ui::Screen* screen = gui != nullptr ? gui->GetActiveScreen() : nullptr)
        screen->MouseExit(static_cast<float>(event.locationInWindow.x),
                          static_cast<float>(event.locationInWindow.y));
}

// Leaves m_location at the press, since DragWindow needs that fixed point throughout the drag.
void BootstrapperView::MouseDragged(const Platform::AppKit::Event& event) {
    if (ui::Screen* screen = gui != nullptr ? gui->GetActiveScreen() : nullptr)
        screen->Drag(static_cast<float>(event.locationInWindow.x),
                     static_cast<float>(event.locationInWindow.y));
}

void BootstrapperView::DragWindow() {
    Platform::AppKit::Window* window = GetWindow();
    if (window == nullptr)
        return;
    const Platform::AppKit::Rect visible = Platform::AppKit::MainScreen().visibleFrame;
    const Platform::AppKit::Rect frame = window->Frame();
    const Platform::AppKit::Point p =
        window->ConvertBaseToScreen(window->MouseLocationOutsideOfEventStream());
    // A pointer at (500, 400) on the screen and a press at (100, 300) in the window put the origin
    // at (400, 100).
    Platform::AppKit::Point origin{p.x - m_location.x, p.y - m_location.y};
    const double top = visible.origin.y + visible.size.height;
    // Only the top edge is limited. With the visible top at 900 and a height of 320, an origin of
    // 600 would reach 920 and is lowered to 580.
    if (origin.y + frame.size.height > top)
        origin.y = top - frame.size.height;
    window->SetFrameOrigin(origin);
}

void BootstrapperView::KeyDown(const Platform::AppKit::Event& event) {
    if (gui != nullptr && gui->GetActiveScreen() != nullptr &&
        !event.charactersIgnoringModifiers.empty()) {
        const char first = event.charactersIgnoringModifiers[0];
        if (first == 13 || first == 3) {
            if (AcceptsInput())
                gui->PerformDefaultAction();
            // Consumed even during the pause, so a dropped Return does not reach the base class
            // either.
            return;
        }
    }
    View::KeyDown(event);
}

}  // namespace Bootstrapper
