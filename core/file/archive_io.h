// The archive engine's open files as the core file utilities reach them: the IO ends of
// CopyStreamRange's copy record, SetIOHandleSize and FlushIOHandle (core/file/file_utils.h).
//
// An IO handle is a cell holding the archive engine's record of an open file; a null handle,
// or a cell holding null, is no file. The record's type belongs to the archive engine and is
// opaque here. The archive engine stands above the core, so the core owns this table of
// operations and the archive engine sets it when it starts. While none is set, no file can be
// served: every operation on a handle with a record answers false.
//
// Threads: any thread; a handle is used by one thread at a time (the caller serialises). The
// table handed to SetArchiveIO is not copied: it must stay alive and unchanged while it is set
// (a static table).
#pragma once

#include <cstdint>

namespace System_Kovex {

struct IOFileRecord;  // the archive engine's record of an open file (archive/io/io_layer.h)
using IOHandle = IOFileRecord* const*;

}  // namespace System_Kovex

namespace Corvalen::File {

// Each operation gets a handle whose cell holds a record and answers whether it succeeded.
struct ArchiveIOOps {
    // Reads up to *count bytes at `offset` into `buffer`; *count becomes the bytes read.
    bool (*read)(System_Kovex::IOHandle handle, void* buffer, int64_t offset, int32_t* count);
    // Writes `count` bytes of `buffer` at `offset`.
    bool (*write)(System_Kovex::IOHandle handle, const void* buffer, int64_t offset, int32_t count);
    // Makes the file `size` bytes long.
    bool (*setSize)(System_Kovex::IOHandle handle, int64_t size);
    // Writes what the file holds back to its medium.
    bool (*flush)(System_Kovex::IOHandle handle);
};

// Makes `ops` the table the core uses; null clears it.
void SetArchiveIO(const ArchiveIOOps* ops);

}  // namespace Corvalen::File
