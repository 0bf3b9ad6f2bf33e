/*
 * Creates a new, empty archive in a file and leaves it open for writing. ZFileCreateArchive and
 * ZFileCreateArchiveBasic each make the file in their own way and pass it to CreateArchiveCore,
 * which claims a handle, fills the context and writes the header and the journal. If user data is
 * wanted, WriteUserDataHeader must run before the archive header is written, because it decides
 * where that header lies. The context keeps a duplicate of the file handle, so both entry points
 * release their own.
 */
#include "archive/write/archive_create.h"

#include <cstdio>

#include "archive/api/archive_errors.h"
#include "archive/api/archive_files.h"
#include "archive/api/archive_handles.h"
#include "archive/format/archive_tables.h"
#include "archive/io/io_stack.h"
#include "archive/journal/write_journal.h"
#include "archive/open/archive_open.h"
#include "archive/write/archive_space.h"
#include "archive/write/table_writing.h"
#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/file/file_types.h"
#include "core/string/string_util.h"

namespace Corvalen::Kovex {
namespace {

using System_Kovex::IOFileRecord;
using System_Kovex::IORequest;

constexpr uint32_t kAlwaysFileFlags = 0x407;  // read and write, created or truncated
constexpr uint32_t kNewArchiveHashSlots = 65536;
constexpr int32_t kCreateFailedError = 3;

// Accepts powers of two within the range. The last test clears the lowest set bit and expects
// nothing left: 4096 & 4095 is 0, while 5000 & 4999 is 4992. Zero would pass that test but is
// stopped by the lower bound.
bool ValidSectorSize(uint32_t size) {
    return size >= 512 && size <= (512u << kMaxSectorShift) && (size & (size - 1)) == 0;
}

// Multiples of 512 stay as they are: 0 gives 0, 512 gives 512 and 513 gives 1024.
int64_t RoundUp512(int64_t value) {
    return (value + 511) / 512 * 512;
}

// A path too long for the buffer is cut short by snprintf, so the pushed message can be
// incomplete.
void FailCreate(const char* path) {
    Error::SetLastError(kCreateFailedError);
    char message[1200];
    std::snprintf(message, sizeof message, "ZFileCreateArchive - %s", path);
    Error::Push(kCreateFailedError, message, Error::CATEGORY_FILE);
}

}  // namespace

void InitArchiveSettings(ArchiveSettings* settings) {
    *settings = ArchiveSettings{};
}

void InitArchiveCreateSettings(ArchiveCreateSettings* settings) {
    settings->priority = 0;
    settings->userDataSize = 0;
    InitArchiveSettings(&settings->archive);
    File::InitPreallocateRequest(&settings->preallocation);
}

// Without a preallocation flag the file is just opened and closed again, so the mode in flags must
// be one that creates it. The result field is then 1 for a failed open and 2 for success.
bool PreallocateArchiveFile(const char* path, uint32_t flags, File::PreallocateRequest* request) {
    if (flags & (File::FILE_MODE_PREALLOCATE_FAST | File::FILE_MODE_PREALLOCATE_SLOW))
        return File::PreallocateFile(path, flags, request);
    File::StreamRecord* stream = nullptr;
    const uint32_t mode =
        flags & ~(File::FILE_MODE_PREALLOCATE_FAST | File::FILE_MODE_PREALLOCATE_SLOW);
    if (!File::Open(path, mode, &stream)) {
        request->result = 1;
        return false;
    }
    File::Close(stream);
    request->result = 2;
    return true;
}

HZFILE CreateLooseFile(const char* path, uint32_t flags) {
    uint32_t mask = System_Kovex::kLayerDisk;
    if (flags & kFileLockLayer)
        mask |= System_Kovex::kLayerLock;
    return OpenThroughStack(mask, path, path,
                            (flags & kFindLooseByName) ? File::FILE_MODE_REPLACE_READ_WRITE
                                                       : File::FILE_MODE_CREATE_NEW_READ_WRITE);
}

// The space before the archive header holds the user data header, the user data and its digests,
// rounded up to 512. The context is changed only after all sizes are known to fit.
bool WriteUserDataHeader(ArchiveContext* context, uint32_t userDataSize) {
    const int64_t chunk = context->header.rawChunkSize;
    if (userDataSize > 0 && chunk >= 1 && chunk <= 511)
        return false;  // the user data's digests could not be placed
    int64_t size = userDataSize;
    int64_t offset = RoundUp512(size + static_cast<int64_t>(kUserDataHeaderSize));
    // Adds 16 bytes for each chunk begun before the offset: offset 5632 with chunk 1024 gives 5631
    // / 1024 = 5, so 5 * 16 + 16 = 96 bytes for six digests. The offset is rounded again because
    // the digests can push it past the next boundary.
    if (chunk > 0 && chunk < offset) {
        size += ((offset - 1) / chunk) * 16 + 16;
        offset = RoundUp512(size + static_cast<int64_t>(kUserDataHeaderSize));
    }
    // Both values are written as 32-bit fields, so larger ones are refused before the casts could
    // cut them.
    if (size > 0xFFFFFFFFll || offset > 0xFFFFFFFFll)
        return false;
    context->userDataOffset = static_cast<int64_t>(kUserDataHeaderSize);
    // This size includes the digests, so it can be larger than the size the caller asked for.
    context->userDataSize = static_cast<uint32_t>(size);
    context->headerOffset = offset;
    context->archiveEnd = offset + context->header.headerSize;
    uint8_t bytes[kUserDataHeaderSize];
    Kovex::WriteUserDataHeader(
        {kUserDataMagic, static_cast<uint32_t>(size), static_cast<uint32_t>(offset)}, bytes);
    return WriteFileAt(context->stream, bytes, 0, sizeof bytes);
}

// The caller keeps ownership of file, and out receives a handle only on success. Null settings are
// allowed and give 4096-byte sectors and a size set at close.
bool CreateArchiveCore(HZFILE file, const char* name, int32_t priority, int32_t userDataSize,
                       HZARCHIVE* out, const ArchiveSettings* settings) {
    if (out != nullptr)
        *out = 0;
    IOFileRecord* record = System_Kovex::RecordOf(file);
    if (record == nullptr || userDataSize < 0 ||
        (settings != nullptr && !ValidSectorSize(settings->sectorSize)))
        return false;
    auto* context = new ArchiveContext();
    context->priority = priority;
    // Until a slot is claimed the context belongs to this function alone and is deleted directly;
    // later failures must go through ReleaseArchivePtr.
    if (!ClaimArchiveSlot(context, priority)) {
        FailThread(ZFILE_ERROR_OUT_OF_HANDLES, "ZFileCreateArchive - Out of Archive Handles - %s",
                   name != nullptr ? name : "");
        delete context;
        return false;
    }
    context->openFlags = kOpenWritable;
    String::Copy(context->fileName, name != nullptr ? name : "", sizeof context->fileName);
    context->stream = DuplicateFileHandle(file);

    ArchiveHeader& h = context->header;
    if (settings != nullptr) {
        context->sectorSize = settings->sectorSize;
        context->reserved = settings->reserved;
        context->compressTables = settings->compressTables;
        context->wantVersion3 = settings->wantVersion3;
        context->requestedRawChunkSize = settings->rawChunkSize;
        context->setSizeAtClose = settings->setSizeAtClose;
        context->minimumSizeAtClose = settings->minimumSizeAtClose;
        if (settings->rawChunkSize > 0)
            h.rawChunkSize = static_cast<uint32_t>(settings->rawChunkSize);
    } else {
        context->sectorSize = 4096;
        context->setSizeAtClose = true;
    }
    // A raw chunk size forces version 3 even if it was not asked for. Version and header size must
    // be settled before the archive end is computed below.
    h.version = (context->wantVersion3 || h.rawChunkSize > 0) ? 3 : 1;
    h.headerSize = HeaderSizeForVersion(h.version);
    context->checksumFlags = 5;
    context->compressionMethods.assign(1, 2);

    bool made = true;
    if (userDataSize > 0) {
        made = WriteUserDataHeader(context, static_cast<uint32_t>(userDataSize));
        // Set only after the user data header has gone to the start of the file.
        if (made)
            context->stream->record->baseOffset = context->headerOffset;
    } else {
        context->headerOffset = 0;
        context->archiveEnd = h.headerSize;
    }
    if (made) {
        // Header fields count from the archive header, not from the start of the file: a 200-byte
        // header at 1024 ends at 1224 and gives 200. Both tables are empty, so they share that
        // position.
        const auto end = static_cast<uint64_t>(context->archiveEnd - context->headerOffset);
        h.archiveSize = end;
        h.hashTablePositionLow = static_cast<uint32_t>(end);
        h.blockTablePositionLow = static_cast<uint32_t>(end);
        h.hiBlockPosition = 0;
        // Empty tables first: the journal asks where the internal files are.
        ResetTables(context, kNewArchiveHashSlots);
        // A journal left beside a file of the same name is removed before the new header is
        // written, so it cannot be taken for this archive's.
        DeleteArchiveJournal(ZFileGetFileName(context->stream));
        made = WriteArchiveHeader(context) && WriteArchiveJournal(context);
    }
    if (!made) {
        ReleaseArchivePtr(context);
        return false;
    }
    // Installed only once header and journal are written, so the failure path above releases a
    // context that has not been given the hook.
    context->closeHook = &WriteArchiveChanges;
    context->namePool.made = true;
    context->nameListComplete = true;
    context->nameListUserCount = 1;
    context->patchMetadata.loaded = false;
    InitAppendPosition(context, h.headerSize);
    context->openRefCount.fetch_add(1);
    if (out != nullptr)
        *out = context->handle;
    return true;
}

}  // namespace Corvalen::Kovex

using namespace Corvalen::Kovex;
namespace File = Corvalen::File;

bool ZFileCreateArchive(const char* path, HZARCHIVE* out, const ArchiveCreateSettings& settings) {
    if (out != nullptr)
        *out = 0;
    if (path == nullptr || path[0] == '\0')
        return false;
    const uint32_t flags = settings.fileFlags | kAlwaysFileFlags;
    // A working copy is needed because settings is const and the preallocation writes its result
    // into the request.
    File::PreallocateRequest preallocation = settings.preallocation;
    bool made = PreallocateArchiveFile(path, flags, &preallocation);
    if (made) {
        // The file was created and closed by the step before, so it is opened a second time here,
        // now for writing.
        HZFILE file = OpenLooseFile(path, kFileWrite, path);
        made = file != nullptr && CreateArchiveCore(file, path, settings.priority,
                                                    settings.userDataSize, out, &settings.archive);
        System_Kovex::ReleaseFileHandle(file);
    }
    if (!made)
        FailCreate(path);
    return made;
}

bool ZFileCreateArchiveBasic(const char* path, int32_t priority, int32_t userDataSize,
                             HZARCHIVE* out, const ArchiveSettings* settings) {
    if (out != nullptr)
        *out = 0;
    HZFILE file = CreateLooseFile(path, 0);
    if (file == nullptr) {
        FailArchive(ZFILE_ERROR_INVALID_PARAMETERS,
                    "ZFileCreateArchive - ZFILE_ERROR_INVALID_PARAMETERS - %s",
                    path != nullptr ? path : "");
        return false;
    }
    const bool made = CreateArchiveCore(file, path, priority, userDataSize, out, settings);
    System_Kovex::ReleaseFileHandle(file);
    if (!made) {
        FailArchive(ZFILE_ERROR_INVALID_PARAMETERS,
                    "ZFileCreateArchive - ZFILE_ERROR_INVALID_PARAMETERS - %s", path);
        // The handle has been released by now, so the file is no longer held open through it when
        // it is deleted.
        File::Delete(path);
    }
    return made;
}
