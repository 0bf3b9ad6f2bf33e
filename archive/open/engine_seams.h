// Functions of the engine, not written yet, that opening, table loading and the file API call:
// header and table repair, repair of a file on demand, the per-chunk MD5 layer and the
// locality of patch chains. They are declared here so that their callers run them the day
// they exist; until then engine_seams_pending.cpp stands in for each (its comments say how),
// and whoever writes one deletes its stand-in there and defines it in its own folder.
//
// Threads: as the real functions; the stand-ins touch nothing shared.
#pragma once

#include <cstdint>

#include "archive/open/archive_context.h"

namespace Corvalen::Kovex {

// Header repair on demand. V3: a version-3 header at `headerPlace` in the window (read at
// `windowOffset`, `windowLength` bytes) failed its MD5; true when the window now holds a good
// header. Strict: a strict open found no header in the window; true when the range was fetched
// again and should be read once more.
bool HandleZQVHeaderV3Error(HZFILE stream, uint8_t* window, uint32_t headerPlace,
                            int64_t windowOffset, uint32_t windowLength);
bool HandleZQVHeaderError(HZFILE stream, int64_t windowOffset, uint32_t windowLength);
// Table repair on demand: the `length` bytes at header-relative `offset` failed their MD5;
// true when `buffer` now holds bytes whose MD5 is `expectedMD5`.
bool HandleLoadAndVerify(HZFILE stream, void* buffer, int64_t offset, uint32_t length,
                         const uint8_t* expectedMD5);

// Repair of a file whose read failed; true when the file was repaired and a read may be tried
// again (the handle may then hold another record).
bool TryRepairFile(HZFILE file);

// Puts the per-chunk MD5 check under an archive file just opened in an archive with chunk
// MD5s; false fails the open.
bool AttachMd5Validation(HZFILE file, uint32_t rawChunkSize, uint32_t fileOpenFlags);

// 1 when every file of the patch chain of the delta file `name` in `archive` is local.
int IsPatchChainLocal(HZARCHIVE archive, const char* name);

}  // namespace Corvalen::Kovex
