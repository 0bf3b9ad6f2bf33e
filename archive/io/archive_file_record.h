// The record of a file stored inside an archive: one allocation holding the fixed part, the
// name, room for the sector offset table and the rooms of the IO handler and error handler
// that the archive read layer's open constructs there.
//
// Table room: none for a file without compression bits; 3 entries for a single-unit file;
// sector count + 2 for a sector file (sector count = (file size - 1) / sector size + 1). None
// either when the file-open flags have 0x20000 and the table would have more than 3 entries,
// or when the entry cannot be a sector file of its archive (more sectors than stored bytes, or
// stored bytes past the archive's end): the handler then allocates or refuses the table itself,
// and no size read from an archive decides an allocation here unchecked.
//
// Threads: the caller's record only.
#pragma once

#include <cstdint>

#include "archive/io/io_layer.h"
#include "archive/open/archive_context.h"

namespace System_Kovex {

// Sector-table room an entry gets in its record (0: none).
uint32_t SectorTableRoomEntries(const Corvalen::Kovex::ArchiveContext& archive,
                                const Corvalen::Kovex::BlockEntry& entry, uint32_t fileOpenFlags);

// A zero-filled archive-file record for `entry` with its name area (sized for `name`), table
// room and handler rooms laid out, the archive and handle stored and the patch-chain byte set.
// Null when memory is short or the record would not fit 32-bit sizes.
IOFileRecord* AllocateArchiveFileRecord(Corvalen::Kovex::ArchiveContext* archive, HZARCHIVE handle,
                                        const char* name, const Corvalen::Kovex::BlockEntry& entry,
                                        uint32_t fileOpenFlags);

// Runs IO_OP_OPEN on `stack` for a record from AllocateArchiveFileRecord and wraps it in a new
// handle; on failure the record is freed (without a close) and null returned.
HZFILERecord* OpenArchiveFileRecord(IOFileRecord* record, IOLayer* stack, const char* name,
                                    const Corvalen::Kovex::BlockEntry* entry, int32_t entryIndex,
                                    uint32_t fileOpenFlags);

}  // namespace System_Kovex
