// The computer's user-visible name, as the system reports it. On Linux that is the host name
// (gethostname); there is no separate "friendly" name every system keeps.
//
// Threads: any thread. The test seam must not race with lookups. Nothing here sets the core
// library's last error.
#pragma once

#include <string>

namespace Platform::MachineName {

// True and *out set to the name (UTF-8, as the system keeps it; at most 255 bytes on Linux) when
// the system gives one; false, *out untouched, when it gives none (an empty name counts as none).
bool GetMachineName(std::string* out);

// Test seam: with `override` true, GetMachineName answers `name` (null: "no name") instead of
// asking the system; with `override` false the system is asked again.
void SetMachineNameForTesting(bool override, const char* name);

}  // namespace Platform::MachineName
