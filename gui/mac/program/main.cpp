// ostravel-setup: the setup program's entry point.
//
// The process keeps the file-mode creation mask it was started with: files and folders get
// their modes where they are created, and a folder shared between the users of the machine
// gets its mode set explicitly, never through a cleared mask.
#include <string>

#include "bootstrapper/cmdline/installer_command_line.h"
#include "bootstrapper/settings/settings.h"
#include "gui/mac/console_app.h"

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
