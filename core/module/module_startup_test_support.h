// Shared by the start-up tests, whose stand-in module handles are spread over two files so that
// their construction order cannot come from the order of definitions in one file.
#pragma once

namespace Corvalen::Using::StartupTest {

// Both append to constant-initialised logs (usable from static initialisers and at exit).
void NoteConstructed(const char* what);
void NoteShutdown(const char* what);

}  // namespace Corvalen::Using::StartupTest
