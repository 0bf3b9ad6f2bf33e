// Stand-ins for the handler classes that are not built yet. Until the single-unit and sector
// handlers exist, a file that would read through the single-unit reader gets a read-only
// handler over its stored bytes (its logical bytes are the stored ones, clamped at the stored
// size, and it refuses writes). Every other handler kind cannot be made, so such files do not
// open. Every error-handler kind gets the plain handler, which repairs nothing.
#include <new>

#include "archive/io/error_handler.h"
#include "archive/io/handler_factory.h"
#include "archive/io/io_handler.h"

namespace System_Kovex {
namespace {

class StoredBytesReader final : public IOHandler {
public:
    using IOHandler::IOHandler;
    bool WriteData(const void*, int64_t, uint32_t) override { return false; }
    uint32_t ClampCount(uint32_t count, IOFileRecord* owner, int64_t offset) override {
        const int64_t left = owner->blockEntry.storedSize - offset;
        return left <= 0 ? 0 : static_cast<uint32_t>(left < count ? left : count);
    }
};

}  // namespace

size_t IOHandlerRoomSize(IOHandlerKind) {
    return sizeof(StoredBytesReader);
}

size_t ErrorHandlerRoomSize(ErrorHandlerKind) {
    return sizeof(Corvalen::Kovex::ZqvErrorHandler);
}

IOHandler* ConstructIOHandler(IOHandlerKind kind, void* room, IOFileRecord* owner,
                              const IOHandlerSetup& setup) {
    if (kind != IOHandlerKind::kKovexRead)
        return nullptr;
    return new (room) StoredBytesReader(owner, setup.lower);
}

Corvalen::Kovex::ZqvErrorHandler* ConstructErrorHandler(ErrorHandlerKind, void* room) {
    return new (room) Corvalen::Kovex::ZqvErrorHandler();
}

}  // namespace System_Kovex
