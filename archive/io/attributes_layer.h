// AttributesLayer (bit 0x8): the CRC-32 and/or MD5 of a file's bytes as they pass through in
// order.
//
// A file written through it gets the results stored in its block entry (and in the archive's
// block table, from which "(attributes)" is written) once the bytes up to its size have passed.
// A file marked for verification (its verify-pending byte set, the library's signature check
// on, not opened for writing) is read with its MD5 checked against the expected one (the
// archive's signature map when it holds the name, else the block entry's): the first mismatch
// of a file not yet repaired, found in one pass from byte 0, fails the read that completes the
// hash so that the file API repairs it and reads again; any other mismatch is reported to the
// signature mismatch callback and fails too. A match, or that report, clears the verify-pending
// byte in the archive.
//
// Hashing is incremental: bytes before the mark are never hashed twice, a gap before a read is
// caught up (read again below in pieces of at most 1024 bytes) when it is under 1025 bytes or at
// most a tenth of the file, and a larger gap stops hashing unless the file is read from the mark
// again. A verified file closed half read leaves its partial state in the archive, and the next
// open of the entry takes it up.
//
// Threads: the state is the record's; one reader or writer at a time (the lock layer serialises
// a shared file). The saved states are read and written under the archive's lock.
#pragma once

#include "archive/io/io_layer.h"

namespace System_Kovex {

const IOLayer& GetAttributesLayerTemplate();

// A catch-up read is taken in pieces of at most this many bytes, and a gap below it is always
// caught up.
inline constexpr uint32_t kAttributesCatchUpPiece = 1024;

}  // namespace System_Kovex
