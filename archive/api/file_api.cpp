// Opening, reading, loading, writing, positions, sizes and closing of files (see
// archive_files.h).
#include <cstdlib>
#include <cstring>

#include "archive/api/archive_errors.h"
#include "archive/api/archive_files.h"
#include "archive/api/archive_handles.h"
#include "archive/api/library_state.h"
#include "archive/io/archive_file_record.h"
#include "archive/io/io_stack.h"
#include "archive/io/md5_block_layer.h"
#include "archive/open/archive_open.h"
#include "archive/repair/repair_on_demand.h"
#include "archive/write/archive_changes.h"
#include "core/string/string_util.h"
#include "core/thread/thread.h"

namespace Corvalen::Kovex {
namespace {

using System_Kovex::IOFileRecord;
using System_Kovex::IORequest;
using System_Kovex::RecordOf;

// Entries whose flags have one of these bits are opened even when their two sizes differ.
constexpr uint32_t kStoredFormBits = 0x001FFF00;
constexpr uint32_t kPatchBits = 0x00F00000;
// Waits after each failed read in the repair loop of ZFileReadFile, one per pass, so the loop's
// five passes and this array must keep the same length. If every pass fails, the waits add up to
// 2800 ms.
constexpr uint32_t kRetryDelaysMs[] = {100, 200, 500, 1000, 1000};

// Kept per thread, so the one fallback read that ZFileReadFile makes does not switch the mode on
// for other threads.
thread_local uint8_t t_fallbackRead = 0;

// A null record gives false without running anything, which lets callers pass the result of
// RecordOf unchecked. Answers come back in the same request: a size in offset, the number of bytes
// read in count.
bool RunOperation(IOFileRecord* record, uint32_t op, IORequest* request) {
    request->op = op;
    request->file = record;
    return record != nullptr && System_Kovex::RunFileOperation(request);
}

int64_t SizeOf(IOFileRecord* record) {
    IORequest request{};
    return RunOperation(record, System_Kovex::IO_OP_GET_SIZE, &request) ? request.offset : -1;
}

// Reads at an explicit position and leaves the record's own position alone, so ZFileReadFile can
// repeat the call with the same arguments.
bool ReadOnce(IOFileRecord* record, void* buffer, int64_t position, uint32_t length,
              uint32_t* count) {
    IORequest request{};
    request.buffer = buffer;
    request.offset = position;
    request.count = length;
    if (!RunOperation(record, System_Kovex::IO_OP_READ, &request))
        return false;
    *count = request.count;
    return true;
}

// Takes the archive handle stored in the record first, then that of the record's archive; with
// neither, the message carries the file name alone.
void PushReadFailure(IOFileRecord* record) {
    if (record == nullptr) {
        PushArchiveError(0, "ZFileReadFile - %s", "");
        return;
    }
    const char* fileName = record->name != nullptr ? record->name : "";
    const HZARCHIVE handle = record->archiveHandle != 0
                                 ? record->archiveHandle
                                 : (record->archive != nullptr ? record->archive->handle : 0);
    if (handle == 0) {
        PushArchiveError(0, "ZFileReadFile - %s", fileName);
        return;
    }
    char archiveName[kArchiveNameCapacity] = {};
    // The name is copied so that the archive can be released before the error is pushed. If the
    // handle does not resolve, the name stays empty.
    if (ArchiveContext* context = GetArchivePtr(handle, true)) {
        String::Copy(archiveName, context->fileName, sizeof archiveName);
        ReleaseArchivePtr(context);
    }
    PushArchiveError(0, "ZFileReadFile - %s - %s", fileName, archiveName);
}

// Opens the loose file found at `path` (kept as the file's name).
HZFILE OpenFoundLooseFile(const char* path, uint32_t flags) {
    return OpenLooseFile(path, flags, path);
}

}  // namespace

// Allocates a record, chooses the I/O layers from the entry, the flags and the archive's settings,
// then opens the record on that stack. Null means that one of these steps or the MD5 validation
// failed. The context is not released here; that stays with the caller, as OpenOwnFile and
// ZFileOpenFileEx show.
HZFILE OpenArchiveFile(const char* name, HZARCHIVE handle, ArchiveContext* context,
                       const BlockEntry& entry, int32_t index, uint32_t flags) {
    IOFileRecord* record =
        System_Kovex::AllocateArchiveFileRecord(context, handle, name, entry, flags);
    if (record == nullptr)
        return nullptr;
    record->baseOffset = 0;
    record->refCount = 0;
    record->repaired = 0;
    record->patchChainComplete = 1;

    uint32_t mask = System_Kovex::kLayerArchiveRead;
    if (flags & kFileLockLayer)
        mask |= System_Kovex::kLayerLock;
    if (entry.verifyPending && !(flags & kFileRaw) && ZFileGetSignatureCheck() != 0)
        mask |= System_Kovex::kLayerAttributes;
    if (flags & kFileInPlace) {
        PrepareArchiveForChanges(context);  // its answer does not decide the open
        // Either bit of the mask 5 is enough: checksum flags of 1, 4 or 7 add the layer, 2 alone
        // does not.
        if (context->checksumFlags & 5)
            mask |= System_Kovex::kLayerAttributes;
    }
    if (entry.flags & kPatchBits)
        mask |= System_Kovex::kLayerMetadata;

    HZFILE file = System_Kovex::OpenArchiveFileRecord(record, System_Kovex::GetIOStack(mask), name,
                                                      &entry, index, flags);
    // Entries with patch bits skip this validation, as do archives without a raw chunk size. A
    // failed attach gives up the whole open, so the file opened above has to be released.
    if (file != nullptr && !(entry.flags & kPatchBits) && context->header.rawChunkSize > 0 &&
        !AttachMd5Validation(file, context->header.rawChunkSize, flags)) {
        System_Kovex::ReleaseFileHandle(file);
        return nullptr;
    }
    return file;
}

// Returns the result of the lookup, not of the open: *out can still be null when kLookupInArchive
// comes back, so callers must test both.
int OpenOwnFile(ArchiveContext* context, const char* name, HZFILE* out) {
    *out = nullptr;
    ArchiveContext* found = nullptr;
    int32_t index = -1;
    HZARCHIVE handle = 0;
    const int result = GetFileBlockEntry(context->handle, name, nullptr, kFindAnyArchive, &handle,
                                         &found, &index, nullptr, -1);
    if (result == kLookupInArchive) {
        BlockEntry entry;
        GetBlockEntry(&entry, found, static_cast<uint32_t>(index));
        if ((entry.flags & kStoredFormBits) || entry.storedSize == entry.fileSize)
            *out = OpenArchiveFile(name, handle, found, entry, index, 0);
    }
    if (found != nullptr)
        ReleaseArchivePtr(found);
    return result;
}

}  // namespace Corvalen::Kovex

using namespace Corvalen::Kovex;

// The other open functions end up here. The result is 1 for an archive entry, 2 for a loose file
// and 0 for a failure, which also sets the last error. The context found by the lookup is held
// until the open is done, then released before the result is decided.
int ZFileOpenFileEx(HZARCHIVE archive, const char* name, const uint8_t* digest, uint32_t flags,
                    HZFILE* out, const int32_t*, int64_t expectedStoredSize) {
    if (out != nullptr)
        *out = nullptr;
    HZARCHIVE handle = 0;
    ArchiveContext* context = nullptr;
    int32_t index = -1;
    char path[kArchiveNameCapacity];
    const int found = GetFileBlockEntry(archive, name, digest, flags, &handle, &context, &index,
                                        path, expectedStoredSize);
    // This error stands unless a branch below picks another: it covers a found file that fails to
    // open and an archive release that fails.
    int32_t error = ZFILE_ERROR_FILE_IO_ERROR;
    HZFILE file = nullptr;
    int result = 0;
    if (found == kLookupInArchive) {
        BlockEntry entry;
        GetBlockEntry(&entry, context, static_cast<uint32_t>(index));
        // Unequal sizes need a stored-form bit: storedSize 80 and fileSize 100 with none of those
        // bits end in ZFILE_ERROR_FILE_INVALID.
        if ((entry.flags & kBlockExists) &&
            ((entry.flags & kStoredFormBits) || entry.storedSize == entry.fileSize)) {
            file = OpenArchiveFile(name, handle, context, entry, index, flags);
            result = 1;
        } else {
            error = ZFILE_ERROR_FILE_INVALID;
        }
    } else if (found == kLookupInDirectory || found == kLookupOnDisk) {
        file = OpenFoundLooseFile(path, flags);
        result = 2;
    } else {
        error = ZFILE_ERROR_FILE_NOT_FOUND;
    }
    bool released = true;
    if (context != nullptr)
        released = ReleaseArchivePtr(context);
    if (file != nullptr && released) {
        // Without an out pointer the call serves as a test: the file is opened, released at once
        // and the result still returned.
        if (out != nullptr)
            *out = file;
        else
            System_Kovex::ReleaseFileHandle(file);
        return result;
    }
    ZFileSetLastError(error);
    if (name != nullptr && name[0] != '\0')
        PushArchiveError(error, "ZFileOpenFileEx - %s", name);
    System_Kovex::ReleaseFileHandle(file);
    return 0;
}

int ZFileOpenFile(HZARCHIVE archive, const char* name, uint32_t flags, HZFILE* out) {
    return ZFileOpenFileEx(archive, name, nullptr, flags, out, nullptr, -1);
}

int ZFileOpenFileByName(const char* name, HZFILE* out) {
    return ZFileOpenFileByNameEx(name, nullptr, out);
}

int ZFileOpenFileByNameEx(const char* name, const uint8_t* digest, HZFILE* out) {
    return ZFileOpenFileEx(0, name, digest, static_cast<uint32_t>(ZFileGetDefaultSearchFlags()),
                           out, nullptr, -1);
}

// Makes the second handle by a fresh lookup of the record's name, not by copying the record. The
// lookup starts from the file's archive; a record without one is searched for as a loose file
// only.
int ZFileReopenFile(HZFILE file, HZFILE* out) {
    if (out != nullptr)
        *out = nullptr;
    IOFileRecord* record = RecordOf(file);
    if (record == nullptr)
        return 0;
    HZARCHIVE archive = record->archiveHandle;
    if (archive == 0 && record->archive != nullptr)
        archive = record->archive->handle;
    if (archive != 0)
        return ZFileOpenFileEx(archive, record->name, nullptr, kFindAnyArchive, out, nullptr, -1);
    return ZFileOpenFileEx(0, record->name, nullptr, kFindLooseByName | kFindLooseOnly, out,
                           nullptr, -1);
}

// Moves the position only on success. A failed read is tried again after a repair, or once in
// fallback mode when no repair was made and fallback is not disabled. With size 100, position 90
// and length 20, a read that delivers 10 bytes returns true with *count 10, position 100 and the
// last error ZFILE_ERROR_HANDLE_EOF; the next call gives *count 0.
bool ZFileReadFile(HZFILE file, void* buffer, uint32_t length, uint32_t* count) {
    IOFileRecord* record = RecordOf(file);
    const int64_t size = SizeOf(record);
    const int64_t position = record != nullptr ? record->position : 0;
    // The end of the file is a success only when the caller can see the 0 in *count; with a null
    // count the answer is false. A handle without a record takes the same path.
    if (record == nullptr || position >= size) {
        ZFileSetLastError(ZFILE_ERROR_HANDLE_EOF);
        if (count == nullptr)
            return false;
        *count = 0;
        return true;
    }

    uint32_t done = 0;
    bool read = ReadOnce(record, buffer, position, length, &done);
    if (!read) {
        // A repair may put another record into the handle.
        if (TryRepairFile(file)) {
            // Each pass fetches the record again, reads, and on failure waits before the next
            // repair. The position was saved before the first read, so a new record is read at the
            // same place. The last pass starts no repair, since no read would follow it.
            for (uint32_t pass = 0; pass < 5; ++pass) {
                record = RecordOf(file);
                read = ReadOnce(record, buffer, position, length, &done);
                if (read)
                    break;
                Corvalen::Thread::Sleep(kRetryDelaysMs[pass]);
                if (pass == 4 || !TryRepairFile(file))
                    break;
            }
            record = RecordOf(file);
        } else if (!IsFallbackReadDisabled()) {
            t_fallbackRead = 1;
            read = ReadOnce(record, buffer, position, length, &done);
            t_fallbackRead = 0;
        }
    }
    if (!read) {
        if (length != 0)
            ZFileSetLastError(ZFILE_ERROR_HANDLE_EOF);
        PushReadFailure(record);
        return false;
    }
    if (done > length)
        done = length;
    record->position = position + done;
    if (count != nullptr)
        *count = done;
    // A short read still returns true, so a caller that needs the full length must compare the
    // count, as LoadWhole does.
    if (done != length)
        ZFileSetLastError(ZFILE_ERROR_HANDLE_EOF);
    return true;
}

// The pointer leads to the calling thread's own flag and must not be used once that thread has
// ended.
uint8_t* ZFileGetFallbackReadFlag() {
    return &t_fallbackRead;
}

void ZFileSetFallbackReadFlag(uint8_t value) {
    t_fallbackRead = value;
}

namespace {

// Opens `name`, checks its size against the room (when `capacity` is not null, the caller's
// buffer; else allocates), reads it whole and closes it.
bool LoadWhole(HZARCHIVE archive, const char* name, void** buffer, const uint64_t* capacity,
               uint32_t* size, uint32_t extra, uint32_t flags) {
    HZFILE file = nullptr;
    if (ZFileOpenFileEx(archive, name, nullptr, flags, &file, nullptr, -1) == 0)
        return false;
    bool loaded = false;
    const int64_t fileSize = ZFileGetFileSize(file);
    // A 10-byte file with extra 2 needs 12 bytes, so a capacity of 11 is refused. For a failed
    // size query of -1 the sum has no meaning, and the test for negative sizes keeps it from being
    // used.
    const uint64_t total = static_cast<uint64_t>(fileSize) + extra;
    // Sizes are 32-bit here: a file of 4 GiB or more is refused, never loaded modulo 2^32.
    if (fileSize >= 0 && fileSize <= 0xFFFFFFFFll && (capacity == nullptr || total <= *capacity)) {
        uint8_t* bytes = static_cast<uint8_t*>(*buffer);
        // malloc(0) may return null, which would make an empty file look like a failed allocation,
        // so at least 1 byte is asked for.
        if (capacity == nullptr)
            bytes = static_cast<uint8_t*>(std::malloc(total > 0 ? total : 1));
        uint32_t got = 0;
        const uint32_t wanted = static_cast<uint32_t>(fileSize);
        if (bytes != nullptr && ZFileReadFile(file, bytes, wanted, &got) && got == wanted) {
            std::memset(bytes + wanted, 0, extra);
            *buffer = bytes;
            if (size != nullptr)
                *size = wanted;
            loaded = true;
        } else if (capacity == nullptr) {
            // Only a buffer allocated here is freed; one passed in still belongs to the caller.
            std::free(bytes);
        }
    }
    ZFileCloseFile(file);
    return loaded;
}

}  // namespace

bool ZFileLoadFile(HZARCHIVE archive, const char* name, void** buffer, uint32_t* size,
                   uint32_t extra, uint32_t flags) {
    if (size != nullptr)
        *size = 0;
    if (buffer == nullptr)
        return false;
    *buffer = nullptr;
    return LoadWhole(archive, name, buffer, nullptr, size, extra, flags);
}

// Pairs with ZFileLoadFile, whose buffer comes from malloc; null is accepted because free ignores
// it.
bool ZFileUnloadFile(void* buffer) {
    std::free(buffer);
    return true;
}

bool ZFileLoadFileInto(HZARCHIVE archive, const char* name, void* buffer, uint64_t capacity,
                       uint32_t* size, uint32_t extra, uint32_t flags) {
    if (size != nullptr)
        *size = 0;
    if (buffer == nullptr)
        return false;
    void* into = buffer;
    return LoadWhole(archive, name, &into, &capacity, size, extra, flags);
}

bool ZFileWriteFile(HZFILE file, const void* buffer, uint32_t length) {
    IOFileRecord* record = RecordOf(file);
    if (record == nullptr)
        return false;
    IORequest request{};
    request.buffer = const_cast<void*>(buffer);
    request.offset = record->position;
    request.count = length;
    const int64_t position = record->position;
    if (!RunOperation(record, System_Kovex::IO_OP_WRITE, &request))
        return false;
    record->position = position + length;
    return true;
}

int64_t ZFileGetFilePointer(HZFILE file) {
    IOFileRecord* record = RecordOf(file);
    return record != nullptr ? record->position : -1;
}

void ZFileSetFilePointer(HZFILE file, int64_t position) {
    if (IOFileRecord* record = RecordOf(file))
        record->position = position;
}

// Origin 1 counts from the current position, 2 from the end and any other value from the start.
// Results are clamped, not wrapped: from position 100 an offset of -150 gives 0, and a sum past
// INT64_MAX gives INT64_MAX. Without a record the position is computed and returned but stored
// nowhere.
int64_t ZFileSeekFile(HZFILE file, int64_t offset, int32_t origin) {
    IOFileRecord* record = RecordOf(file);
    int64_t base = 0;
    if (origin == 1)
        base = record != nullptr ? record->position : -1;
    else if (origin == 2)
        base = SizeOf(record);
    int64_t position;
    if (offset < 0 && offset < -base)  // base is at least -1, so -base cannot overflow
        position = 0;
    else if (offset > 0 && base > INT64_MAX - offset)
        position = INT64_MAX;
    else
        position = base + offset;
    if (record != nullptr)
        record->position = position;
    return position;
}

int64_t ZFileGetFileSize(HZFILE file) {
    return SizeOf(RecordOf(file));
}

uint32_t ZFileGetFileSize32(HZFILE file) {
    const int64_t size = ZFileGetFileSize(file);
    return size < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
}

// A handle without a record counts as success here and in ZFileFlushFile, while writing and
// purging return false for it.
bool ZFileSetFileSize(HZFILE file, int64_t size) {
    IOFileRecord* record = RecordOf(file);
    if (record == nullptr)
        return true;
    IORequest request{};
    request.offset = size;
    return RunOperation(record, System_Kovex::IO_OP_SET_SIZE, &request);
}

bool ZFileFlushFile(HZFILE file) {
    IOFileRecord* record = RecordOf(file);
    if (record == nullptr)
        return true;
    IORequest request{};
    return RunOperation(record, System_Kovex::IO_OP_FLUSH, &request);
}

// Copies the digest held in the block entry; nothing is computed from the file's bytes. An
// all-zero digest gives false, which also covers a missing record, and md5 then receives 16 zero
// bytes.
bool ZFileGetFileMD5(HZFILE file, uint8_t* md5) {
    const IOFileRecord* record = RecordOf(file);
    uint8_t digest[16] = {};
    if (record != nullptr)
        std::memcpy(digest, record->blockEntry.md5, sizeof digest);
    if (md5 != nullptr)
        std::memcpy(md5, digest, sizeof digest);
    for (uint8_t byte : digest) {
        if (byte != 0)
            return true;
    }
    return false;
}

bool ZFileCloseFile(HZFILE file) {
    return System_Kovex::ReleaseFileHandle(file);
}

bool ZFilePurgeFile(HZFILE file) {
    IOFileRecord* record = RecordOf(file);
    if (record == nullptr)
        return false;
    IORequest request{};
    return RunOperation(record, System_Kovex::IO_OP_PURGE, &request);
}

// The purge has to come first, as it needs the record behind the handle; its result is ignored and
// the file is closed either way.
bool ZFileCloseFileAndPurge(HZFILE file) {
    ZFilePurgeFile(file);
    return ZFileCloseFile(file);
}

// Drops the reference to the record but leaves the handle object in place, with its record cleared
// so that it does not point at something it no longer holds.
bool ZFileReleaseFile(HZFILE file) {
    if (file != nullptr) {
        System_Kovex::DropFileRecordRef(file->record);
        file->record = nullptr;
    }
    return true;
}

// Cuts the path to fit: with size 4, a\bc becomes a/b and the terminator. A null path gives an
// empty string, and nothing is written for a null buffer or a size of 0 or less.
char* ZFileMakeNativePath(const char* path, char* buffer, int32_t size) {
    if (buffer == nullptr || size <= 0)
        return buffer;
    int32_t i = 0;
    if (path != nullptr) {
        for (; i + 1 < size && path[i] != '\0'; ++i)
            buffer[i] = path[i] == '\\' ? '/' : path[i];
    }
    buffer[i] = '\0';
    return buffer;
}
