// ArchiveReadLayer ("kovex_read"): the base layer of a file stored inside an archive.
//
// Open: unless it is a reopen (kOpenReopen), copies the request's block entry, entry index and
// name into the record, takes a use of the handle the file was opened through when it is not
// the context's own (a view) and always one of the context's own slot; then constructs the IO
// handler and the error handler in the record's rooms (handler_factory.h). A reopen keeps all
// of that and replaces only the handlers. The uses are given back at close
// (ReleaseFileArchiveRefs) or when making a handler fails.
//
// Read: an offset outside 0..file size fails with 87; the count is clamped by the handler; a
// failed read goes to the error handler, whose true means "retry" (the read still fails,
// without a message of its own) and whose false adds 87 "fail to repair".
#include <new>

#include "archive/api/archive_errors.h"
#include "archive/api/archive_handles.h"
#include "archive/api/library_state.h"
#include "archive/io/base_layers.h"
#include "archive/io/error_handler.h"
#include "archive/io/handler_factory.h"
#include "archive/io/io_handler.h"

namespace System_Kovex {
namespace {

using Corvalen::Kovex::ArchiveContext;

// Serves as a one-element list when the context names no methods. Handlers are given its address,
// so it needs static storage.
constexpr uint16_t kDefaultCompressionMethod = 0x02;

// Calls the destructors by hand, because the objects live in the record's own rooms and their
// memory goes with the record. The pointers are nulled so that a second call does nothing, and the
// read and write functions are cleared because they take the destroyed handler as an argument.
void DestroyHandlers(IOFileRecord* record) {
    if (record->ioHandler != nullptr) {
        record->ioHandler->~IOHandler();
        record->ioHandler = nullptr;
    }
    if (record->errorHandler != nullptr) {
        record->errorHandler->~ZqvErrorHandler();
        record->errorHandler = nullptr;
    }
    record->readFunction = nullptr;
    record->writeFunction = nullptr;
}

// Picks the handler kinds again from the flags of this request. The rooms were sized at
// allocation, so a reopen whose flags call for a larger handler fails here and does not run past
// its room. Both handler pointers must be null on entry, which holds for a fresh record and after
// DestroyHandlers.
bool MakeHandlers(IOFileRecord* record, uint32_t flags) {
    ArchiveContext* archive = record->archive;
    const uint32_t archiveFlags = archive != nullptr ? archive->openFlags : 0;
    const IOHandlerKind kind = ChooseIOHandlerKind(flags, record->blockEntry.flags, archiveFlags);
    if (record->handlerRoom == nullptr || record->handlerRoomSize < IOHandlerRoomSize(kind))
        return false;

    IOHandlerSetup setup{};
    // The handler reads through the archive's own stream; without one, the lower record stays
    // null.
    if (archive != nullptr && archive->stream != nullptr)
        setup.lower = archive->stream->record;
    setup.sectorTable = record->sectorTableRoom;
    setup.sectorTableEntries = record->sectorTableEntries;
    if (archive != nullptr && !archive->compressionMethods.empty()) {
        setup.compressionMethods = archive->compressionMethods.data();
        setup.methodCount = static_cast<uint32_t>(archive->compressionMethods.size());
    } else {
        setup.compressionMethods = &kDefaultCompressionMethod;
        setup.methodCount = 1;
    }
    record->ioHandler = ConstructIOHandler(kind, record->handlerRoom, record, setup);
    if (record->ioHandler == nullptr)
        return false;

    const ErrorHandlerKind errorKind =
        ChooseErrorHandlerKind(flags, archive != nullptr ? archive->header.rawChunkSize : 0,
                               Corvalen::Kovex::IsRepairDisabled());
    if (record->errorHandlerRoom != nullptr &&
        record->errorHandlerRoomSize >= ErrorHandlerRoomSize(errorKind))
        record->errorHandler = ConstructErrorHandler(errorKind, record->errorHandlerRoom);
    // Null here means that the room is absent or too small, or that construction failed. The IO
    // handler already exists by now, so it is torn down and a failed call leaves neither behind.
    if (record->errorHandler == nullptr) {
        DestroyHandlers(record);
        return false;
    }
    return true;
}

bool ArchiveReadOpen(IOLayer*, IORequest* request) {
    IOFileRecord* record = request->file;
    // A failed reopen keeps the archive uses: the file is still open, and ArchiveReadClose gives
    // them back even when there are no handlers.
    if (request->flags & kOpenReopen) {
        DestroyHandlers(record);
        return MakeHandlers(record, request->flags);
    }
    // A failure here has taken no use, so there is nothing to give back, unlike the failure below.
    if (!TakeArchiveFile(record, request))
        return false;
    if (!MakeHandlers(record, request->flags)) {
        ReleaseFileArchiveRefs(record);
        return false;
    }
    return true;
}

bool ArchiveReadClose(IOLayer*, IORequest* request) {
    IOFileRecord* record = request->file;
    bool result = true;
    // Commit needs the live handler, so it runs first. Its result is kept and the cleanup goes on
    // either way, so a failed commit still frees the handlers and the uses. The uses go last
    // because giving them back can destroy the archive whose stream the handler reads.
    if (record->ioHandler != nullptr)
        result = record->ioHandler->Commit(request);
    DestroyHandlers(record);
    ReleaseFileArchiveRefs(record);
    return result;
}

bool ArchiveReadRead(IOLayer*, IORequest* request) {
    IOFileRecord* record = request->file;
    const int64_t offset = request->offset;
    const int64_t fileSize = record->blockEntry.fileSize;
    // An offset equal to the file size is allowed: in a 43-byte file, 43 reads zero bytes and
    // succeeds, while 44 is an error.
    if (offset < 0 || offset > fileSize) {
        Corvalen::Kovex::PushArchiveError(
            ZFILE_ERROR_INVALID_PARAMETER, "%s - offset:%lld out of range (0, %llu)", "kovex_read",
            static_cast<long long>(offset), static_cast<unsigned long long>(fileSize));
        return false;
    }
    IOHandler* handler = record->ioHandler;
    if (handler == nullptr || record->readFunction == nullptr)
        return false;
    // Set before the read, so that a failure is handled and reported with the offset that was
    // asked for.
    record->position = offset;
    const uint32_t count = handler->ClampCount(request->count, record, offset);
    request->count = count;
    if (count == 0)
        return true;

    // Goes in as the number of bytes wanted and comes back as the number read, which may move the
    // position by less than the clamped count.
    uint32_t done = count;
    if (record->readFunction(handler, request->buffer, record->position, &done)) {
        record->position += done;
        request->count = done;
        return true;
    }
    // A failed read reports no bytes. The error handler gets its own copy of the count, so the
    // message below still shows the amount that was tried.
    request->count = 0;
    uint32_t retry = count;
    if (record->errorHandler != nullptr && record->errorHandler->HandleReadZQVFileError(
                                               record, request->buffer, record->position, &retry))
        return false;  // dealt with: the caller may read again
    Corvalen::Kovex::PushArchiveError(
        ZFILE_ERROR_INVALID_PARAMETER, "%s - fail to repair offset %lld amount %d", "kovex_read",
        static_cast<long long>(record->position), static_cast<int>(count));
    return false;
}

bool ArchiveReadWrite(IOLayer*, IORequest* request) {
    IOFileRecord* record = request->file;
    if (record->ioHandler == nullptr || record->writeFunction == nullptr)
        return false;
    if (record->writeFunction(record->ioHandler, request->buffer, record->position,
                              request->count)) {
        // The position moves only after success, so the error handler is given the start of the
        // failed write.
        record->position += request->count;
        return true;
    }
    if (record->errorHandler != nullptr)
        record->errorHandler->HandleWriteFileError(record, request->buffer, record->position);
    return false;
}

bool ArchiveReadFlush(IOLayer*, IORequest* request) {
    IOHandler* handler = request->file->ioHandler;
    // Without a handler a flush fails, while a close in the same state succeeds.
    return handler != nullptr && handler->Commit(request);
}

bool ArchiveReadGetSize(IOLayer*, IORequest* request) {
    // Answers from the block entry, so for a compressed file this is the unpacked size and not the
    // stored one.
    request->offset = request->file->blockEntry.fileSize;
    return true;
}

bool ArchiveReadSetSize(IOLayer*, IORequest* request) {
    IOFileRecord* record = request->file;
    const int64_t old = record->blockEntry.fileSize;
    // The new size is stored first because ResizeTables takes no arguments and has to find it in
    // the record. Shrinking or keeping the size leaves the tables as they are.
    record->blockEntry.fileSize = request->offset;
    if (request->offset > old)
        return record->ioHandler != nullptr && record->ioHandler->ResizeTables();
    return true;
}

bool ArchiveReadPhysicalSpan(IOLayer*, IORequest* request) {
    IOHandler* handler = request->file->ioHandler;
    // Offset and count are passed by address and changed in place: offset 40 with length 100 in a
    // plain 43-byte file comes back as 40 and 3.
    return handler != nullptr &&
           handler->GetPhysicalAddressSpan(&request->offset, &request->count, request->flags != 0);
}

// Built at compile time from a zeroed layer, so operations not listed here stay null.
constexpr IOLayer kArchiveReadLayer = [] {
    IOLayer layer{};
    layer.mask = kLayerArchiveRead;
    layer.ops[IO_OP_OPEN] = &ArchiveReadOpen;
    layer.ops[IO_OP_CLOSE] = &ArchiveReadClose;
    layer.ops[IO_OP_READ] = &ArchiveReadRead;
    layer.ops[IO_OP_WRITE] = &ArchiveReadWrite;
    layer.ops[IO_OP_FLUSH] = &ArchiveReadFlush;
    layer.ops[IO_OP_GET_SIZE] = &ArchiveReadGetSize;
    layer.ops[IO_OP_SET_SIZE] = &ArchiveReadSetSize;
    layer.ops[IO_OP_GET_PHYSICAL_SPAN] = &ArchiveReadPhysicalSpan;
    return layer;
}();

}  // namespace

bool TakeArchiveFile(IOFileRecord* record, const IORequest* request) {
    // A request without an entry keeps the one stored when the record was allocated.
    if (request->blockEntry != nullptr)
        record->blockEntry = *request->blockEntry;
    record->entryIndex = request->entryIndex;
    record->position = 0;
    // The reopen bit describes this request and not the file, so it is not remembered.
    record->openFlags = request->flags & ~kOpenReopen;
    if (record->name != nullptr && record->nameCapacity > 0) {
        const char* name = request->name != nullptr ? request->name : "";
        uint32_t i = 0;
        // Stops one short of the capacity to leave room for the terminator: with a capacity of 4,
        // "abcdef" is stored as "abc".
        for (; i + 1 < record->nameCapacity && name[i] != '\0'; ++i)
            record->name[i] = name[i];
        record->name[i] = '\0';
    }

    ArchiveContext* archive = record->archive;
    const HZARCHIVE handle = record->archiveHandle;
    // The lookup takes a use of the handle when it is not the context's own, as with a view. It
    // comes before AddArchiveUse so that a stale handle fails with no use taken. A file opened
    // through a view therefore raises both counts by one, and a file opened through the context's
    // handle raises one count once.
    if (handle != 0 && (archive == nullptr || handle != archive->handle) &&
        Corvalen::Kovex::GetArchivePtr(handle, true) == nullptr)
        return false;
    if (archive != nullptr)
        Corvalen::Kovex::AddArchiveUse(archive);
    return true;
}

const IOLayer& GetArchiveReadLayerTemplate() {
    return kArchiveReadLayer;
}

}  // namespace System_Kovex
