// For test programs that lay out text or draw with fonts: fontconfig keeps its caches for the
// life of the process in a form the leak checker cannot follow, and they cannot be handed back
// while pango may still use them. This tells the leak checker of the sanitizer builds to leave
// fontconfig's allocations alone.
//
// Include it from exactly one file of each such test program: it defines the checker's hook.
#pragma once

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
