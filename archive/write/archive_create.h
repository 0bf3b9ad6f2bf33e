// Creating archives. A new archive starts in the changing state: its first header and its
// journal are written, its close hook is WriteArchiveChanges (table_writing.h) and its name
// list is in use once; files are then created in it with ZFileCreateFile (archive_files.h) and
// the tables are written when the last use of the archive ends.
//
// Layout of a new archive: without user data the header is at 0; with user data of u bytes a
// user-data header {"ZQV" 0x1B, u, o} stands at 0 and the archive header at o = (u + 12)
// rounded up to 512 (with chunk MD5s whose chunk is below that offset, u first grows by the
// digests of o - 1 bytes and o is rounded up again). Format version 3 (208-byte header) when
// asked for or when a raw chunk size is given, else 1 (44 bytes).
//
// Choices:
// - The sector size must be 512 times a power of two (at most 512 << 15): the header keeps
//   only its shift, so any other size could not be read back. Other sizes are refused
//   (110 from ZFileCreateArchiveBasic, thread last error 3 from ZFileCreateArchive).
// - A journal left beside the path by an earlier archive is removed first: the new file
//   replaces that archive, and the old journal would otherwise be applied to the new one.
// - The first header counts its tables at the end of the header (header-relative, as every
//   position of the archive); until the archive is closed it has no tables.
//
// Failures: ZFileCreateArchive sets the thread's last error 3 and pushes "ZFileCreateArchive -
// <path>" (category 1); ZFileCreateArchiveBasic sets the archive last error 110 and pushes
// "ZFileCreateArchive - ZFILE_ERROR_INVALID_PARAMETERS - <path>" and deletes the file; no free
// handle slot sets the thread's last error 2201 ("ZFileCreateArchive - Out of Archive Handles").
//
// Threads: any thread; the new archive is the caller's until its handle is handed out.
#pragma once

#include <cstdint>

#include "archive/open/archive_context.h"
#include "core/file/preallocate.h"

namespace Corvalen::Kovex {

// The settings of the archive itself (InitArchiveSettings fills the defaults below).
struct ArchiveSettings {
    uint32_t sectorSize = 16384;
    uint32_t reserved = 0;
    bool compressTables = false;
    bool wantVersion3 = false;
    int32_t rawChunkSize = 0;  // above 0: per-chunk MD5s (and version 3)
    bool setSizeAtClose = true;
    int64_t minimumSizeAtClose = 0;
};

struct ArchiveCreateSettings {
    int32_t priority = 0;
    int32_t userDataSize = 0;  // 0: no user-data header
    // Open-mode flags of the new file (0x407 is always added); 0x2000 and 0x4000 preallocate
    // fast or slow. Not set by InitArchiveCreateSettings.
    uint32_t fileFlags = 0;
    ArchiveSettings archive;
    File::PreallocateRequest preallocation;
};

void InitArchiveSettings(ArchiveSettings* settings);
void InitArchiveCreateSettings(ArchiveCreateSettings* settings);

// The new file prepared: preallocated with 0x2000 / 0x4000 in `flags` (the request's result is
// left in it), otherwise created or truncated through the file API (result 2; 1 when that
// failed).
bool PreallocateArchiveFile(const char* path, uint32_t flags, File::PreallocateRequest* request);

// A plain file opened read and write through the disk layer (and the lock layer with flag
// 0x20): created new, or with flag 0x1 created or truncated.
HZFILE CreateLooseFile(const char* path, uint32_t flags);

// The archive made over `file` (which stays the caller's), named `name`; `settings` null
// takes sector size 4096 and no options.
bool CreateArchiveCore(HZFILE file, const char* name, int32_t priority, int32_t userDataSize,
                       HZARCHIVE* out, const ArchiveSettings* settings);

// Writes the user-data header of `userDataSize` bytes at the new file's start and places the
// archive header after it.
bool WriteUserDataHeader(ArchiveContext* context, uint32_t userDataSize);

}  // namespace Corvalen::Kovex

// Creates (or truncates) the archive at `path`. *out is the new archive's handle.
bool ZFileCreateArchive(const char* path, HZARCHIVE* out,
                        const Corvalen::Kovex::ArchiveCreateSettings& settings);
// The same with a file that must not exist yet.
bool ZFileCreateArchiveBasic(const char* path, int32_t priority, int32_t userDataSize,
                             HZARCHIVE* out, const Corvalen::Kovex::ArchiveSettings* settings);
