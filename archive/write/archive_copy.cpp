/*
 * Copies a file into an archive, either by moving its stored bytes unchanged or by reading it and
 * writing it again, and opens write streams and user data as files. ZFileCopyFile tries the raw
 * path when CanCopyFileFast allows it and falls back to the slow one, while ZFileCopyFileRaw has
 * no fallback. Both paths create the target entry, fill it piece by piece, close it and delete it
 * if a piece or the close failed. The raw path also clears the target's checksum flags while it
 * works and puts them back afterwards.
 */
#include "archive/write/archive_copy.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "archive/api/archive_errors.h"
#include "archive/api/archive_files.h"
#include "archive/api/archive_handles.h"
#include "archive/api/archive_properties.h"
#include "archive/api/file_properties.h"
#include "archive/format/archive_tables.h"
#include "archive/io/archive_file_record.h"
#include "archive/io/io_stack.h"
#include "archive/open/archive_open.h"
#include "archive/write/archive_changes.h"

namespace Corvalen::Kovex {
namespace {

using System_Kovex::IOFileRecord;
using System_Kovex::IORequest;
using System_Kovex::RecordOf;

// Both copy loops move at most this many bytes at a time, so memory stays bounded however large
// the file is. A file of 300000 bytes goes in pieces of 131072, 131072 and 37856.
constexpr int64_t kCopyPiece = 131072;
constexpr uint32_t kKeyedBits = kBlockEncryptionMask;
constexpr uint32_t kDeltaBit = 0x00100000;

// Writes the standard-error line, sets the archive last error and pushes the message.
void Fail(const char* line, int32_t code, const char* message) {
    std::fputs(line, stderr);
    FailArchive(code, "%s", message);
}

// Succeeds only when exactly count bytes arrived, so a short read is a failure. The record decides
// what is read: the slow copy passes the source file's record, the raw copy passes the record of
// the archive's stream.
bool Read(IOFileRecord* record, void* buffer, int64_t offset, uint32_t count) {
    IORequest request{};
    request.op = System_Kovex::IO_OP_READ;
    request.file = record;
    request.buffer = buffer;
    request.offset = offset;
    request.count = count;
    return record != nullptr && System_Kovex::RunFileOperation(&request) && request.count == count;
}

bool WriteAt(HZFILE file, const void* buffer, int64_t offset, uint32_t count) {
    ZFileSetFilePointer(file, offset);
    return ZFileWriteFile(file, buffer, count);
}

// The result of the delete is dropped, so the caller's outcome stays that of the copy.
void DeleteCopy(HZARCHIVE target, const char* name, uint32_t flags) {
    ZFileDeleteFile(target, name, (flags & kFindLooseByLeaf) ? 9 : 0);
}

}  // namespace

// Neither archive stays in use after the answer, so CopyFileFast has to take its own use of the
// source. Sector sizes must match because the moved bytes keep the sector layout of the source.
bool CanCopyFileFast(HZFILE source, HZARCHIVE target, uint32_t flags, int64_t start) {
    const IOFileRecord* record = RecordOf(source);
    if ((flags & kCopyNotRaw) || start != 0 || record == nullptr ||
        (record->blockEntry.flags & kKeyedBits))
        return false;
    const HZARCHIVE sourceHandle = record->archive != nullptr ? record->archive->handle : 0;
    ArchiveContext* from = GetArchivePtr(sourceHandle, true);
    ArchiveContext* to = GetArchivePtr(target, true);
    const bool possible = from != nullptr && to != nullptr && from->stream != nullptr &&
                          to->stream != nullptr && from->sectorSize == to->sectorSize;
    // Each pointer is released on its own, since one lookup can succeed while the other fails.
    if (from != nullptr)
        ReleaseArchivePtr(from);
    if (to != nullptr)
        ReleaseArchivePtr(to);
    return possible;
}

// Nothing has been created yet when the source has no record, an unknown size or too large a size,
// so those exits need no cleanup.
bool InternalCopyFileSlow(HZFILE source, HZARCHIVE target, const char* name, uint32_t flags,
                          bool keepTime, int64_t start) {
    IOFileRecord* from = RecordOf(source);
    const int64_t size = ZFileGetFileSize(source);
    if (from == nullptr || size < 0)
        return false;
    // ZFileCreateFile takes a 32-bit size, so the test must come before the cast, which would turn
    // 4294967296 into 0. A size of 4294967295 still passes.
    if (size >= int64_t{1} << 32) {
        Fail("InternalCopyFileSlow: source file is too large\n", ZFILE_ERROR_FILE_INVALID,
             "InternalCopyFileSlow - ZFILE_ERROR_FILE_INVALID");
        return false;
    }
    HZFILE out = nullptr;
    if (!ZFileCreateFile(target, name, static_cast<uint32_t>(size), flags, &out)) {
        Fail("InternalCopyFileSlow: ZFileCreateFile() failed\n",
             ZFILE_ERROR_CANNOT_CREATE_COPY_FILE,
             "InternalCopyFileSlow - ZFILE_ERROR_CANNOT_CREATE_COPY_FILE");
        return false;
    }
    // A time that cannot be set is only reported; the copy goes on and can still succeed.
    if (keepTime && !ZFileSetFileTime(out, from->blockEntry.fileTime))
        std::fputs("InternalCopyFileSlow: ZFileSetFileTime() failed\n", stderr);
    // The buffer is no larger than the file needs but has at least one byte: size 0 gives 1, 5000
    // gives 5000 and 1000000 gives 131072.
    std::vector<uint8_t> piece(
        static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(size, 1), kCopyPiece)));
    bool copied = true;
    for (int64_t at = std::max<int64_t>(start, 0); copied && at < size;) {
        const auto count = static_cast<uint32_t>(std::min<int64_t>(kCopyPiece, size - at));
        if (!Read(from, piece.data(), at, count)) {
            Fail("InternalCopyFileSlow: Read() failed\n", ZFILE_ERROR_COPY_READ_FAILED,
                 "InternalCopyFileSlow - ZFILE_ERROR_COPY_READ_FAILED");
            copied = false;
        } else if (!WriteAt(out, piece.data(), at - start, count)) {
            Fail("InternalCopyFileSlow: Write() failed\n", ZFILE_ERROR_COPY_WRITE_FAILED,
                 "InternalCopyFileSlow - ZFILE_ERROR_COPY_WRITE_FAILED");
            copied = false;
        }
        at += count;
    }
    // The close stands first in the expression so that it runs even after a failed piece. A failed
    // close also turns a complete copy into a failure.
    copied = ZFileCloseFile(out) && copied;
    if (!copied)
        DeleteCopy(target, name, flags);
    return copied;
}

// Presents the user-data area as a file through an entry built here. Stored size and file size are
// equal, and the whole area is opened.
bool OpenUserDataFile(ArchiveContext* context, HZFILE* out) {
    *out = nullptr;
    if (context->userDataOffset == 0 || context->userDataSize == 0) {
        FailArchive(ZFILE_ERROR_FILE_IO_ERROR, "OpenUserDataFile - ZFILE_ERROR_FILE_IO_ERROR");
        return false;
    }
    const uint32_t access = (context->openFlags & kOpenWritable) ? kFileWrite : 0u;
    BlockEntry entry{};
    // Entry positions count from the archive header, so an area in front of it gets a negative
    // one: an area at 16 with the header at 512 gives -496.
    entry.position = context->userDataOffset - context->headerOffset;
    entry.storedSize = context->userDataSize;
    entry.fileSize = context->userDataSize;
    entry.flags = access;
    IOFileRecord* record = System_Kovex::AllocateArchiveFileRecord(
        context, context->handle, kUserDataFileName, entry, access);
    if (record == nullptr)
        return false;
    *out = System_Kovex::OpenArchiveFileRecord(
        record,
        System_Kovex::GetIOStack(System_Kovex::kLayerArchiveRead | System_Kovex::kLayerBaseOffset),
        kUserDataFileName, &entry, -2, access);
    return *out != nullptr;
}

}  // namespace Corvalen::Kovex

using namespace Corvalen::Kovex;

// Does not test sector sizes or encryption bits itself, so callers must ask CanCopyFileFast first,
// as both callers in this file do.
bool System_Kovex::CopyFileFast(HZFILE source, HZARCHIVE target, const char* name, uint32_t flags) {
    IOFileRecord* record = RecordOf(source);
    if (record == nullptr || record->archive == nullptr || record->archive->handle == 0) {
        Fail("System_Kovex::CopyFileFast: sourceFile->GetOwnerArchive() returned NULL\n",
             ZFILE_ERROR_NOT_ARCHIVE, "InternalCopyFileFast - ZFILE_ERROR_NOT_ARCHIVE");
        return false;
    }
    const int64_t stored = ZFileGetFileCompressedSize(source);
    if (stored < 0) {
        Fail("System_Kovex::CopyFileFast: sourceFile->GetFileCompressedSize() failed\n",
             ZFILE_ERROR_INVALID_HANDLE, "System_Kovex::CopyFileFast - ZFILE_ERROR_INVALID_HANDLE");
        return false;
    }
    // The stored bytes begin here in the source archive. The loop below reads the archive's stream
    // directly, past the file's own layers, so nothing is decompressed on the way.
    const int64_t position = record->blockEntry.position;
    ArchiveContext* from = GetArchivePtr(record->archive->handle, true);
    if (from == nullptr)
        return false;
    IOFileRecord* stream = RecordOf(from->stream);
    System_Kovex::AddFileRecordRef(stream);

    int32_t checksumFlags = 0;
    bool copied = false;
    // The order matters: the flags are saved before they are cleared, and cleared before the new
    // entry is created. If either step fails, no entry is made.
    if (!ZFileGetChecksumFlags(target, &checksumFlags)) {
        Fail("System_Kovex::CopyFileFast: ZFileGetChecksumFlags() failed\n",
             ZFILE_ERROR_NOT_ARCHIVE, "System_Kovex::CopyFileFast - ZFILE_ERROR_NOT_ARCHIVE");
    } else if (!ZFileSetChecksumFlags(target, 0)) {
        Fail("System_Kovex::CopyFileFast: ZFileSetChecksumFlags() failed\n",
             ZFILE_ERROR_NOT_ARCHIVE, "System_Kovex::CopyFileFast - ZFILE_ERROR_NOT_ARCHIVE");
    } else {
        HZFILE out = nullptr;
        // The entry is created with the stored size, since that is how many bytes will be written:
        // a file of 10000 bytes stored in 4000 is created with 4000. The source's entry fields are
        // copied over it afterwards.
        if (!ZFileCreateFile(target, name, static_cast<uint32_t>(stored),
                             flags & ~(kBlockSingleUnit | 0x200u), &out)) {
            Fail("System_Kovex::CopyFileFast: ZFileCreateFile() failed\n",
                 ZFILE_ERROR_CANNOT_CREATE_COPY_FILE,
                 "System_Kovex::CopyFileFast - ZFILE_ERROR_CANNOT_CREATE_COPY_FILE");
        } else {
            // The new entry is the source's, at its own place.
            CopyEntryFields(RecordOf(out), record);
            std::vector<uint8_t> piece(
                static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(stored, 1), kCopyPiece)));
            copied = true;
            for (int64_t at = 0; copied && at < stored;) {
                const auto count =
                    static_cast<uint32_t>(std::min<int64_t>(kCopyPiece, stored - at));
                // Reads are offset by the entry's position, writes start at 0. With position 2048
                // and 200000 stored bytes, 131072 bytes are read at 2048 and written at 0, then
                // 68928 are read at 133120 and written at 131072.
                if (!Read(stream, piece.data(), position + at, count)) {
                    Fail("System_Kovex::CopyFileFast: Read() failed\n",
                         ZFILE_ERROR_COPY_READ_FAILED,
                         "System_Kovex::CopyFileFast - ZFILE_ERROR_COPY_READ_FAILED");
                    copied = false;
                } else if (!WriteAt(out, piece.data(), at, count)) {
                    Fail("System_Kovex::CopyFileFast: Write() failed\n",
                         ZFILE_ERROR_COPY_WRITE_FAILED,
                         "System_Kovex::CopyFileFast - ZFILE_ERROR_COPY_WRITE_FAILED");
                    copied = false;
                }
                at += count;
            }
            // The entry is closed while the checksum flags are still 0; restoring them earlier
            // would let the close see the old flags.
            copied = ZFileCloseFile(out) && copied;
            if (!copied)
                DeleteCopy(target, name, flags);
        }
        // Runs after success and failure alike, once the flags have been cleared, so the target
        // does not keep 0 for later files.
        ZFileSetChecksumFlags(target, checksumFlags);
    }
    System_Kovex::DropFileRecordRef(stream);
    ReleaseArchivePtr(from);
    return copied;
}

// A failed raw attempt is not final: the slow copy then decides the result, although the errors of
// the first attempt have already been reported.
bool ZFileCopyFile(HZFILE source, HZARCHIVE target, const char* name, uint32_t flags,
                   int64_t start) {
    if (!(flags & kFindLooseByLeaf) && CanCopyFileFast(source, target, flags, start) &&
        System_Kovex::CopyFileFast(source, target, name, flags))
        return true;
    return InternalCopyFileSlow(source, target, name, flags, false, start);
}

// A false result covers both a copy that was refused and one that failed on the way.
bool ZFileCopyFileRaw(HZFILE source, HZARCHIVE target, const char* name, uint32_t flags,
                      int64_t start) {
    return !(flags & kFindLooseByLeaf) && CanCopyFileFast(source, target, flags, start) &&
           System_Kovex::CopyFileFast(source, target, name, flags);
}

// Passes keepTime as false, as the fallback in ZFileCopyFile does, so the source's file time is
// not set on the new file.
bool ZFileCopyFileSlow(HZFILE source, HZARCHIVE target, const char* name, uint32_t flags,
                       int64_t start) {
    return InternalCopyFileSlow(source, target, name, flags, false, start);
}

bool ZFileOpenKovexCompressor(HZARCHIVE archive, uint32_t size, uint32_t flags, HZFILE* out) {
    if (out != nullptr)
        *out = nullptr;
    ArchiveLock lock(archive);
    ArchiveContext* context = lock.context();
    HZFILE file = nullptr;
    // The stream's bytes are appended to the archive, which must be changing to take them.
    if (context != nullptr && out != nullptr && context->stream != nullptr &&
        PrepareArchiveForChanges(context)) {
        // The caller's low three bits are replaced by kFileWrite, so the access cannot be chosen
        // from outside. The bits 0x400, 0x20 and 0x4 then go to the open and the others to the
        // entry, with no bit in both.
        flags = (flags & ~7u) | kFileWrite;
        const uint32_t openFlags = flags & 0x424;
        const uint32_t blockFlags = flags & ~0x424u;
        BlockEntry entry{};
        entry.position = -1;
        entry.fileSize = size;
        entry.flags = blockFlags;
        // Layers are added to the read layer by need: delta by the entry's flags, lock by the open
        // flags, and attributes when bit 1 or 4 of the archive's checksum flags is set, so a value
        // of 2 adds none.
        uint32_t mask = System_Kovex::kLayerArchiveRead;
        if (blockFlags & kDeltaBit)
            mask |= System_Kovex::kLayerDelta;
        if (openFlags & kFileLockLayer)
            mask |= System_Kovex::kLayerLock;
        if (context->checksumFlags & 5)
            mask |= System_Kovex::kLayerAttributes;
        IOFileRecord* record =
            System_Kovex::AllocateArchiveFileRecord(context, context->handle, "", entry, openFlags);
        // The record keeps its use of the archive while it is open: its bytes are written there.
        file = System_Kovex::OpenArchiveFileRecord(record, System_Kovex::GetIOStack(mask), "",
                                                   &entry, -1, openFlags);
    }
    // Every failure ends here with file still null, including a null out, which is why the
    // assignment below needs no test of its own.
    if (file == nullptr) {
        FailArchive(ZFILE_ERROR_FILE_INVALID,
                    "ZFileOpenKovexCompressor - ZFILE_ERROR_FILE_INVALID");
        return false;
    }
    *out = file;
    return true;
}

// An area larger than asked for is accepted and opened in full: asking for 60 bytes of a 100-byte
// area gives a file of 100. Asking for 0 when there is no area passes the size test but then fails
// in OpenUserDataFile.
bool ZFileCreateArchiveUserData(HZARCHIVE archive, uint32_t size, HZFILE* out) {
    if (out != nullptr)
        *out = nullptr;
    ArchiveContext* context = GetArchivePtr(archive, true);
    if (context == nullptr || out == nullptr) {
        ReleaseArchivePtr(context);
        return false;
    }
    bool made = false;
    if (context->IsDirectoryArchive() || context->IsView()) {
        made = ZFileCreateFile(archive, kUserDataFileName, size,
                               (context->openFlags & kOpenWritable) ? kFileWrite : 0u, out);
    } else if (context->userDataSize < size) {
        FailArchive(ZFILE_ERROR_INVALID_PARAMETER,
                    "ZFileCreateArchiveUserData - ZFILE_ERROR_INVALID_PARAMETER");
    } else {
        made = OpenUserDataFile(context, out);
    }
    ReleaseArchivePtr(context);
    return made;
}

bool ZFileOpenArchiveUserData(HZARCHIVE archive, HZFILE* out) {
    if (out != nullptr)
        *out = nullptr;
    ArchiveContext* context = GetArchivePtr(archive, true);
    if (context == nullptr || out == nullptr) {
        ReleaseArchivePtr(context);
        return false;
    }
    bool opened = false;
    if (context->IsDirectoryArchive() || context->IsView()) {
        // ZFileOpenFileEx does not return a bool, so its result is compared with 0.
        opened = ZFileOpenFileEx(archive, kUserDataFileName, nullptr,
                                 (context->openFlags & kOpenWritable) ? kFileWrite : 0u, out,
                                 nullptr, -1) != 0;
    } else if (context->userDataSize == 0) {
        // An empty area is caught here so that it is reported as not found; OpenUserDataFile would
        // report it as an I/O error.
        FailArchive(ZFILE_ERROR_FILE_NOT_FOUND,
                    "ZFileOpenArchiveUserData - ZFILE_ERROR_FILE_NOT_FOUND");
    } else {
        opened = OpenUserDataFile(context, out);
    }
    ReleaseArchivePtr(context);
    return opened;
}
