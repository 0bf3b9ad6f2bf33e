// Small facts an archive can be asked about, and its patch metadata: the free-form bytes of the
// special file "(patch_metadata)" of an archive that belongs to a patch set, loaded once per open
// archive and handed out whole.
//
// Every handle-taking function resolves the handle with a use (GetArchivePtr) for its duration;
// a handle that does not resolve is reported there (error 6) and answered with false or 0.
//
// Threads: any thread. LoadPatchMetadata runs under the context's patch-metadata lock, so the
// file is loaded once however many threads ask; the loaded bytes never change afterwards.
#pragma once

#include <cstdint>

#include "archive/format/layout.h"
#include "archive/open/archive_context.h"
#include "core/util/inline_byte_buffer.h"

namespace Corvalen::Kovex {

// Loads "(patch_metadata)" once: true when it is loaded. An archive without the file, or one
// whose file cannot be read, answers false and is tried again by the next call. A file that
// would unfold past 1100 times its stored bytes, or to 4 GiB or more, is not loaded.
bool LoadPatchMetadata(ArchiveContext* context);

// Whether the archive can be written: it has its stream, no close hook is installed, the
// stream's record (when it has one) has a name, and it was opened writable (open flag 0x10).
bool IsArchiveWritable(const ArchiveContext* context);

}  // namespace Corvalen::Kovex

// The patch metadata into `out`: its bytes and one zero byte after them. False for a handle that
// does not resolve or an archive without readable metadata; `out` is then left as it was.
bool ZFileGetPatchMetadata(HZARCHIVE archive, Corvalen::Util::InlineByteBuffer<4096>* out);
// The archive's format version; 0 for a handle that does not resolve.
uint16_t ZFileGetArchiveVersion(HZARCHIVE archive);
// Whether the archive's "(attributes)" carry the per-file patch-bit column.
bool ZFileHasPatchBits(HZARCHIVE archive);
