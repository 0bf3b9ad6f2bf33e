// For test programs that open GTK windows and dialogs: GTK and the libraries below it keep
// process-long caches (fontconfig's font sets, pango's font maps, GTK's style and icon caches)
// in forms the leak checker cannot follow, and they cannot be handed back while GTK may still
// use them. This tells the leak checker of the sanitizer builds to leave those system
// libraries' own allocations alone; the project's code is not named here.
//
// Include it from exactly one file of each such test program: it defines the checker's hook.
#pragma once

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
