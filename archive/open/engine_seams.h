// Functions of the engine, not written yet, that opening and closing archives call: table loading,
// the write journal and header repair. They are declared here so that the open runs them the
// day they exist; until then engine_seams_pending.cpp stands in for each (its comments say
// how), and whoever writes one deletes its stand-in there and defines it in its own folder.
//
// Threads: as the real functions; the stand-ins touch nothing shared.
#pragma once

#include <cstdint>

#include "archive/open/archive_context.h"

namespace Corvalen::Kovex {

// Loads the archive's tables once (idempotent, under the context's lock). False when they
// cannot be read; the open then fails with 2200.
bool InitializeTables(ArchiveContext* context);

// Puts back the header and tail saved beside the freshly opened archive file, when a journal
// is there, and deletes the journal. Called before the header search of ZFileOpenArchive.
bool RestoreArchiveJournal(HZFILE archiveFile);
// Deletes the journal of the archive at `archivePath`, whether or not there is one.
void DeleteArchiveJournal(const char* archivePath);

// Header repair on demand. V3: a version-3 header at `headerPlace` in the window (read at
// `windowOffset`, `windowLength` bytes) failed its MD5; true when the window now holds a good
// header. Strict: a strict open found no header in the window; true when the range was fetched
// again and should be read once more.
bool HandleZQVHeaderV3Error(HZFILE stream, uint8_t* window, uint32_t headerPlace,
                            int64_t windowOffset, uint32_t windowLength);
bool HandleZQVHeaderError(HZFILE stream, int64_t windowOffset, uint32_t windowLength);

}  // namespace Corvalen::Kovex
