// ostravel-setup: the setup program's entry point.
//
// The process keeps the file-mode creation mask it was started with: files and folders get
// their modes where they are created, and a folder shared between the users of the machine
// gets its mode set explicitly, never through a cleared mask.
#include <string>

#include "bootstrapper/cmdline/installer_command_line.h"
#include "bootstrapper/settings/settings.h"
#include "gui/mac/console_app.h"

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

}  // namespace

int main() {
    // The options are read once, here on the main thread, before the engine and its settings
    // (which choose their game entry by the game option) look at any of them.
    Bootstrapper::ParseInstallerCommandLine();
    Bootstrapper::Settings::SetGameOptionReader(&ReadGameOption);
    return Bootstrapper::RunConsoleFrontEnd();
}
