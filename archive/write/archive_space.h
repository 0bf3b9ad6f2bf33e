// The space of a changing archive: where appended data goes (the append position), the space
// promised to files being created (the reserved space) and the free room of deleted entries
// that new data may reuse (the free-space map). Positions are header-relative.
//
// An interrupted change must leave the archive restorable by its write journal, which saves
// the header and the tail from the change floor on (ArchiveContext::changeFloor). So, while an
// archive changes:
// - appended data never starts below the floor (InitAppendPosition puts the append position
//   at or above it, and giving space back never moves it below);
// - room is reused only when it was free before the change began: an entry the change frees
//   below the floor is marked (BlockTable::MarkFreedInChange) and stays out of the free-space
//   map until the change is written.
// Free entries are merged only where their rooms touch, so a merged block never covers bytes
// that no entry accounts for.
//
// Threads: every function takes the archive's space lock (recursive) for what it does and
// releases it before it returns.
#pragma once

#include <cstdint>

#include "archive/open/archive_context.h"

namespace Corvalen::Kovex {

// `size` with its chunk MD5s in an archive of raw chunk size `chunk` (unchanged for 0).
int64_t StoredSizeWithDigests(int64_t size, uint32_t chunk);

// Computes the append position once per context (it stays once set): the end of the header
// counted header-relative from the header offset, or the end of any stored room beyond it
// (free rooms included, so appended data can never overlap a free room that is reused later),
// and not below the change floor. Then rebuilds the free-space map.
void InitAppendPosition(ArchiveContext* context, uint32_t headerSize);

// A place for `size` bytes (chunk MD5s added unless `sizeIncludesDigests`): a free room of
// exactly that size, or the front of a larger one whose rest can still hold data and its
// digests, when `mayReuse`; otherwise the append position, which moves on (and the reserved
// space goes down) by the size.
int64_t AllocateArchiveSpace(ArchiveContext* context, int64_t size, bool mayReuse,
                             bool sizeIncludesDigests);
// When the room [position, position + oldSize) ends at the append position, the append
// position moves back to position + newSize (never below the change floor).
void ShrinkArchiveSpace(ArchiveContext* context, int64_t position, int64_t oldSize, int64_t newSize,
                        bool sizesIncludeDigests);

// Rebuilds the free-space map from the entries that lack the exists flag: runs of such entries
// whose rooms touch are merged into the run's first entry (the others keep a room of 0 at its
// end); entries marked freed in the change, unplaced entries and existing ones end a run.
void RebuildFreeSpaceMap(ArchiveContext* context);

}  // namespace Corvalen::Kovex
