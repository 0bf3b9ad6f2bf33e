/*
 * Recovers damaged archive data by clearing the range that holds it in the storage, which makes it
 * remote, and then reading it again. The error handler's methods, called with the record at fault,
 * fill the caller's buffer with fresh bytes, while the chunk functions clear a range and leave the
 * reading to their caller. When a range of a file cannot be cleared, or a file is not streamable,
 * its entry is deleted from the archive and the file is opened anew by name. TryRepairFile works
 * on an open handle and can exchange the record behind it. Progress goes to the repair log, to the
 * archive error list and to three callbacks shared by the whole process.
 */
#include "archive/repair/repair_on_demand.h"

#include <strings.h>

#include <cstdarg>
#include <cstring>

#include "archive/api/archive_errors.h"
#include "archive/api/archive_files.h"
#include "archive/api/archive_handles.h"
#include "archive/api/library_state.h"
#include "archive/io/io_handler.h"
#include "archive/open/archive_context.h"
#include "archive/repair/repair_storage.h"
#include "archive/write/archive_changes.h"
#include "core/format/printf.h"
#include "core/log/log.h"

namespace Corvalen::Kovex {
namespace {

using System_Kovex::IOFileRecord;

constexpr const char* kRepairLog = "Logs/repair-on-demand.log";
constexpr uint32_t kDigestSize = 16;
// Counts the reads in RepairFile; the range is cleared once, before the first of them.
constexpr int kReadAttempts = 3;

// A null pointer means that nobody listens, and the Report functions below then do nothing.
// ZFileSetRepairCallbacks replaces the three together.
RepairDetectedCallback g_detected = nullptr;
RepairFailedCallback g_failed = nullptr;
RepairedCallback g_repaired = nullptr;

// The meaning of value depends on the kind: a byte offset for "Section_corrupted", a block number
// for "MD5block_corrupted". The amount is in bytes for both.
void ReportDetected(const char* kind, uint64_t value, uint64_t amount) {
    if (g_detected != nullptr)
        g_detected(kind, value, amount);
}

// The failure word names the step that failed, such as "make_remote_error" or "open_file_error".
// As with detection, value is a block number in some reports and a byte offset in others.
void ReportFailed(const char* tag, uint64_t value, uint64_t amount, const char* failure) {
    if (g_failed != nullptr)
        g_failed(tag, value, amount, failure);
}

void ReportRepaired(const char* tag, uint64_t value, uint64_t amount) {
    if (g_repaired != nullptr)
        g_repaired(tag, value, amount);
}

// "<format>" of the archive's file name and the record's name.
void MakeTag(char* out, const char* format, const IOFileRecord* record) {
    // The format must take exactly two strings, archive first and file second, and out must hold
    // kPrintfCapacity bytes. With "S-A-%s;F-%s;", an archive "base" and a file "a.txt", the tag is
    // "S-A-base;F-a.txt;". A missing name becomes an empty string, so the tag keeps its shape.
    const char* archive = record->archive != nullptr ? record->archive->fileName : "";
    String::SNPrintf(out, String::kPrintfCapacity, format, archive,
                     record->name != nullptr ? record->name : "");
}

// The core stream under the archive's own file, or null.
File::StreamRecord* ArchiveStreamOf(const ArchiveContext* archive) {
    // The archive's own file is itself a handle with a record, and the stream sits one level below
    // that record. A null archive, record or stream gives null, which callers test before touching
    // the storage.
    const IOFileRecord* own =
        archive != nullptr ? System_Kovex::RecordOf(archive->stream) : nullptr;
    return own != nullptr ? own->lowerFile : nullptr;
}

// The raw-chunk MD5 area of `stored` bytes: 16 bytes for each chunk of R.
uint64_t DigestAreaOf(uint64_t stored, uint32_t chunk) {
    // Rounds up, so that a last partial chunk has its digest too: 100000 stored bytes in chunks of
    // 16384 make 7 chunks and 112 bytes of digests. A chunk size of 0 means no digest area and
    // also keeps the division from failing. The sum and product are computed in 64 bits.
    return chunk == 0 ? 0 : kDigestSize * ((stored + chunk - 1) / chunk);
}

// ClearStorageRange is given 32-bit lengths here, so a 64-bit length has to pass this test before
// its cast. 4294967295 passes; 4294967296 would be cast to 0 and is refused.
bool FitsLength(uint64_t length) {
    return length <= 0xFFFFFFFFull;
}

// RepairFile: the range of the file's stored bytes and its chunk MD5s made remote, then read
// again through the record below the file's handler.
bool RepairFile(IOFileRecord* record, void* buffer, int64_t offset, uint32_t length) {
    char description[String::kPrintfCapacity];
    DescribeFileRecord(record, description);
    LogRepair("Detected ZQV sector table error: file = %s, offset = %lld, length = %d\n",
              description, static_cast<long long>(offset), static_cast<int>(length));
    ArchiveContext* archive = record != nullptr ? record->archive : nullptr;
    // Without a raw chunk size there are no chunk MD5s to fetch along with the data, so the repair
    // ends before anything is cleared or reported to the callbacks.
    if (archive == nullptr || archive->stream == nullptr || archive->header.rawChunkSize == 0)
        return false;
    File::StreamRecord* stream = ArchiveStreamOf(archive);
    // This test comes before ReportDetected, so damage in read-only storage reaches the log but
    // not the callbacks.
    if (stream == nullptr || !StorageCanBeWritten(stream)) {
        LogRepair("Could not repair because the storage file (\"%s\") is readonly.\n", description);
        return false;
    }
    LogRepair("Detected corruption of %s in section: offset = %lld, length = %d\n", description,
              static_cast<long long>(offset), static_cast<int>(length));
    ReportDetected("Section_corrupted", static_cast<uint64_t>(offset), length);

    const uint64_t position = static_cast<uint64_t>(record->blockEntry.position);
    // A stored size of 0 falls back to the file size. The digest area starts right after the
    // stored bytes, so this value decides both where it begins and how long it is.
    const uint64_t stored = record->blockEntry.storedSize != 0 ? record->blockEntry.storedSize
                                                               : record->blockEntry.fileSize;
    const uint64_t digests = DigestAreaOf(stored, archive->header.rawChunkSize);
    // The data and its digests are cleared together, because fresh data checked against stale
    // digests would fail again. For a file at 4096 with 100000 stored bytes and chunks of 16384,
    // the second range is 112 bytes at 104096. The order of the operands matters: FitsLength has
    // to hold before digests is cast, and the first failure skips what follows, so the data range
    // may already be cleared when cleared is false.
    const bool cleared =
        ClearStorageRange(stream, position + static_cast<uint64_t>(offset), length) &&
        FitsLength(digests) &&
        ClearStorageRange(stream, position + stored, static_cast<uint32_t>(digests));
    if (!cleared) {
        LogRepair("Failed to make remote the section: file = %s, offset = %lld, length = %d\n",
                  description, static_cast<long long>(offset), static_cast<int>(length));
        PushArchiveError(ZFILE_ERROR_FILE_INVALID,
                         "%s - Failed to make remote the section: file = %s, offset = %lld, "
                         "length = %d",
                         "RepairFile", description, static_cast<long long>(offset),
                         static_cast<int>(length));
        // With the range not cleared, the last resort is to delete the whole file and load it
        // again. The outcome is then reported by RepairCacheFile under its own tag.
        return RepairCacheFile(record, buffer, offset, static_cast<int32_t>(length));
    }
    LogRepair("Successfully made remote the section: file = %s, offset = %lld, length = %d\n",
              description, static_cast<long long>(offset), static_cast<int>(length));
    char tag[String::kPrintfCapacity];
    MakeTag(tag, "S-A-%s;F-%s;", record);
    // Clearing has already succeeded, so a pass only repeats the read. A failed pass pushes an
    // archive error, but the failure callback is called once, after the last pass.
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        IOFileRecord* lower = record->ioHandler != nullptr ? record->ioHandler->lower() : nullptr;
        if (lower != nullptr) {
            System_Kovex::IORequest request{};
            request.op = System_Kovex::IO_OP_READ;
            request.file = lower;
            request.buffer = buffer;
            // The request goes to the lower record, whose offsets count from its own start, so the
            // position of this file's data in it must be added. With a base of 4096 and an offset
            // of 512, the read starts at 4608.
            request.offset = record->ioHandler->basePosition() + offset;
            request.count = length;
            if (System_Kovex::RunFileOperation(&request)) {
                LogRepair(
                    "Successfully re-read the bad section: file = %s, offset = %lld, length = "
                    "%d\n",
                    description, static_cast<long long>(offset), static_cast<int>(length));
                ReportRepaired(tag, static_cast<uint64_t>(offset), length);
                return true;
            }
        }
        PushArchiveError(ZFILE_ERROR_FILE_INVALID,
                         "%s - Failed to re-read the bad section: file = %s, offset = %lld, "
                         "length = %d",
                         "RepairFile", description, static_cast<long long>(offset),
                         static_cast<int>(length));
        LogRepair("Failed to re-read the bad section: file = %s, offset = %lld, length = %d\n",
                  description, static_cast<long long>(offset), static_cast<int>(length));
    }
    ReportFailed(tag, static_cast<uint64_t>(offset), length, "read_error");
    return false;
}

// Looks at the record below the file's handler, the same one whose stream MarkOffsetRemote clears,
// so the answer concerns the storage that would be changed.
bool HasWritableStorage(IOFileRecord* record) {
    const IOFileRecord* lower =
        record != nullptr && record->ioHandler != nullptr ? record->ioHandler->lower() : nullptr;
    return lower != nullptr && StorageCanBeWritten(lower->lowerFile);
}

bool EndsWithWav(const char* name) {
    const size_t length = name != nullptr ? std::strlen(name) : 0;
    // At least four characters are needed before stepping back four from the end. "a.WAV" matches,
    // since case is ignored, and so does a bare ".wav"; a null name has length 0 and does not.
    return length > 3 && strcasecmp(name + length - 4, ".wav") == 0;
}

}  // namespace

void LogRepair(const char* format, ...) {
    // Without the lock the line is dropped and there is nothing to unlock. Once the lock is held,
    // Unlock runs whether or not the channel is enabled, so no return may be added between the
    // two.
    if (!Log::Lock(0))
        return;
    if (Log::IsChannelEnabled(0)) {
        va_list args;
        va_start(args, format);
        Log::Printf(0, kRepairLog, format, args);
        va_end(args);
    }
    Log::Unlock();
}

// Writes "archive # name", or the name alone when the record has no archive handle. Callers pass a
// buffer of kPrintfCapacity bytes. The text is emptied first, so that a file without a record
// still leaves a string that can be printed.
void DescribeFile(HZFILE file, char* out) {
    out[0] = '\0';
    const IOFileRecord* record = System_Kovex::RecordOf(file);
    if (record == nullptr)
        return;
    const char* name = record->name != nullptr ? record->name : "";
    const HZARCHIVE handle = record->archive != nullptr ? record->archive->handle : 0;
    if (handle == 0) {
        String::Printf(out, "%s", name);
        return;
    }
    char archiveName[String::kPrintfCapacity] = {};
    // The archive is looked up by its handle and must be released once its name is copied. If the
    // lookup fails, archiveName stays empty and the text starts with " # ".
    if (ArchiveContext* context = GetArchivePtr(handle, true)) {
        String::SNPrintf(archiveName, sizeof archiveName, "%s", context->fileName);
        ReleaseArchivePtr(context);
    }
    String::Printf(out, "%s # %s", archiveName, name);
}

bool ZqvRepairOnDemandErrorHandler::HandleInitSectorTableError(IOFileRecord* record, void* buffer,
                                                               int64_t offset, uint32_t length) {
    return RepairFile(record, buffer, offset, length);
}

// Repairs one raw chunk in two rounds, first its data and then its 16-byte digest, each marked
// remote and read through the record's readFunction. True means that both buffers were filled
// completely; no digest is compared here. After a failure in the second round, data already holds
// the bytes read again, although the answer is false.
bool ZqvRepairOnDemandErrorHandler::HandleMD5BlockError(IOFileRecord* record, void* data,
                                                        int64_t digestTablePosition, uint32_t chunk,
                                                        uint32_t chunkSize, int32_t amount,
                                                        void* digests) {
    char description[String::kPrintfCapacity];
    DescribeFileRecord(record, description);
    LogRepair("Detected corruption in %s for MD5 block #%d, amount = %d\n", description,
              static_cast<int>(chunk), amount);
    ReportDetected("MD5block_corrupted", chunk, static_cast<uint64_t>(amount));
    // A negative amount has to stop here, because the cast to count would turn -1 into 4294967295.
    // Detection has already been reported by now, and this exit sends no failure report.
    if (!HasWritableStorage(record) || record->readFunction == nullptr || amount < 0)
        return false;
    char tag[String::kPrintfCapacity];
    MakeTag(tag, "M-A-%s;F-%s;", record);

    // Both offsets in 64 bits: chunk × size passes 4 GiB in large files.
    const uint64_t at = static_cast<uint64_t>(chunk) * chunkSize;
    const auto count = static_cast<uint32_t>(amount);
    // amount is passed apart from chunkSize, so a chunk shorter than the full size, such as the
    // last of a file, clears and reads just its own bytes.
    if (!MarkOffsetRemote(record, at, count)) {
        LogRepair(
            "MarkOffsetRemote failed to mark the data as remote (file = %s, block #%d, amount = "
            "%d)\n",
            description, static_cast<int>(chunk), amount);
        ReportFailed(tag, chunk, count, "make_remote_error");
        PushArchiveError(ZFILE_ERROR_FILE_INVALID,
                         "%s - MarkOffsetRemote error (file = %s, block #%d, amount = %d)",
                         "HandleMD5BlockError", description, static_cast<int>(chunk), amount);
        return false;
    }
    // Holds the wanted byte count on entry and the count read on return, so a short read is caught
    // even if the call succeeds. It is set again before the digest is read.
    uint32_t done = count;
    if (!record->readFunction(record->ioHandler, data, static_cast<int64_t>(at), &done) ||
        done != count) {
        LogRepair("Failed to re-read data (file = %s, offset = %lld, length = %u)\n", description,
                  static_cast<long long>(at), count);
        ReportFailed(tag, at, count, "read_data_error");
        PushArchiveError(ZFILE_ERROR_FILE_INVALID,
                         "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)",
                         "HandleMD5BlockError", description, static_cast<long long>(at), count);
        return false;
    }
    LogRepair("Succeeded to re-read data (file = %s, offset = %lld, length = %u)\n", description,
              static_cast<long long>(at), count);
    ReportRepaired(tag, chunk, count);

    // Digests lie one after another in chunk order: chunk 5 has its digest 80 bytes past the start
    // of the table. Like the data offset, this one counts from the file's start, and
    // MarkOffsetRemote adds the base.
    const uint64_t digestAt =
        static_cast<uint64_t>(digestTablePosition) + static_cast<uint64_t>(kDigestSize) * chunk;
    if (!MarkOffsetRemote(record, digestAt, kDigestSize)) {
        LogRepair(
            "MarkOffsetRemote failed to mark the MD5 as remote (file = %s, block #%d, amount = "
            "%d)\n",
            description, static_cast<int>(chunk), static_cast<int>(kDigestSize));
        ReportFailed(tag, chunk, kDigestSize, "make_remote_error");
        PushArchiveError(ZFILE_ERROR_FILE_INVALID,
                         "%s - Failed to mark the MD5 as remote (file = %s, block #%d, amount = "
                         "%d)",
                         "HandleMD5BlockError", description, static_cast<int>(chunk),
                         static_cast<int>(kDigestSize));
        return false;
    }
    done = kDigestSize;
    if (record->readFunction(record->ioHandler, digests, static_cast<int64_t>(digestAt), &done) &&
        done == kDigestSize) {
        LogRepair("Succeeded to re-read MD5 (file = %s, offset = %lld, length = %u)\n", description,
                  static_cast<long long>(digestAt), kDigestSize);
        ReportRepaired("MD5block_repaired", chunk, kDigestSize);
        return true;
    }
    LogRepair("Failed to re-read MD5 (file = %s, offset = %lld, length = %ud)\n", description,
              static_cast<long long>(digestAt), kDigestSize);
    ReportFailed(tag, digestAt, kDigestSize, "read_md5_error");
    PushArchiveError(ZFILE_ERROR_FILE_INVALID,
                     "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)",
                     "HandleMD5BlockError", description, static_cast<long long>(digestAt),
                     kDigestSize);
    return false;
}

// Takes the path of deleting and reloading at once, with no attempt to clear a range first.
bool ZqvRepairOnDemandErrorHandler::HandleNonStreamableFileError(IOFileRecord* record, void* buffer,
                                                                 int64_t offset, int32_t count) {
    return RepairCacheFile(record, buffer, offset, count);
}

// Takes an offset within the file and adds the handler's base position to get the place in the
// lower stream. Callers must therefore not add the base themselves. Nothing is read here; the
// bytes come back with the caller's next read.
bool MarkOffsetRemote(IOFileRecord* record, uint64_t offset, uint32_t length) {
    System_Kovex::IOHandler* handler = record != nullptr ? record->ioHandler : nullptr;
    IOFileRecord* lower = handler != nullptr ? handler->lower() : nullptr;
    if (lower == nullptr || lower->lowerFile == nullptr)
        return false;
    char description[String::kPrintfCapacity];
    DescribeFileRecord(record, description);
    const uint64_t at = offset + static_cast<uint64_t>(handler->basePosition());
    if (ClearStorageRange(lower->lowerFile, at, length)) {
        LogRepair("Succeeded to mark data (file = %s, offset = %lld, length = %d) remote \n",
                  description, static_cast<long long>(at), static_cast<int>(length));
        return true;
    }
    LogRepair("Failed to mark data (file = %s, offset = %lld, length = %d) remote \n", description,
              static_cast<long long>(at), static_cast<int>(length));
    PushArchiveError(ZFILE_ERROR_FILE_INVALID,
                     "%s -  Failed to mark data (file = %s, offset = %lld, length = %d) remote",
                     "MarkOffsetRemote", description, static_cast<long long>(at),
                     static_cast<int>(length));
    return false;
}

// The offset is one in the storage file itself and is used as given, unlike in MarkOffsetRemote.
// Success means that the range was cleared, which is reported as repaired; reading and verifying
// the bytes is the caller's part.
bool RepairChunk(HZFILE file, uint64_t offset, uint32_t length) {
    IOFileRecord* record = System_Kovex::RecordOf(file);
    if (record == nullptr)
        return false;
    char description[String::kPrintfCapacity];
    DescribeFile(file, description);
    LogRepair("Detected bad section: file = %s, offset = %lld, length = %d\n", description,
              static_cast<long long>(offset), static_cast<int>(length));
    ReportDetected("Section_corrupted", offset, length);
    const bool cleared = ClearStorageRange(record->lowerFile, offset, length);
    char tag[String::kPrintfCapacity];
    MakeTag(tag, "S-A-%s;F-%s;", record);
    if (cleared) {
        LogRepair("Repaired bad section: file = %s, offset = %lld, length = %d\n", description,
                  static_cast<long long>(offset), static_cast<int>(length));
        ReportRepaired(tag, offset, length);
        return true;
    }
    LogRepair("Failed to repair bad section: file = %s, offset = %lld, length = %d\n", description,
              static_cast<long long>(offset), static_cast<int>(length));
    ReportFailed(tag, offset, length, "make_remote_error");
    PushArchiveError(ZFILE_ERROR_FILE_INVALID,
                     "%s - Failed to repair bad section: file = %s, offset = %lld, length = %d",
                     "RepairChunk", description, static_cast<long long>(offset),
                     static_cast<int>(length));
    return false;
}

// Adds the test for writable storage that RepairChunk does not make. Read-only storage is logged
// and answers false without a callback or an archive error.
bool RepairChunkIfWritable(HZFILE file, uint64_t offset, uint32_t length) {
    IOFileRecord* record = System_Kovex::RecordOf(file);
    if (record != nullptr && StorageCanBeWritten(record->lowerFile))
        return RepairChunk(file, offset, length);
    char description[String::kPrintfCapacity];
    DescribeFile(file, description);
    LogRepair("Could not repair because the storage file (\"%s\") is readonly.\n", description);
    return false;
}

// Deletes the file's entry from its archive, opens the file again by name and reads the wanted
// range into buffer. The record passed in is not replaced: the fresh handle serves this one read
// and is closed before returning.
bool RepairCacheFile(IOFileRecord* record, void* buffer, int64_t offset, int32_t length) {
    ArchiveContext* archive = record != nullptr ? record->archive : nullptr;
    if (archive == nullptr || record->name == nullptr)
        return false;
    char description[String::kPrintfCapacity];
    DescribeFileRecord(record, description);
    const bool deleted = RemoveFileEntry(archive, record->name);
    // The deletion has been tried before this test, so a WAV file is removed but not loaded again.
    // The answer is false even when the deletion worked, because buffer has not been filled.
    if (EndsWithWav(record->name)) {
        if (deleted)
            LogRepair("Deleted and skipped reloading cached WAV file %s\n", description);
        else
            PushArchiveError(ZFILE_ERROR_FILE_INVALID, "%s -  Failed to delete %s",
                             "RepairCacheFile", description);
        return false;
    }
    char tag[String::kPrintfCapacity];
    MakeTag(tag, "A-%s;F-%s;", record);
    // Negative offsets and lengths become 0 before they are used as unsigned values, both for the
    // read and in the reports.
    const uint64_t at = offset > 0 ? static_cast<uint64_t>(offset) : 0;
    const uint64_t amount = length > 0 ? static_cast<uint64_t>(length) : 0;
    if (!deleted) {
        LogRepair("Failed to delete %s\n", description);
        ReportFailed(tag, at, amount, "delete_file_error");
        PushArchiveError(ZFILE_ERROR_FILE_INVALID, "%s -  Error in deleting %s", "RepairCacheFile",
                         description);
        return false;
    }
    LogRepair("Successfully deleted %s\n", description);
    static const uint8_t kAnyDigest[kDigestSize] = {};
    HZFILE fresh = nullptr;
    // Archive handle 0 is passed, so the open is not tied to the archive from which the entry was
    // just deleted.
    if (ZFileOpenFileEx(0, record->name, kAnyDigest, 0, &fresh, nullptr, -1) == 0 ||
        fresh == nullptr) {
        LogRepair("Failed to reopen %s\n", description);
        ReportFailed(tag, at, amount, "open_file_error");
        return false;
    }
    ZFileSetFilePointer(fresh, static_cast<int64_t>(at));
    uint32_t count = 0;
    const bool read =
        ZFileReadFile(fresh, buffer, static_cast<uint32_t>(amount), &count) && count == amount;
    if (read) {
        LogRepair("Successfully reloaded %s\n", description);
        ReportRepaired(tag, at, amount);
    } else {
        LogRepair("Failed to reload %s\n", description);
        ReportFailed(tag, at, amount, "read_file_error");
    }
    ZFileCloseFile(fresh);
    return read;
}

// Clears the file's stored bytes and their digests without reading anything back; later reads have
// to fetch them. A true answer therefore says nothing about the content.
bool RepairFileData(HZFILE file) {
    IOFileRecord* record = System_Kovex::RecordOf(file);
    if (record == nullptr)
        return false;
    // A file with a stream of its own is repaired there; otherwise the stream of its archive is
    // used.
    File::StreamRecord* stream =
        record->lowerFile != nullptr ? record->lowerFile : ArchiveStreamOf(record->archive);
    if (stream == nullptr)
        return false;
    HZARCHIVE handle = record->archiveHandle;
    if (handle == 0 && record->archive != nullptr)
        handle = record->archive->handle;
    // The archive is needed for its raw chunk size. If it cannot be obtained, chunk is 0, the
    // digest area is empty and the stored bytes alone are cleared. It stays held until the release
    // below.
    ArchiveContext* archive = handle != 0 ? GetArchivePtr(handle, true) : nullptr;
    const uint32_t chunk = archive != nullptr ? archive->header.rawChunkSize : 0;
    const uint64_t stored = record->blockEntry.storedSize;
    const uint64_t length = stored + DigestAreaOf(stored, chunk);
    // Data and digests are adjacent, so one range covers both: 100000 stored bytes with chunks of
    // 16384 give 100112. The length and the sign of the position are tested first, because both
    // are cast to unsigned types in the call.
    const bool cleared =
        FitsLength(length) && record->blockEntry.position >= 0 &&
        ClearStorageRange(stream, static_cast<uint64_t>(record->blockEntry.position),
                          static_cast<uint32_t>(length));
    LogRepair("Repair of %s: %s, %lld, %lld\n", record->name != nullptr ? record->name : "",
              cleared ? "success" : "failed", static_cast<long long>(record->blockEntry.position),
              static_cast<long long>(stored));
    if (archive != nullptr)
        ReleaseArchivePtr(archive);
    return cleared;
}

bool PurgeCachedFile(HZFILE file) {
    IOFileRecord* record = System_Kovex::RecordOf(file);
    if (record == nullptr || record->archive == nullptr)
        return false;
    ArchiveContext* archive = GetArchivePtr(record->archive->handle, true);
    if (archive == nullptr)
        return false;
    bool removed = false;
    // Either flag is enough. An archive opened with neither keeps its entry, and the answer is
    // false without a log line.
    if (archive->openFlags & (kOpenWritable | kOpenRemovable)) {
        const char* name = record->name != nullptr ? record->name : "";
        removed = RemoveFileEntry(archive, name);
        LogRepair("Cache Purge of %s: %s\n", name, removed ? "success" : "failed");
    }
    ReleaseArchivePtr(archive);
    return removed;
}

// Tries the mildest repair first: clearing the stored range keeps the open record. If that fails,
// the entry is removed and the file opened again, and the caller's handle takes over the new
// record. When the reopening fails, the entry is already gone, but the handle still has its old
// record.
bool TryRepairFile(HZFILE file) {
    IOFileRecord* record = System_Kovex::RecordOf(file);
    if (record == nullptr || IsRepairDisabled())
        return false;
    if (record->patchChainComplete == 0) {
        LogRepair("Repair of %s: failed due to incomplete patch chain.\n",
                  record->name != nullptr ? record->name : "");
        return false;
    }
    if (RepairFileData(file)) {
        record->repaired = 1;
        return true;
    }
    if (!PurgeCachedFile(file))
        return false;
    HZARCHIVE handle = record->archiveHandle;
    if (handle == 0 && record->archive != nullptr)
        handle = record->archive->handle;
    HZFILE fresh = nullptr;
    // Opens by the same name and the MD5 of the old block entry, so the request is for the same
    // content and not just the same name.
    if (ZFileOpenFileEx(handle, record->name, record->blockEntry.md5, kFindChain, &fresh, nullptr,
                        -1) == 0 ||
        fresh == nullptr)
        return false;
    // The caller keeps its HZFILE and finds the fresh record behind it, while closing fresh
    // disposes of the old one. From here on the local record points to what was closed, so the
    // flag has to be set through file->record.
    std::swap(file->record, fresh->record);
    ZFileCloseFile(fresh);
    file->record->repaired = 1;
    return true;
}

}  // namespace Corvalen::Kovex

// Replaces the three callbacks at once; passing null for one turns its reports off.
void ZFileSetRepairCallbacks(Corvalen::Kovex::RepairDetectedCallback detected,
                             Corvalen::Kovex::RepairFailedCallback failed,
                             Corvalen::Kovex::RepairedCallback repaired) {
    Corvalen::Kovex::g_detected = detected;
    Corvalen::Kovex::g_failed = failed;
    Corvalen::Kovex::g_repaired = repaired;
}
