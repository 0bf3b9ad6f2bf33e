// Stand-ins for the functions of engine_seams.h that are not written yet. Each one is removed
// from here when the real function is defined.
#include "archive/open/engine_seams.h"

namespace Corvalen::Kovex {

// Without repair on demand a damaged header or table stays damaged, and a file whose read
// failed is not repaired: ZFileReadFile goes straight to its fallback read.
bool HandleZQVHeaderV3Error(HZFILE, uint8_t*, uint32_t, int64_t, uint32_t) {
    return false;
}

bool HandleZQVHeaderError(HZFILE, int64_t, uint32_t) {
    return false;
}

bool HandleLoadAndVerify(HZFILE, void*, int64_t, uint32_t, const uint8_t*) {
    return false;
}

bool TryRepairFile(HZFILE) {
    return false;
}

// Files are read without the per-chunk MD5 check.
bool AttachMd5Validation(HZFILE, uint32_t, uint32_t) {
    return true;
}

// Without the streaming bridge every patch chain counts as local, like every range.
int IsPatchChainLocal(HZARCHIVE, const char*) {
    return 1;
}

}  // namespace Corvalen::Kovex
