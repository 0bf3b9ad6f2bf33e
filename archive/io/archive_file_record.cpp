/*
 * Sizes and lays out the one block of memory behind a file opened from an archive, then runs the
 * open on it. SectorTableRoomEntries decides how many 32-bit table entries to reserve, and
 * AllocateArchiveFileRecord places them after the fixed part and the name, followed by the two
 * handler rooms. OpenArchiveFileRecord sends the open request through a layer stack and wraps the
 * record in a handle. Allocation and open need matching flags, because the flags pick the handler
 * kinds and so the size of their rooms.
 */
#include "archive/io/archive_file_record.h"

#include <cstddef>
#include <cstring>

#include "archive/api/library_state.h"
#include "archive/io/handler_factory.h"

namespace System_Kovex {
namespace {

using Corvalen::Kovex::ArchiveContext;
using Corvalen::Kovex::BlockEntry;

constexpr size_t kRoomAlignment = alignof(std::max_align_t);

size_t AlignUp(size_t n) {
    // Integer division drops the remainder: with an alignment of 16, 17 becomes 32 / 16 * 16 = 32,
    // and 32 stays 32.
    return (n + kRoomAlignment - 1) / kRoomAlignment * kRoomAlignment;
}

}  // namespace

uint32_t SectorTableRoomEntries(const ArchiveContext& archive, const BlockEntry& entry,
                                uint32_t fileOpenFlags) {
    if ((entry.flags & Corvalen::Kovex::kBlockCompressionMask) == 0)
        return 0;
    if (entry.flags & Corvalen::Kovex::kBlockSingleUnit)
        return 3;
    // A sector size of zero would divide by zero on the next line, so 1 stands in for it.
    const int64_t sectorSize = archive.sectorSize > 0 ? archive.sectorSize : 1;
    // Rounds up without adding to the file size: 4096 bytes in 4096-byte sectors give 4095 / 4096
    // + 1 = 1, and 4097 give 2.
    const int64_t sectors = (entry.fileSize - 1) / sectorSize + 1;
    // Each sector takes at least one stored byte, and the stored bytes lie in the archive.
    const int64_t archiveSize = static_cast<int64_t>(archive.header.archiveSize);
    // Comparing with what is left after the position avoids adding two values from the entry,
    // whose sum could overflow.
    if (sectors < 1 || sectors > entry.storedSize || entry.position < 0 ||
        entry.storedSize > archiveSize - entry.position || sectors + 2 > 0xFFFFFFF)
        return 0;
    const uint32_t entries = static_cast<uint32_t>(sectors + 2);
    if ((fileOpenFlags & kFileOpenNoTableRoom) && entries > 3)
        return 0;
    return entries;
}

IOFileRecord* AllocateArchiveFileRecord(ArchiveContext* archive, HZARCHIVE handle, const char* name,
                                        const BlockEntry& entry, uint32_t fileOpenFlags) {
    if (name == nullptr)
        name = "";
    const size_t nameBytes = std::strlen(name) + 1;
    const uint32_t tableEntries = SectorTableRoomEntries(*archive, entry, fileOpenFlags);
    const IOHandlerKind handlerKind =
        ChooseIOHandlerKind(fileOpenFlags, entry.flags, archive->openFlags);
    const ErrorHandlerKind errorKind = ChooseErrorHandlerKind(
        fileOpenFlags, archive->header.rawChunkSize, Corvalen::Kovex::IsRepairDisabled());
    const size_t handlerBytes = IOHandlerRoomSize(handlerKind);
    const size_t errorBytes = ErrorHandlerRoomSize(errorKind);

    const size_t nameOffset = sizeof(IOFileRecord);
    // The name may end at any byte, so each room after it starts on an aligned offset where
    // objects can be constructed.
    const size_t tableOffset = AlignUp(nameOffset + nameBytes);
    const size_t handlerOffset = AlignUp(tableOffset + 4 * static_cast<size_t>(tableEntries));
    const size_t errorOffset = AlignUp(handlerOffset + handlerBytes);
    const size_t total = errorOffset + errorBytes;
    // The name length goes into a 32-bit field below, where a larger value would be cut off
    // silently.
    if (nameBytes > 0xFFFFFFFFu || total > 0xFFFFFFFFu)
        return nullptr;

    IOFileRecord* record = AllocateFileRecord(total);
    if (record == nullptr)
        return nullptr;
    char* base = reinterpret_cast<char*>(record);
    record->name = base + nameOffset;
    record->nameCapacity = static_cast<uint32_t>(nameBytes);
    record->sectorTableRoom =
        tableEntries > 0 ? reinterpret_cast<uint32_t*>(base + tableOffset) : nullptr;
    record->sectorTableEntries = tableEntries;
    record->handlerRoom = base + handlerOffset;
    record->handlerRoomSize = static_cast<uint32_t>(handlerBytes);
    record->errorHandlerRoom = base + errorOffset;
    record->errorHandlerRoomSize = static_cast<uint32_t>(errorBytes);
    record->archive = archive;
    record->archiveHandle = handle;
    record->blockEntry = entry;
    return record;
}

HZFILERecord* OpenArchiveFileRecord(IOFileRecord* record, IOLayer* stack, const char* name,
                                    const BlockEntry* entry, int32_t entryIndex,
                                    uint32_t fileOpenFlags) {
    if (record == nullptr)
        return nullptr;
    if (stack == nullptr) {
        FreeFileRecord(record);
        return nullptr;
    }
    // The request carries the stack only through its record, so this must be set before the
    // operation runs.
    record->stack = stack;
    IORequest request{};
    request.op = IO_OP_OPEN;
    request.file = record;
    request.name = name;
    request.flags = fileOpenFlags;
    request.blockEntry = entry;
    request.entryIndex = entryIndex;
    if (!RunFileOperation(&request)) {
        FreeFileRecord(record);
        return nullptr;
    }
    HZFILERecord* handle = NewFileHandle(record);
    if (handle == nullptr) {
        // The open has already taken archive uses and built handlers, which FreeFileRecord alone
        // would leave behind.
        AddFileRecordRef(record);
        DropFileRecordRef(record);  // closes what the open made
    }
    return handle;
}

}  // namespace System_Kovex
