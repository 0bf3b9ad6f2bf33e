// Stand-ins for the functions of engine_seams.h that are not written yet. Each one is removed
// from here when the real function is defined.
#include "archive/open/engine_seams.h"

#include <cstdio>

namespace Corvalen::Kovex {

// Table loading is not built yet: nothing is loaded. An archive whose header counts no hash or
// no block entries already fails the way it will fail then, with the same message; every other
// archive fails too, so an open with flag 0x800 never hands out an archive without tables.
bool InitializeTables(ArchiveContext* context) {
    if (context->tablesLoaded)
        return true;
    if (context->header.hashCount == 0 || context->header.blockCount == 0)
        std::fprintf(stderr, "Unable to read archive hash/block table: \"%s\"\n",
                     context->fileName);
    return false;
}

// No journal is ever written yet, so there is none to restore or delete.
bool RestoreArchiveJournal(HZFILE) {
    return false;
}

void DeleteArchiveJournal(const char*) {}

// Without repair on demand a damaged header stays damaged.
bool HandleZQVHeaderV3Error(HZFILE, uint8_t*, uint32_t, int64_t, uint32_t) {
    return false;
}

bool HandleZQVHeaderError(HZFILE, int64_t, uint32_t) {
    return false;
}

}  // namespace Corvalen::Kovex
