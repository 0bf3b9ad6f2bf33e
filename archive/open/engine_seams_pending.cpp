// Stand-ins for the functions of engine_seams.h that are not written yet. Each one is removed
// from here when the real function is defined.
#include "archive/open/engine_seams.h"

namespace Corvalen::Kovex {

// No journal is ever written yet, so there is none to restore or delete.
bool RestoreArchiveJournal(HZFILE) {
    return false;
}

void DeleteArchiveJournal(const char*) {}

// Without the HET and BET readers no extended table is ever read or built: table loading falls
// back to the hash and block tables, which then stay (also with open flag 0x400), and no
// context ever holds a HET to look names up in.
bool ReadExtendedTables(ArchiveContext*) {
    return false;
}

void BuildExtendedTables(ArchiveContext*) {}

int64_t FindHetEntry(ArchiveContext*, const char*) {
    return -1;
}

// Changing archives is not built yet: no archive can be prepared for changes, so creating a
// file inside an archive fails without recording an error (as in an archive not opened
// writable), and nothing is ever removed.
bool PrepareArchiveForChanges(ArchiveContext*) {
    return false;
}

bool RemoveFileEntry(ArchiveContext*, const char*) {
    return false;
}

// Without the streaming bridge every patch chain counts as local, like every range.
int IsPatchChainLocal(HZARCHIVE, const char*) {
    return 1;
}

}  // namespace Corvalen::Kovex
