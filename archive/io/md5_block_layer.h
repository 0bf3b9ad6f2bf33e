// Md5BlockLayer (bit 0x4000): the check of an archive file's stored bytes against their chunk
// MD5s, in archives with a raw chunk size R of at least 1. Digest j covers stored bytes
// [j * R, min((j + 1) * R, D)) of a file with D stored bytes (its compressed size, or its file
// size when that is 0); the digest table sits at stored offset D.
//
// The layer is not pushed onto a file's stack: AttachMd5Validation splices a record M of its own
// (stack 0x4000) between the file's IO handler and the archive's own file. The handler's reads
// of stored bytes go to M, which reads them through a plain IOHandler of its own and checks each
// chunk the read touches (reading the partial chunks at its ends as well). A chunk that does not
// match is handed to M's error handler (repair on demand, unless repair is disabled) up to three
// times; a read that cannot be checked fails with 1006 and the digest table is read again next
// time. Writes through M digest what is written and the table is appended at close.
//
// Offsets reaching M count from the start of the archive's file; M works with the stored offset
// a = offset - the file's block position. A read must lie inside [0, D), and the stored bytes and
// their digests inside the archive: anything else fails before a byte or a digest is read.
// Requests with flag 0x1 are read through M's handler without a check.
//
// Ownership: M is held by the file's handler alone (its one reference); M's close deletes its
// handler and error handler.
// Threads: one file handler, one user at a time (the lock layer serialises a shared file).
#pragma once

#include <cstdint>

#include "archive/format/layout.h"
#include "archive/io/io_layer.h"

namespace System_Kovex {

const IOLayer& GetMd5BlockLayerTemplate();

// Read flag: the read passes without a check.
inline constexpr uint32_t kReadUnchecked = 0x1;

// A record with the stack 0x4000 over `entry` with chunk size `chunkSize`; its IO_OP_OPEN made
// the state (write mode with file-open flag 0x4). Null when the chunk size is 0, the entry's
// chunks do not fit 32 bits or memory is short. It has no handler yet.
IOFileRecord* OpenMd5BlockRecord(const Corvalen::Kovex::BlockEntry& entry, uint32_t chunkSize,
                                 uint32_t fileOpenFlags);

// The splice under `file`. A file without an IO handler first gets a plain heap IOHandler over
// the archive's own file; *madeHandlerFor (may be null) is then set to `file` (else null) and
// the caller deletes that handler when it no longer needs it. False (nothing changed) when M
// cannot be made.
bool AttachMd5ValidationTo(IOFileRecord* file, uint32_t chunkSize, uint32_t fileOpenFlags,
                           IOFileRecord** madeHandlerFor);

// The block position the state of M counts stored offsets from. Writers call it on their lower
// record whenever they give a file its place; a record that is not an M (or null) is left alone.
void SetMd5BlockBase(IOFileRecord* md5Record, int64_t position);

}  // namespace System_Kovex

namespace Corvalen::Kovex {

// Puts the per-chunk MD5 check under an archive file just opened in an archive with chunk
// MD5s; false fails the open.
bool AttachMd5Validation(HZFILE file, uint32_t rawChunkSize, uint32_t fileOpenFlags);

}  // namespace Corvalen::Kovex
