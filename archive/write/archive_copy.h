// Copying a file into an archive (raw, as it is stored, or by reading and writing it),
// compressor streams and the archive's user data.
//
// The raw copy moves a file's stored bytes unchanged into another archive of the same sector
// size; it is refused for files whose stored bytes depend on their key (an encryption bit:
// the key comes from the name and, with 0x20000, the place) and with flag 0x100000 or a start
// offset. The slow copy reads the file through its own stack (decompressed) and writes it
// through the target's writers. A copy that stops early deletes its half-written target.
//
// Failures write their message to standard error and push their own onto the error chain, with
// the archive last error: 108 no archive, 6 no size, 2001 the target cannot be created, 2002 a
// read failed, 2003 a write failed, 1006 a source of 4 GiB or more.
//
// Threads: the raw copy holds a use of the source archive and a reference to its stream for its
// whole duration; callers serialise changes to the target archive.
#pragma once

#include <cstdint>

#include "archive/io/io_layer.h"
#include "archive/open/archive_context.h"

namespace Corvalen::Kovex {

// Flag of the copies: the raw copy is not used.
inline constexpr uint32_t kCopyNotRaw = 0x100000;

bool CanCopyFileFast(HZFILE source, HZARCHIVE target, uint32_t flags, int64_t start);
bool InternalCopyFileSlow(HZFILE source, HZARCHIVE target, const char* name, uint32_t flags,
                          bool keepTime, int64_t start);
// The user data of a real archive as a file (entry index -2: nothing to write back).
bool OpenUserDataFile(ArchiveContext* context, HZFILE* out);

}  // namespace Corvalen::Kovex

namespace System_Kovex {
bool CopyFileFast(HZFILE source, HZARCHIVE target, const char* name, uint32_t flags);
}  // namespace System_Kovex

// The raw copy when the flags lack 0x2 and it is possible and succeeds, else the slow copy.
bool ZFileCopyFile(HZFILE source, HZARCHIVE target, const char* name, uint32_t flags,
                   int64_t start);
bool ZFileCopyFileRaw(HZFILE source, HZARCHIVE target, const char* name, uint32_t flags,
                      int64_t start);
bool ZFileCopyFileSlow(HZFILE source, HZARCHIVE target, const char* name, uint32_t flags,
                       int64_t start);

// A stream of `size` bytes written through the archive's compressing write path with no name
// and no table entry (where its bytes go is the writers' choice: the append position).
bool ZFileOpenKovexCompressor(HZARCHIVE archive, uint32_t size, uint32_t flags, HZFILE* out);

// The archive's user data as a file: for a directory archive or a view the file "(user data)";
// otherwise the user-data area, which must hold at least `size` bytes (87 otherwise).
bool ZFileCreateArchiveUserData(HZARCHIVE archive, uint32_t size, HZFILE* out);
// The same for reading (2 when the archive has no user data).
bool ZFileOpenArchiveUserData(HZARCHIVE archive, HZFILE* out);
