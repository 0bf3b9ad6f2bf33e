// Writing a changed archive back: WriteArchiveChanges, the close hook of every archive that is
// being changed, and the table writers it is made of.
//
// WriteArchiveChanges writes, after the file data: "(listfile)" (every known name, sorted
// without regard to case, CR LF after each), "(attributes)" (when any entry has a CRC32, time,
// MD5 or delta value), for format versions above 1 the HET and BET tables, then the hash
// table, the block table and, when a position needs more than 32 bits, the hi-block table;
// then the header, the host file's size, and a flush. Its choices:
// - Entries that neither exist nor hold room are dropped and the others renumbered; a hash
//   slot or name that still refers to an entry that does not exist (a file whose bytes were
//   never written) is let go, so no name refers to nothing. The free-space map is rebuilt after
//   the renumbering (it refers to entries by number).
// - When "(listfile)" did not name every file, the hash table keeps its size (it holds every
//   entry already) instead of being rebuilt from the names: the entries whose names are
//   unknown stay where they are and stay reachable by name.
// - Every failure is written to standard error ("*** WriteArchiveChanges: ..."), ends the
//   writing and makes the result false; the name list is released in any case. A failed
//   rewrite keeps the write journal (DestroyArchiveContext), so the next open restores the
//   archive as it was before the change.
//
// Threads: WriteArchiveChanges runs while the context is destroyed, when no other user holds
// it; the table writers take the space lock while they take space.
#pragma once

#include <cstdint>

#include "archive/open/archive_context.h"

namespace Corvalen::Kovex {

// The close hook of a changing archive.
bool WriteArchiveChanges(ArchiveContext* context);

// The HET and BET tables: frame and body, the body compressed when the archive compresses its
// tables and enciphered, appended with their chunk MD5s (in an archive with a raw chunk size);
// position, stored size and MD5 go into the header copy. A body that cannot be serialised is
// reported and makes the result false (the table is written all the same).
bool WriteHetTable(ArchiveContext* context);
bool WriteBetTable(ArchiveContext* context);

// The tables, each appended at the append position (its MD5, position and stored size go into
// the header copy; unused room goes back).
bool WriteHashTable(ArchiveContext* context);
// `append` false writes it over the one the header names, when that one's room is large
// enough. *needsHiBlock is set when a position needs more than 32 bits.
bool WriteBlockTable(ArchiveContext* context, bool* needsHiBlock, bool append);
bool WriteHiBlockTable(ArchiveContext* context, bool append);
// The block tables written over the current ones, then a flush.
bool WriteArchiveBlockTable(ArchiveContext* context);
// The header copy written at the archive's start (the header offset), with the magic, its
// size, the 32-bit archive size, the sector shift and, for 208 bytes, its MD5.
bool WriteArchiveHeader(ArchiveContext* context);
// The chunk MD5s of the `length` bytes at `buffer` (chunks of `chunkSize`), written at
// `position` of the archive stream (right after those bytes).
bool WriteChunkMD5s(HZFILE stream, const uint8_t* buffer, int64_t position, uint32_t length,
                    uint32_t chunkSize);
// The header's archive size and the hash and block positions become the archive's end, the
// hi-block position 0.
void ResetTablePositions(ArchiveContext* context);
// A write of `length` bytes at `position` through the file's stack.
bool WriteFileAt(HZFILE file, const void* buffer, int64_t position, uint32_t length);

// The hash table's size for `blocks` entries: 65536 from 0x8000 to 0xFFFF, otherwise the
// smallest power of two of at least 4 that is at least blocks x 4 / 3.
uint32_t HashSlotsForBlocks(uint32_t blocks);

// The sector shift of a sector size: how often (size / 512) halves before it reaches 1.
uint16_t SectorShiftOf(uint32_t sectorSize);

}  // namespace Corvalen::Kovex
