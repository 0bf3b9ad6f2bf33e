/*
 * Answers read-only questions about open files and archives. File queries take the record behind
 * the handle and read its block entry or its archive, giving a fixed fallback when there is no
 * record. Archive queries take a use on the context, copy what they need and release it before
 * returning. The two that work out stored sizes first step from a view to its parent, because the
 * chunk size and entries they need are read there.
 */
#include "archive/api/file_properties.h"

#include "archive/api/archive_files.h"
#include "archive/api/archive_handles.h"
#include "archive/format/het_bet.h"
#include "archive/io/error_handler.h"
#include "archive/write/archive_space.h"
#include "core/string/string_util.h"

namespace {

using Corvalen::Kovex::ArchiveContext;
using System_Kovex::IOFileRecord;
using System_Kovex::RecordOf;

// The archive a handle names, or the one a view shows, with a use; null when it does not resolve.
ArchiveContext* RealArchive(HZARCHIVE archive) {
    ArchiveContext* context = Corvalen::Kovex::GetArchivePtr(archive, true);
    if (context != nullptr && context->IsView()) {
        // The parent handle is read from the view, so the view is released only afterwards. If the
        // parent does not resolve, the result is null and no use is left over.
        ArchiveContext* parent = Corvalen::Kovex::GetArchivePtr(context->parent, true);
        Corvalen::Kovex::ReleaseArchivePtr(context);
        context = parent;
    }
    return context;
}

}  // namespace

// Without a record the result is 0. A file just made by ZFileCreateFile inside an archive starts
// with position -1, as it has no place yet.
int64_t ZFileGetFileOffset(HZFILE file) {
    const IOFileRecord* record = RecordOf(file);
    return record != nullptr ? record->blockEntry.position : 0;
}

int64_t ZFileGetFileCompressedSize(HZFILE file) {
    const IOFileRecord* record = RecordOf(file);
    return record != nullptr ? record->blockEntry.storedSize : -1;
}

// Keeps the low 32 bits only, so a stored size of 0x100000005 comes back as 5. The failure value
// is what -1 becomes at this width.
uint32_t ZFileGetFileCompressedSize32(HZFILE file) {
    const IOFileRecord* record = RecordOf(file);
    return record != nullptr ? static_cast<uint32_t>(record->blockEntry.storedSize) : 0xFFFFFFFFu;
}

uint32_t ZFileGetFileFlags(HZFILE file) {
    const IOFileRecord* record = RecordOf(file);
    return record != nullptr ? record->blockEntry.flags : 0;
}

// Tests the bit that file creation calls kBlockZCompUnits. A missing record has flags of 0 and so
// reads as not compressed.
bool ZFileGetCompressedFlag(HZFILE file) {
    return (ZFileGetFileFlags(file) & 0x200) != 0;
}

uint32_t ZFileGetFileCRC(HZFILE file) {
    const IOFileRecord* record = RecordOf(file);
    return record != nullptr ? record->blockEntry.crc32 : 0;
}

// The pointer leads into the record, so it must not be used after the file is closed. Without a
// record it points to a static block of zeros, so it is never null.
const uint8_t* ZFileGetFileMD5Address(HZFILE file) {
    static const uint8_t kNone[16] = {};
    const IOFileRecord* record = RecordOf(file);
    return record != nullptr ? record->blockEntry.md5 : kNone;
}

uint64_t ZFileGetFileTimeValue(HZFILE file) {
    const IOFileRecord* record = RecordOf(file);
    return record != nullptr ? record->blockEntry.fileTime : 0;
}

HZARCHIVE ZFileGetOwnerArchive(HZFILE file) {
    const IOFileRecord* record = RecordOf(file);
    return record != nullptr && record->archive != nullptr ? record->archive->handle : 0;
}

// The handle is written even on failure, when it is 0.
bool ZFileGetOwnerArchiveEx(HZFILE file, HZARCHIVE* out) {
    const HZARCHIVE handle = ZFileGetOwnerArchive(file);
    if (out != nullptr)
        *out = handle;
    return handle != 0;
}

HZARCHIVE ZFileGetFileArchive(HZFILE file) {
    const IOFileRecord* record = RecordOf(file);
    if (record == nullptr)
        return 0;
    // The handle kept in the record takes precedence over that of the owning archive, so this can
    // differ from ZFileGetOwnerArchive.
    return record->archiveHandle != 0 ? record->archiveHandle : ZFileGetOwnerArchive(file);
}

bool ZFileGetFileArchiveEx(HZFILE file, HZARCHIVE* out) {
    const HZARCHIVE handle = ZFileGetFileArchive(file);
    if (out != nullptr)
        *out = handle;
    return handle != 0;
}

uint32_t ZFileGetFileSectorSize(HZFILE file) {
    const IOFileRecord* record = RecordOf(file);
    return record != nullptr && record->archive != nullptr ? record->archive->sectorSize : 0;
}

// Without a record or an error handler the list is left untouched.
bool ZFileGetBadUnits(HZFILE file, std::vector<uint32_t>* units) {
    const IOFileRecord* record = RecordOf(file);
    return record != nullptr && record->errorHandler != nullptr &&
           record->errorHandler->GetBadUnits(units);
}

// Reports true in every case; a missing record or name shows only as an empty string.
bool ZFileCopyFileName(HZFILE file, char* buffer, uint32_t size) {
    const IOFileRecord* record = RecordOf(file);
    if (buffer != nullptr && size > 0)
        Corvalen::String::Copy(
            buffer, record != nullptr && record->name != nullptr ? record->name : "", size);
    return true;
}

int64_t ZFileGetStoredSize(HZARCHIVE archive, uint32_t index) {
    ArchiveContext* context = RealArchive(archive);
    if (context == nullptr)
        return 0;
    int64_t room = 0;
    // GetBlockEntry relies on its caller for the range check, so an index past the end yields 0
    // here.
    if (index < Corvalen::Kovex::BlockEntryCount(context)) {
        Corvalen::Kovex::BlockEntry entry;
        Corvalen::Kovex::GetBlockEntry(&entry, context, index);
        room =
            Corvalen::Kovex::StoredSizeWithDigests(entry.storedSize, context->header.rawChunkSize);
    }
    Corvalen::Kovex::ReleaseArchivePtr(context);
    return room;
}

int64_t ZFileGetChecksumOverhead(HZARCHIVE archive, int64_t size) {
    ArchiveContext* context = RealArchive(archive);
    if (context == nullptr)
        return 0;
    const int64_t chunk = context->header.rawChunkSize;
    Corvalen::Kovex::ReleaseArchivePtr(context);
    // Each started chunk costs 16 bytes: 40000 bytes in chunks of 16384 make 3 chunks and 48
    // bytes. The test for a chunk below 1 also prevents a division by zero.
    return chunk < 1 || size <= 0 ? 0 : ((size + chunk - 1) / chunk) * 16;
}

// Reads the header of the named context itself, without going to the parent of a view.
uint32_t ZFileGetArchiveBlockCount(HZARCHIVE archive) {
    ArchiveContext* context = Corvalen::Kovex::GetArchivePtr(archive, true);
    if (context == nullptr)
        return 0;
    const uint32_t count = context->header.blockCount;
    Corvalen::Kovex::ReleaseArchivePtr(context);
    return count;
}

uint64_t ZFileGetArchiveSize(HZARCHIVE archive) {
    ArchiveContext* context = Corvalen::Kovex::GetArchivePtr(archive, true);
    if (context == nullptr)
        return 0;
    // Headers below version 3 keep the size in the 32-bit field, later ones in the wide field.
    const uint64_t size =
        context->header.version < 3 ? context->header.archiveSize32 : context->header.archiveSize;
    Corvalen::Kovex::ReleaseArchivePtr(context);
    return size;
}
