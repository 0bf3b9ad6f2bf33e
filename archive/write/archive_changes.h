// Changing an open archive: preparing it for changes, removing and deleting files, marking a
// file deleted, file times, copying entry fields, verify marks, file signatures and the lookup
// of an entry by its MD5.
//
// An archive becomes changing at its first change (PrepareArchiveForChanges): its tables are
// loaded, the write journal is written (write_journal.h), the change floor and the append
// position are set (archive_space.h), the name list is taken into use, the first 8 bytes of
// the header (magic and size) are zeroed on disk, so an interrupted change leaves no header
// that would be believed, the internal files "(attributes)", "(signature)" and "(listfile)" are
// taken out of the tables (WriteArchiveChanges writes them anew) and WriteArchiveChanges
// becomes the close hook. Choices:
// - A change never begins without its journal: when the journal cannot be written (or the
//   header cannot be zeroed) the archive stays as it is and the preparation fails.
// - An archive whose tables could not be loaded is not changed (it would be written back
//   empty), nor one that holds only HET and BET tables.
//
// Threads: PrepareArchiveForChanges and RemoveFileEntry run under the archive's own mutex
// (their callers hold it); the file-entry functions take no lock (callers serialise changes
// to one file).
#pragma once

#include <cstdint>

#include "archive/io/io_layer.h"
#include "archive/open/archive_context.h"

namespace Corvalen::Kovex {

// False for an archive not opened writable (open flag 0x10); true without doing anything for a
// directory archive and for an archive already changing.
bool PrepareArchiveForChanges(ArchiveContext* context);

// Takes `name` (found at hash slot `slot`, or looked up when it is -1) out of the tables: its
// names leave the name list, its slot becomes empty (when the next slot is) or deleted, its
// entry loses the exists flag; when its room ends at the append position the append position
// moves back over it. False when the name is not there.
bool RemoveFileEntry(ArchiveContext* context, const char* name, int32_t slot = -1);

// Among the entries whose MD5 is `digest`: the lowest index (start -1), or the lowest at or above
// `start`; 0xFFFFFFFF when none.
uint32_t FindEntryByMD5(ArchiveContext* context, const uint8_t* digest, int32_t start);

// Registers `signature` (an expected MD5) for the file `name` of the open archives and marks
// its entry verify-pending. False (pushing "SetFileSignature - GetFileBlockEntry returns <r>")
// unless the name is found in an archive's tables.
bool SetFileSignature(const char* name, const uint8_t* signature);

// Copies `from`'s entry sizes, flags, time, CRC32, MD5, verify and delta bytes into `to`'s entry
// and, when `to` has a valid index, into its archive's table.
void CopyEntryFields(System_Kovex::IOFileRecord* to, const System_Kovex::IOFileRecord* from);

}  // namespace Corvalen::Kovex

// 0 failure, 1 removed from an archive, 2 deleted on disk. Flags 0x2, or no archive without
// flag 0x8: 87. Not found or a deletion marker: 2. A disk file that cannot be deleted, an
// archive that cannot be changed (unless opened with 0x10000) or a removal that fails: 104.
int ZFileDeleteFile(HZARCHIVE archive, const char* name, uint32_t flags);
// Creates `name` empty with the exists and deleted flags (0x82000000): a deletion marker that
// hides the name in every archive of lower priority. False for a directory archive.
bool ZFileMarkFileDeleted(HZARCHIVE archive, const char* name);
// The entry's time (the archive is prepared for changes first); false without an archive file.
bool ZFileSetFileTime(HZFILE file, uint64_t time);
// *time = the entry's time (0 without a record); true when it is not 0.
bool ZFileGetFileTime(HZFILE file, uint64_t* time);
// Copies the source entry's sizes, flags, time, CRC32, MD5, verify and delta bytes into the
// target's and into the target archive's table (not for an entry without an index).
void ZFileCopyEntryFields(HZFILE target, HZFILE source);
// Clears the verify-pending mark of every entry of every open archive that is not a view.
void ZFileClearVerifyMarks();
// The handle the file counts as opened through (a use of it is held while it differs from the
// file's own archive).
void ZFileSetFileArchiveHandle(HZFILE file, HZARCHIVE handle);
// Whether `name`, found in an archive's tables, waits for its signature to be checked.
bool ZFileHasSignature(const char* name);
