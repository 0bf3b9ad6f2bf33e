// CustomWindow: the setup program's one window, borderless whatever it is asked for, with a
// clear background and a shadow where the screen has a compositor (an opaque frame otherwise),
// able to become the key window.
//
// Threads: main thread only.
#pragma once

#include "platform/appkit/appkit.h"

namespace Bootstrapper {

class CustomWindow : public Platform::AppKit::Window {
public:
    // The style, backing and defer arguments are not used: the window is always borderless,
    // buffered and made at once.
    CustomWindow(const Platform::AppKit::Rect& contentRect, unsigned styleMask, int backing,
                 bool defer);
    bool CanBecomeKeyWindow() const { return true; }

private:
    Platform::AppKit::Point initialLocation;  // kept, not used
    bool captionHit = false;                  // kept, not used
};

}  // namespace Bootstrapper
