// The write journal: before an archive is changed in place, its header and its tail (from the
// first of "(attributes)", "(listfile)" and "(signature)" to the archive's end: those files and
// the tables after them) are copied into a file beside it, named after the archive's path with
// ".writeCacheBackup" appended; a change that completes deletes it, and the next writable open
// of an archive whose change was interrupted puts the old header and tail back and cuts the
// file to the old end.
//
// Journal file (offsets in the journal; "host" offsets are offsets in the archive's file):
//   0  8  header offset (host, signed)     16  8  tail offset (host, signed)
//   8  4  header size (32, 44 or 208)      24  4  tail length
//  12  4  reserved                         28  4  reserved
//  32     the header bytes, then the tail bytes, then the MD5 of every byte before it (16).
// Its size is exactly 32 + header size + tail length + 16.
//
// Choices:
// - A journal is applied only through an archive file opened for writing. An open without
//   write access that finds a journal which verifies leaves it in place and fails (the
//   archive's header was zeroed when the change began, so it could not be read anyway): the
//   archive is restored by the next writable open. A journal that does not verify is removed
//   by a writable open (and left alone by a read-only one), and the archive opens as it is.
// - A journal whose copies back or whose final flush fail is kept, and the open fails, so the
//   old state is never thrown away while the archive does not hold it again.
// - WriteArchiveJournal flushes the journal to its medium before it reports success: the caller
//   zeroes the archive's header next.
// - Journal failures push nothing; the callers report what they make of them.
//
// Threads: on the caller's thread, under the archive's lock (writing) or before the archive
// has a handle (restoring).
#pragma once

#include <cstdint>
#include <string>

#include "archive/open/archive_context.h"

namespace Corvalen::Kovex {

inline constexpr const char kJournalSuffix[] = ".writeCacheBackup";
inline constexpr uint32_t kJournalRecordSize = 32;

// The archive path with ".writeCacheBackup" appended.
std::string JournalPath(const char* archivePath);

// The header-relative position from which the journal saves the archive's tail: the lowest
// position of the internal files, or the archive's end when none lies inside the archive.
int64_t JournalTailStart(ArchiveContext* context);

// Writes the journal of a context about to change (archive open flag 0x10, an archive stream
// with a name, no close hook yet). False, with nothing left behind, when any step fails or a
// journal exists already (which is left as it is).
bool WriteArchiveJournal(ArchiveContext* context);

enum class JournalRestore {
    kNone,       // no journal at the archive's path
    kRestored,   // the old header and tail are back and the journal is gone
    kDiscarded,  // the journal did not verify (removed when the file is writable)
    kPending,    // a good journal and an archive file without write access: kept
    kFailed,     // putting the old state back failed: the journal is kept
};

// Restores the archive opened as `archiveFile` (its IO stack starting at the host file's
// offset 0) from its journal; `writable` tells whether the file was opened for writing.
JournalRestore RestoreArchiveJournal(HZFILE archiveFile, bool writable);

// Deletes the journal of the archive at `archivePath`, whether or not there is one.
void DeleteArchiveJournal(const char* archivePath);

// Reads the first `length` bytes of the journal stream and takes their MD5; false when fewer
// bytes can be read.
bool JournalMD5(File::StreamRecord* journal, int64_t length, uint8_t* out);

}  // namespace Corvalen::Kovex
