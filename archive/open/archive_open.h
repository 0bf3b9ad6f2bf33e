// Opening archives: from a path, over a file already open through the engine, as a directory
// of loose files, or as a view on part of an open archive; finding an open archive by name;
// opening loose files through an IO stack; and the small accessors of open archives.
//
// The header search (OpenArchive) probes the file at 0, 512, 1024, ... in a 4096-byte window.
// A user-data header sends it on by its header offset (one whose header offset is 0 counts as
// no header, so the search always moves on). A candidate header is decoded (layout.h), its MD5
// checked when it is version 3 or above, and validated against the host file: every table and
// the archive itself must lie between the header and the end of the host file, the tables
// inside the archive, the counts at most kMaxTableEntries, a compressed table's entries at most
// kMaxTableExpansion times its stored bytes, and the sector shift at most kMaxSectorShift. A
// header that fails any test is no header and the search goes on. Names read from the archive
// later are kept as they are: whoever turns one into a path must use
// Corvalen::File::ResolveInside (core/file/path_forms.h).
//
// Failures set the archive last error (except 2201, which sets the thread's) and push their
// message in category 4: 2 file not found, 2012 open failed (also: a header of version 4 or
// above opened writable, which the writer could not write back), 87 a priority above 0xFFFF,
// 2201 out of handles, 2100 not local or an HTTP error, 108 not an archive, 2200 the tables
// cannot be read. A failed open leaves no slot, context or file reference behind.
//
// Threads: opens may run on any thread at once (see archive_handles.h for the slot claim).
#pragma once

#include <cstdint>

#include "archive/open/archive_context.h"

namespace Corvalen::File {
struct StreamRecord;
}

// Opens the archive at `path` (a relative path that does not exist is tried again joined to
// the library base path; a directory opens as a directory archive). *out is 0 first and the
// handle on success.
bool ZFileOpenArchive(const char* path, int32_t priority, uint32_t openFlags, HZARCHIVE* out);
// Opens an archive over `file`, which stays the caller's (the archive takes its own reference
// and sets the file's base offset to the header found). `name` is kept as the archive's name.
bool ZFileOpenArchiveFromFile(HZFILE file, const char* name, int32_t priority, uint32_t openFlags,
                              HZARCHIVE* out);
// A directory as an archive of loose files; nothing is read.
bool ZFileOpenDirectoryArchive(const char* path, int32_t priority, uint32_t openFlags,
                               HZARCHIVE* out);
// A view on the part of `parent` below `subPath`. A view of a view refers to the root
// archive; a view of a directory archive is the archive at the joined path. *out is 0 first.
bool ZFileOpenArchiveView(HZARCHIVE parent, const char* subPath, int32_t priority, HZARCHIVE* out);

// The file's name as kept in its record; "" when the handle holds none.
const char* ZFileGetFileName(HZFILE file);
// The core stream under the file's layer stack (a disk file's own, an archive file's archive's),
// or null.
Corvalen::File::StreamRecord* ZFileGetBaseFile(HZFILE file);

// Accessors of an open archive; each resolves the handle with a use and releases it.
// A new handle on the archive's own file (another reference), or null.
HZFILE ZFileGetArchiveFile(HZARCHIVE archive);
bool ZFileGetArchiveHeaderOffset(HZARCHIVE archive, int64_t* out);
uint32_t ZFileGetArchiveSectorSize(HZARCHIVE archive);  // 4096 for an invalid handle
uint32_t ZFileGetArchiveHeaderSize(HZARCHIVE archive);  // 0 for an invalid handle
// The raw chunk size when the header size is 208, else 0.
uint32_t ZFileGetArchiveRawChunkSize(HZARCHIVE archive);
int32_t ZFileGetRequestedChunkSize(HZARCHIVE archive);
// Asks the archive stream's stack to reopen its file by name (under ArchiveLock).
bool ZFileReopenArchive(HZARCHIVE archive);

namespace Corvalen::Kovex {

// The header search and validation behind ZFileOpenArchiveFromFile, on a context that holds
// its slot and stream.
bool OpenArchive(ArchiveContext* context, uint32_t openFlags, HZARCHIVE* out, HZFILE file);

// An archive already open under `fileName` (and `subPath`, "" for null), compared without
// regard to case; 0 when none.
HZARCHIVE FindOpenArchive(const char* fileName, const char* subPath);
HZARCHIVE FindOpenArchive(const char* fileName);

// Opens a disk file through an IO stack. Of the file-open flags (archive_files.h) it acts on:
// kFileWrite read and write (created when missing), kFileWriteAccess write access,
// kFileUncached uncached with the aligned-unit and hook layers, kFileLockLayer the lock layer,
// kFileWriteVerify the write-verify layer. `name` is the file's name for messages; the disk layer
// keeps the path. Null on failure (the core file layer's error stays on the chain).
HZFILE OpenLooseFile(const char* path, uint32_t flags, const char* name);
// The disk file at `path` opened with file mode `mode` through the IO stack of `layers` (a mask
// of System_Kovex layer bits), `name` kept for messages. Null on failure.
HZFILE OpenThroughStack(uint32_t layers, const char* path, const char* name, uint32_t mode);

// `name` joined to the library base path and made absolute, into `out` (1024 bytes).
const char* ResolveArchivePath(const char* name, char* out);

// Whether a range of a core stream is present locally; 1 unless a locality query is installed
// and answers otherwise (null streams are local).
int IsRangeLocal(File::StreamRecord* stream, int64_t offset, int64_t length);
// Installed by streaming storage when it starts; null removes it.
using RangeLocalityQuery = int (*)(File::StreamRecord* stream, int64_t offset, int64_t length);
void SetRangeLocalityQuery(RangeLocalityQuery query);
// Whether every piece of the patch chain of the delta file `name` in `archive` is local: 1 yes,
// 0 a piece is not, -1 a piece cannot be found. The chain is followed by streaming storage's
// bridge (it reads patch headers the engine's lookups find), which installs the query when it
// starts; without one every chain is local, like every range.
using PatchChainLocalityQuery = int (*)(HZARCHIVE archive, const char* name);
void SetPatchChainLocalityQuery(PatchChainLocalityQuery query);
int IsPatchChainLocal(HZARCHIVE archive, const char* name);

// Asks the file's stack to reopen it by its name.
bool ReopenFile(HZFILE file);
// Another handle on the same record (its reference count rises by 1); null for null.
HZFILE DuplicateFileHandle(HZFILE file);
// Copies at most capacity - 1 characters with every '/' turned into '\', always terminated.
void CopyWithBackslashes(char* destination, const char* source, uint32_t capacity);

}  // namespace Corvalen::Kovex
