// ostravel-setup: the setup program's entry point.
//
// The process keeps the file-mode creation mask it was started with: files and folders get
// their modes where they are created, and a folder shared between the users of the machine
// gets its mode set explicitly, never through a cleared mask.
#include "gui/mac/console_app.h"

int main() {
    return Bootstrapper::RunConsoleFrontEnd();
}
