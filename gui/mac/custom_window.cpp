#include "gui/mac/custom_window.h"

namespace Bootstrapper {

// The platform window is borderless and clear (non-opaque) where a compositor can show that;
// its alpha stays 1.
CustomWindow::CustomWindow(const Platform::AppKit::Rect& contentRect, unsigned /*styleMask*/,
                           int /*backing*/, bool /*defer*/)
    : Platform::AppKit::Window(contentRect) {
    (void)initialLocation;
    (void)captionHit;
}

}  // namespace Bootstrapper
