// ostravel-setup: the setup program's entry point.
//
// The program keeps the user's file-mode creation mask: what it makes without a mode of its own
// (logs, screenshots, preferences, the stand-ins' files) gets what the user's mask allows, never
// more. What the machine's users share (the product family's folders, the extracted agent) is
// given its mode explicitly where it is made, as permission repair gives it.
//
// The program opens its window when a display can be opened; without one, and when
// OSTV_HEADLESS is set to anything but "" or "0", it runs the headless console front end and
// says so in its log.
#include <cstdlib>
#include <string>

#include "bootstrapper/cmdline/installer_command_line.h"
#include "bootstrapper/settings/settings.h"
#include "gui/mac/bootstrapper_app_delegate.h"
#include "gui/mac/console_app.h"
#include "gui/mac/run_answerer.h"
#include "platform/appkit/appkit.h"

#if defined(__SANITIZE_ADDRESS__)
#define OSTV_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTV_LEAK_CHECKED 1
#endif
#endif

#ifdef OSTV_LEAK_CHECKED
// Sanitizer builds only: fontconfig (asked for the languages' fonts) keeps its caches for the
// life of the process in a form the leak checker cannot follow; they are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
#endif

namespace {

std::string ReadGameOption() {
    return Bootstrapper::GetInstallerOptions().game;
}

bool HeadlessAsked() {
    const char* value = std::getenv("OSTV_HEADLESS");
    return value != nullptr && value[0] != '\0' && std::string(value) != "0";
}

}  // namespace

int main() {
    // The options are read once, here on the main thread, before the engine and its settings
    // (which choose their game entry by the game option) look at any of them.
    Bootstrapper::ParseInstallerCommandLine();
    Bootstrapper::Settings::SetGameOptionReader(&ReadGameOption);
    if (HeadlessAsked())
        return Bootstrapper::RunConsoleFrontEnd("OSTV_HEADLESS is set");
    // The run answerer's synthetic input arrives as core X events, which GDK reads only without
    // XInput 2; set before the display is opened.
    if (Bootstrapper::RunAnswerer::Enabled())
        setenv("GDK_CORE_DEVICE_EVENTS", "1", 1);
    if (!Platform::AppKit::Application::Init())
        return Bootstrapper::RunConsoleFrontEnd("no display could be opened");
    return Bootstrapper::RunWindowFrontEnd();
}
