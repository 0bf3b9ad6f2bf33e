// Test seam of the module registry. Not for production code.
#pragma once

namespace Corvalen::Using {

// Forgets every module, edge and name, as at process start (the cycle reporter is kept). Handles
// still alive afterwards release names the registry no longer knows: each such release makes a
// fresh record that is shut down at once with the do-nothing callback.
void ResetModuleRegistryForTesting();

}  // namespace Corvalen::Using
