#include "gui/mac/run_answerer.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>

#include "bootstrapper/window/localized_strings.h"
#include "gui/mac/bootstrapper_app_delegate.h"
#include "gui/ui/button.h"
#include "gui/ui/screen.h"
#include "gui/ui/selector.h"

namespace Bootstrapper {
namespace {

// Ticks (0.33 s each) between two inputs: the display delivers an input and the controller
// acts on it well within that, so an input is never sent twice for one answer.
constexpr int kTicksBetweenInputs = 3;

ui::Selectable* LanguageButton(ui::Screen& screen, const std::string& id) {
    auto* panel = screen.Find<ui::RadioButtonPanel>("panel");
    if (panel == nullptr)
        return nullptr;
    for (ui::Selectable* member : panel->group.members) {
        if (member->id == id)
            return member;
    }
    return nullptr;
}

bool Offered(const ui::Button* button) {
    return button != nullptr && button->visible && button->state != ui::BUTTONSTATE_DISABLED;
}

}  // namespace

bool RunAnswerer::Enabled() {
    const char* value = std::getenv("OSTV_RUN_ANSWER");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

void RunAnswerer::Answer() {
    MacApp* app = delegate_->Controller();
    BootstrapperView* view = delegate_->View();
    if (app == nullptr || view == nullptr)
        return;
    ui::Screen* screen = app->GetActiveScreen();
    if (screen == nullptr)
        return;
    if (app->GetActiveScreenName() != screen_) {
        screen_ = app->GetActiveScreenName();
        drawsAtScreen_ = view->DrawCount();
        step_ = 0;
        waited_ = 0;
        return;
    }
    // What the user would see first: the screen drawn, and saved when the run keeps pictures.
    if (view->DrawCount() <= drawsAtScreen_)
        return;
    const char* folder = std::getenv("OSTV_RUN_SCREENSHOTS");
    if (folder != nullptr && folder[0] != '\0' && delegate_->SavedScreen() != screen_)
        return;
    if (step_ > 0 && ++waited_ < kTicksBetweenInputs)
        return;
    // Input sent while the view still drops it after the screen change would be lost.
    if (!view->AcceptsInput())
        return;

    bool sent = false;
    if (screen_ == "language") {
        ui::Selectable* current = LanguageButton(*screen, GetCurrentLanguage());
        if (current != nullptr && !current->selected)
            sent = Click(current->id);
        else
            sent = Click("language_button");
    } else if (screen_ == "interstitial") {
        sent = Click("continue_button");
    } else if (screen_ == "splash") {
        auto* shortcut = screen->Find<ui::Selectable>("ostv_shortcut_checkbox");
        auto* eula = screen->Find<ui::Selectable>("eula_shortcut_checkbox");
        if (shortcut != nullptr && shortcut->visible && shortcut->selected) {
            sent = Click(shortcut->id);
        } else if (eula != nullptr && !eula->selected) {
            sent = Click(eula->id);
        } else if (Offered(screen->Find<ui::Button>("install_button"))) {
            PressReturn();
            sent = true;
        }
    } else if (screen_ == "install") {
        // One launch per visit: the button stays offered while the launch goes on.
        if (step_ == 0 && Offered(screen->Find<ui::Button>("launch_button")))
            sent = Click("launch_button");
    } else if (screen_ == "error") {
        PressReturn();
        sent = true;
    }
    if (sent) {
        ++step_;
        waited_ = 0;
    }
}

bool RunAnswerer::Click(const std::string& id) {
    BootstrapperView* view = delegate_->View();
    ui::Screen* screen = delegate_->Controller()->GetActiveScreen();
    ui::Layer* layer = screen->Find<ui::Layer>(id);
    if (layer == nullptr)
        layer = LanguageButton(*screen, id);
    GdkWindow* window = gtk_widget_get_window(view->Widget());
    if (layer == nullptr || !layer->visible || window == nullptr || !gdk_window_is_viewable(window))
        return false;
    // Widget rectangles are bottom-up; the display's window points are top-down.
    const double height = view->Frame().size.height;
    const int x = static_cast<int>(layer->x + layer->width / 2);
    const int y = static_cast<int>(height - (layer->y + layer->height / 2));
    gdk_test_simulate_button(window, x, y, 1, GdkModifierType(0), GDK_BUTTON_PRESS);
    gdk_test_simulate_button(window, x, y, 1, GdkModifierType(0), GDK_BUTTON_RELEASE);
    return true;
}

void RunAnswerer::PressReturn() {
    GdkWindow* window = gtk_widget_get_window(delegate_->View()->Widget());
    if (window == nullptr || !gdk_window_is_viewable(window))
        return;
    gdk_test_simulate_key(window, 10, 10, GDK_KEY_Return, GdkModifierType(0), GDK_KEY_PRESS);
    gdk_test_simulate_key(window, 10, 10, GDK_KEY_Return, GdkModifierType(0), GDK_KEY_RELEASE);
}

}  // namespace Bootstrapper
