// Stand-ins for the functions of engine_seams.h that are not written yet. Each one is removed
// from here when the real function is defined.
#include "archive/open/engine_seams.h"

namespace Corvalen::Kovex {

// Without the streaming bridge every patch chain counts as local, like every range.
int IsPatchChainLocal(HZARCHIVE, const char*) {
    return 1;
}

}  // namespace Corvalen::Kovex
