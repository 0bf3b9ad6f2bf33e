// RunAnswerer: plays the user's part of a local windowed run (scripts/run-window.sh with
// OSTV_RUN_ANSWER=1), so that the whole setup can be watched in the window without anybody at
// the keyboard. It never calls the controller's actions: it sends the display synthetic pointer
// clicks at the widgets' rectangles and the Return key (GDK's test utilities, XTest underneath),
// so every answer travels the window's real input path.
//
// The answers: on the language screen the language shown selected (the current one) is clicked
// and then "Continue" ("selected_language"); the interstitial is continued; on the install form
// the shortcut box is unticked (the one choice that differs from the form's defaults, so a run
// shows the form's answers reaching the engine), the EULA box ticked and Return pressed (the
// form's default action, install); on the install screen "launch" is clicked once it is
// offered; an error screen is closed with Return. A screen is answered only once the view has
// drawn it (and, with OSTV_RUN_SCREENSHOTS, once it has been saved) and the view takes input
// again after the screen change, one input per tick.
//
// Only a program whose environment holds OSTV_RUN_ANSWER=1 makes one (Enabled); a user's run
// never answers by itself. Not owned by the controller; main thread only.
#pragma once

#include <string>

namespace Bootstrapper {

class BootstrapperAppDelegate;

class RunAnswerer {
public:
    // True when OSTV_RUN_ANSWER is "1".
    static bool Enabled();

    // `delegate` is not owned and must outlive the answerer.
    explicit RunAnswerer(BootstrapperAppDelegate* delegate) : delegate_(delegate) {}

    // After each controller tick: at most one input for the screen shown.
    void Answer();

private:
    // Clicks the centre of the active screen's widget `id` (or, when none has that id, the
    // language panel's button `id`); false when there is no such visible widget.
    bool Click(const std::string& id);
    void PressReturn();

    BootstrapperAppDelegate* delegate_;  // not owned
    std::string screen_;                 // the screen the steps below belong to
    int drawsAtScreen_ = 0;              // the view's draws when that screen was first seen
    int step_ = 0;                       // inputs sent on that screen
    int waited_ = 0;                     // ticks since the last input
};

}  // namespace Bootstrapper
