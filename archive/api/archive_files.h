// The file side of the archive engine: finding a file by name in the open archives and as a
// loose file on disk, opening it as an HZFILE, reading it (with repair and one fallback
// attempt), loading it whole, creating a file on disk or in an archive, writing, positions,
// sizes and closing.
//
// Lookup order: with archive 0 (or flag 0x1000 from the given archive down) every open archive
// is searched in handle order, highest priority first and, for equal priorities, the latest
// opened first; the first archive that has the name wins, and a deletion marker (block flag
// 0x02000000) found there hides the file in every archive below. Archives being closed, or
// excluded from search, are skipped unless flag 0x10 is given. Flags 0x1 and 0x2 look for a
// loose file first (by the name itself, or by its last component under the base path); 0x8
// searches loose files only.
//
// Names read from archives are kept as they are ("..", leading separators and absolute forms
// included); a caller that turns one into a path on disk uses Corvalen::File::ResolveInside.
//
// Sizes are 64-bit; ZFileLoadFile refuses a file of 4 GiB or more. A read that delivers fewer
// bytes than asked sets the archive last error 38 (ZFileReadFile still answers true, with the
// count); ZFileLoadFile fails on it.
//
// Creating a file inside an archive prepares the archive for changes (write/archive_changes.h);
// in an archive not opened writable such a create fails without recording an error. Creating a
// file on disk (flag 0x2) works.
//
// Failures set the archive last error and push their message in category 4 as each function
// says. Threads: any thread; one HZFILE is used by one thread at a time, or by several when it
// was opened with flag 0x20 (the lock layer). ZFileReadFile may sleep between repair attempts.
#pragma once

#include <cstdint>

#include "archive/io/io_layer.h"
#include "archive/open/archive_context.h"

namespace Corvalen::Kovex {

// File-open and lookup flags (those the IO layers read are named in io_layer.h).
inline constexpr uint32_t kFindLooseByName = 0x1;  // create: replace an existing file
inline constexpr uint32_t kFindLooseByLeaf = 0x2;  // create: a plain file on disk
inline constexpr uint32_t kFileWrite = System_Kovex::kFileOpenWrite;  // 0x4
inline constexpr uint32_t kFindLooseOnly = 0x8;
inline constexpr uint32_t kFindAnyArchive = 0x10;  // also archives being closed or excluded
inline constexpr uint32_t kFileLockLayer = 0x20;
// Loose files opened through OpenLooseFile: uncached, through the aligned-unit cache and hook
// layers; through the write-verify layer; with write access (the archive open flag, passed on
// by ZFileOpenArchive to its host file).
inline constexpr uint32_t kFileUncached = 0x40;
inline constexpr uint32_t kFileWriteVerify = 0x80;
inline constexpr uint32_t kFileWriteAccess = kOpenWriteAccess;            // 0x8000
inline constexpr uint32_t kFileInPlace = System_Kovex::kFileOpenInPlace;  // 0x200
inline constexpr uint32_t kFileRaw = System_Kovex::kFileOpenRaw;          // 0x400
inline constexpr uint32_t kFindChain = 0x1000;  // the chain from the given archive down

// Results of GetFileBlockEntry.
inline constexpr int kLookupNotFound = 0;
inline constexpr int kLookupInArchive = 1;
inline constexpr int kLookupInDirectory = 2;  // a loose file of a directory archive
inline constexpr int kLookupOnDisk = 3;
inline constexpr int kLookupDeleted = 4;

// Looks `name` up (see the order above). `digest` (16 bytes, null or all zero: any) selects by
// MD5, `expectedStoredSize` (negative: any) by stored size. Every out pointer may be null:
// *outHandle the handle of the archive searched where it was found, *outContext that archive's
// context with one use the caller gives back (ReleaseArchivePtr), *outIndex the block index
// (result 1; else -1); `pathBuffer` (1024 bytes) receives the path of a loose file. A non-zero
// archive that does not resolve pushes "GetFileBlockEntry - Null archive handle" and gives 0.
int GetFileBlockEntry(HZARCHIVE archive, const char* name, const uint8_t* digest, uint32_t flags,
                      HZARCHIVE* outHandle, ArchiveContext** outContext, int32_t* outIndex,
                      char* pathBuffer, int64_t expectedStoredSize);

// Entry `index` of the context's block entries (the caller passes a valid index).
void GetBlockEntry(BlockEntry* out, ArchiveContext* context, uint32_t index);
void SetBlockEntry(ArchiveContext* context, uint32_t index, const BlockEntry& entry);

// Opens the entry found in `context` (through `handle`) as an archive file; null on failure.
HZFILE OpenArchiveFile(const char* name, HZARCHIVE handle, ArchiveContext* context,
                       const BlockEntry& entry, int32_t index, uint32_t flags);

// Opens one of the engine's own files ("(listfile)", "(attributes)") of this archive alone, also
// while the archive is being opened: the lookup's result, and *out the file when that is 1 and
// it opened (null otherwise). Nothing is reported for a file that is absent.
int OpenOwnFile(ArchiveContext* context, const char* name, HZFILE* out);

// The space a new file of `size` bytes takes (chunk MD5s included) reserved in the archive.
bool ReserveArchiveSpace(ArchiveContext* context, int64_t size);
// Puts `entry` into the tables as block entry `index` (appended) under a hash slot of `name`,
// growing the hash table when it is full. False (with messages on standard error) when no slot
// can be had.
bool InsertFileEntry(ArchiveContext* context, const char* name, const BlockEntry& entry,
                     uint32_t index);

// The text after the last '/' or '\' (the whole path without one; "" for null).
const char* GetLastPathComponent(const char* path);
// ResolveArchivePath of the name's last component.
void MakeLooseFilePath(const char* name, char* out);
// Copies `prefix` then `name` into the bounded buffer; whether the prefix was not empty.
bool CopyPrefixedName(const char* prefix, const char* name, char* buffer, uint32_t size);

}  // namespace Corvalen::Kovex

// --- lookup --------------------------------------------------------------------------------

// GetFileBlockEntry without the context and path outputs, with a deletion marker (4) given as
// not found (0).
int ZFileFindFile(HZARCHIVE archive, const char* name, const uint8_t* digest, uint32_t flags,
                  HZARCHIVE* outHandle, int32_t* outIndex, int64_t expectedStoredSize);
// The same with any digest and size; *outHandle (may be null) the archive where it was found.
int ZFileFindFile(HZARCHIVE archive, const char* name, uint32_t flags, HZARCHIVE* outHandle);
// True only when found in an archive's tables; *outContext (with a use) and *entry are set.
bool ZFileFindFileEntry(HZARCHIVE archive, const char* name, const uint8_t* digest, uint32_t flags,
                        HZARCHIVE* outHandle, Corvalen::Kovex::ArchiveContext** outContext,
                        Corvalen::Kovex::BlockEntry* entry);
bool ZFileHasDeletionMarker(HZARCHIVE archive, const char* name, uint32_t flags);
// Across every open archive: false when A is in no archive's tables; true when B is in none;
// otherwise whether A's archive ranks above B's (higher priority, or the same and opened later).
bool ZFileRanksAbove(const char* nameA, const char* nameB);

// --- open ----------------------------------------------------------------------------------

// 0 failure, 1 opened from an archive, 2 opened as a loose file. `entryIndex` is not used.
// Failures: 2 not found or only a deletion marker; 1006 an unusable entry; 104 the open of the
// found file failed; each pushes "ZFileOpenFileEx - <name>" when the name is not empty.
int ZFileOpenFileEx(HZARCHIVE archive, const char* name, const uint8_t* digest, uint32_t flags,
                    HZFILE* out, const int32_t* entryIndex, int64_t expectedStoredSize);
int ZFileOpenFile(HZARCHIVE archive, const char* name, uint32_t flags, HZFILE* out);
// Archive 0 with the default search flags (ZFileGetDefaultSearchFlags).
int ZFileOpenFileByName(const char* name, HZFILE* out);
int ZFileOpenFileByNameEx(const char* name, const uint8_t* digest, HZFILE* out);
// The same name again: through the archive it was opened through with flag 0x10, or as a loose
// file by name.
int ZFileReopenFile(HZFILE file, HZFILE* out);

// --- read and write ------------------------------------------------------------------------

// Reads up to `length` bytes at the file's position, which moves on by the count. At or past
// the end: last error 38, and true with count 0 when `count` is given, else false. A failed
// read is retried after repair (up to 5 times, sleeping 100, 200, 500, 1000 and 1000 ms) or,
// when repair fails at once, once more as a fallback read unless that is disabled; a read that
// still fails pushes "ZFileReadFile - <file> - <archive>" (or "ZFileReadFile - <file>").
bool ZFileReadFile(HZFILE file, void* buffer, uint32_t length, uint32_t* count);
// The calling thread's fallback-read flag (1 while ZFileReadFile makes its fallback attempt).
uint8_t* ZFileGetFallbackReadFlag();
void ZFileSetFallbackReadFlag(uint8_t value);

// Opens, reads and closes the file. *buffer (malloc'd, freed with ZFileUnloadFile) holds the
// file and `extra` zero bytes after it; null on failure. A file of 4 GiB or more, and a read
// that delivers fewer bytes than the file has, fail.
bool ZFileLoadFile(HZARCHIVE archive, const char* name, void** buffer, uint32_t* size,
                   uint32_t extra, uint32_t flags);
bool ZFileUnloadFile(void* buffer);
// The same into `buffer`, which must hold `capacity` bytes: fails when size + extra does not fit.
bool ZFileLoadFileInto(HZARCHIVE archive, const char* name, void* buffer, uint64_t capacity,
                       uint32_t* size, uint32_t extra, uint32_t flags);

// One write at the file's position, which moves on by `length` on success.
bool ZFileWriteFile(HZFILE file, const void* buffer, uint32_t length);
// Flag 0x2: a plain file on disk at `name` (relative to the base path unless absolute), its
// folders created; an existing file is replaced with flag 0x1 and makes the create fail
// without it (1006, nothing pushed). Otherwise a file inside the archive (see above). A name
// holding a line feed or carriage return is refused.
bool ZFileCreateFile(HZARCHIVE archive, const char* name, uint32_t size, uint32_t flags,
                     HZFILE* out);

// --- positions and sizes -------------------------------------------------------------------

int64_t ZFileGetFilePointer(HZFILE file);  // -1 without a record
void ZFileSetFilePointer(HZFILE file, int64_t position);
// Origin 1 from the position, 2 from the size, else from 0; never below 0.
int64_t ZFileSeekFile(HZFILE file, int64_t offset, int32_t origin);
int64_t ZFileGetFileSize(HZFILE file);     // -1 when unknown
uint32_t ZFileGetFileSize32(HZFILE file);  // 0xFFFFFFFF when unknown
bool ZFileSetFileSize(HZFILE file, int64_t size);
bool ZFileFlushFile(HZFILE file);
// The MD5 kept in the file's block entry (zeros when none); true when it is not all zero.
bool ZFileGetFileMD5(HZFILE file, uint8_t* md5);

// --- close ---------------------------------------------------------------------------------

// Drops the file; false when that was its last reference and closing it failed (a written file
// whose last bytes or tables could not be written). Null is accepted (true).
bool ZFileCloseFile(HZFILE file);
bool ZFileCloseFileAndPurge(HZFILE file);
bool ZFilePurgeFile(HZFILE file);
// Drops the file's record and leaves the handle empty (not deleted).
bool ZFileReleaseFile(HZFILE file);

// Copies at most size - 1 bytes with every '\' turned into '/'; returns the buffer.
char* ZFileMakeNativePath(const char* path, char* buffer, int32_t size);
