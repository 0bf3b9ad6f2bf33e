// Which IO handler and error handler an archive file gets, and the seam through which they are
// made. The archive read layer's open asks Choose...Kind, and the record allocation reserves
// room for the class chosen, so the open constructs both inside the record.
//
// handler_construction.cpp defines the four functions at the bottom over the handler classes
// (kovex_read_handler.h, sector_read_handler.h, error_handler.h).
//
// Threads: pure choices; construction works on the caller's record only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/io/io_layer.h"

namespace System_Kovex {

enum class IOHandlerKind : uint8_t {
    kKovexRead,
    kKovexReadWrite,
    kKovexInPlaceReadWrite,
    kSectorRead,
    kSectorReadWrite,
    kSectorInPlaceReadWrite,
};

enum class ErrorHandlerKind : uint8_t {
    kPlain,
    kStandaloneRepair,
    kRepairOnDemand,
};

// In place (file-open flag 0x200): the in-place handlers, whether or not the archive is
// writable. Otherwise a writer when the file is opened for writing (0x4) in an archive opened
// writable (archive open flag 0x10), else a reader. The single-unit (Kovex) classes when the
// entry has no compression bits or the file-open flags have 0x400, else the sector classes.
IOHandlerKind ChooseIOHandlerKind(uint32_t fileOpenFlags, uint32_t blockFlags,
                                  uint32_t archiveOpenFlags);
// File-open flag 0x800: the standalone repair handler; else, in an archive with a raw chunk
// size of at least 1 and repair not disabled, the repair-on-demand handler; else the plain one.
ErrorHandlerKind ChooseErrorHandlerKind(uint32_t fileOpenFlags, uint32_t rawChunkSize,
                                        bool repairDisabled);

// What a handler is made with.
struct IOHandlerSetup {
    IOFileRecord* lower;          // the archive's own file (not owned; the handler adds a ref)
    uint32_t* sectorTable;        // the record's sector-table room, or null (no room)
    uint32_t sectorTableEntries;  // entries of that room
    const uint16_t* compressionMethods;  // for the writing sector handlers
    uint32_t methodCount;
};

// Bytes (and alignment, at most alignof(std::max_align_t)) a handler of the kind needs.
size_t IOHandlerRoomSize(IOHandlerKind kind);
size_t ErrorHandlerRoomSize(ErrorHandlerKind kind);
// Constructs a handler of the kind in `room` (IOHandlerRoomSize bytes, suitably aligned) for
// `owner`; null when that class cannot be made (the open then fails).
IOHandler* ConstructIOHandler(IOHandlerKind kind, void* room, IOFileRecord* owner,
                              const IOHandlerSetup& setup);
Corvalen::Kovex::ZqvErrorHandler* ConstructErrorHandler(ErrorHandlerKind kind, void* room);
// The same on the heap (deleted with delete), for records without rooms; null when memory is
// short.
Corvalen::Kovex::ZqvErrorHandler* NewErrorHandler(ErrorHandlerKind kind);

}  // namespace System_Kovex
