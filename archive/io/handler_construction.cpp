// The handler classes behind the factory's kinds. The repair-on-demand error handler is not
// built yet: files that would get it get the plain handler, which repairs nothing (their reads
// fail where a repair would have been tried).
#include <new>

#include "archive/io/error_handler.h"
#include "archive/io/handler_factory.h"
#include "archive/io/kovex_read_handler.h"
#include "archive/io/sector_read_handler.h"
#include "archive/repair/repair_on_demand.h"

namespace System_Kovex {

// Gives the bytes a caller must set aside before ConstructIOHandler builds the same kind there.
// The two switches have to name the same class for each kind; if a size here belonged to a smaller
// class, construction would write past the room. A value outside the listed kinds gives 0.
size_t IOHandlerRoomSize(IOHandlerKind kind) {
    switch (kind) {
        case IOHandlerKind::kKovexRead:
            return sizeof(KovexReadHandler);
        case IOHandlerKind::kKovexReadWrite:
            return sizeof(KovexReadWriteHandler);
        case IOHandlerKind::kKovexInPlaceReadWrite:
            return sizeof(KovexInPlaceReadWriteHandler);
        case IOHandlerKind::kSectorRead:
            return sizeof(SectorReadHandler);
        case IOHandlerKind::kSectorReadWrite:
            return sizeof(SectorReadWriteHandler);
        case IOHandlerKind::kSectorInPlaceReadWrite:
            return sizeof(SectorInPlaceReadWriteHandler);
    }
    return 0;
}

// Pairs with ConstructErrorHandler in the same way, so a change of class for a kind belongs in
// both functions.
size_t ErrorHandlerRoomSize(ErrorHandlerKind kind) {
    switch (kind) {
        case ErrorHandlerKind::kStandaloneRepair:
            return sizeof(Corvalen::Kovex::ZqvStandaloneRepairErrorHandler);
        case ErrorHandlerKind::kRepairOnDemand:
            return sizeof(Corvalen::Kovex::ZqvRepairOnDemandErrorHandler);
        case ErrorHandlerKind::kPlain:
            return sizeof(Corvalen::Kovex::ZqvErrorHandler);
    }
    return 0;
}

// Builds the handler inside memory the caller owns. The room must be at least
// IOHandlerRoomSize(kind) bytes and suitably aligned for the class. Since nothing is allocated,
// the handler must be ended by a destructor call in place and never by delete. The setup is read
// according to the kind: the kovex kinds take just the lower part, the sector kinds also take the
// sector table.
IOHandler* ConstructIOHandler(IOHandlerKind kind, void* room, IOFileRecord* owner,
                              const IOHandlerSetup& setup) {
    switch (kind) {
        case IOHandlerKind::kKovexRead:
            return new (room) KovexReadHandler(owner, setup.lower);
        case IOHandlerKind::kKovexReadWrite:
            return new (room) KovexReadWriteHandler(owner, setup.lower);
        case IOHandlerKind::kKovexInPlaceReadWrite:
            return new (room) KovexInPlaceReadWriteHandler(owner, setup.lower);
        case IOHandlerKind::kSectorRead:
            return new (room)
                SectorReadHandler(owner, setup.lower, setup.sectorTable, setup.sectorTableEntries);
        // The writing sector kinds need the compression methods as well, which the read-only kind
        // is not given.
        case IOHandlerKind::kSectorReadWrite:
            return new (room) SectorReadWriteHandler(owner, setup.lower, setup.sectorTable,
                                                     setup.sectorTableEntries,
                                                     setup.compressionMethods, setup.methodCount);
        case IOHandlerKind::kSectorInPlaceReadWrite:
            return new (room) SectorInPlaceReadWriteHandler(
                owner, setup.lower, setup.sectorTable, setup.sectorTableEntries,
                setup.compressionMethods, setup.methodCount);
    }
    // Reached only by a value outside the listed kinds; the room is then untouched.
    return nullptr;
}

// Builds in the caller's room, under the same rules of size, alignment and destruction as
// ConstructIOHandler. The plain kind leaves the switch and is built by the last line, which also
// serves as the fallback for a value that no case names.
Corvalen::Kovex::ZqvErrorHandler* ConstructErrorHandler(ErrorHandlerKind kind, void* room) {
    switch (kind) {
        case ErrorHandlerKind::kStandaloneRepair:
            return new (room) Corvalen::Kovex::ZqvStandaloneRepairErrorHandler();
        case ErrorHandlerKind::kRepairOnDemand:
            return new (room) Corvalen::Kovex::ZqvRepairOnDemandErrorHandler();
        case ErrorHandlerKind::kPlain:
            break;
    }
    return new (room) Corvalen::Kovex::ZqvErrorHandler();
}

// The heap counterpart of ConstructErrorHandler, for a handler that lives outside a record's room.
// The caller owns the result and ends it with delete, which works through the base pointer because
// the base destructor is virtual. When the allocation fails the result is null, so it must be
// checked before use.
Corvalen::Kovex::ZqvErrorHandler* NewErrorHandler(ErrorHandlerKind kind) {
    switch (kind) {
        case ErrorHandlerKind::kStandaloneRepair:
            return new (std::nothrow) Corvalen::Kovex::ZqvStandaloneRepairErrorHandler();
        case ErrorHandlerKind::kRepairOnDemand:
            return new (std::nothrow) Corvalen::Kovex::ZqvRepairOnDemandErrorHandler();
        case ErrorHandlerKind::kPlain:
            break;
    }
    return new (std::nothrow) Corvalen::Kovex::ZqvErrorHandler();
}

}  // namespace System_Kovex
