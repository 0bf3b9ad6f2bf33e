// The base IO layers: where a file's bytes come from (a file on disk, a file inside an
// archive, a byte buffer) and the layer that shifts positions by the record's base offset.
//
//   DiskLayer (0x1)         slots 0-8 over the core file API: the record's lower file is the
//                           core stream, its name a heap copy of the opened path, both block
//                           sizes the file's size.
//   ArchiveReadLayer (0x2)  slots 0-6 and 10: a file stored in an archive, read and written
//                           through its IO handler, failures handed to its error handler
//                           (archive_read_layer.cpp gives the rules).
//   MemoryLayer (0x4)       slots 0-6 over a MemoryBuffer: shared when the open's buffer
//                           field names one, else a new zero-filled one of 32768 bytes that the
//                           file owns and frees at close. Sizes stay at or below 0xFFFFFFFF.
//   BaseOffsetLayer         slots 2, 3, 5, 6: read, write and set size add the record's base
//                           offset, get size subtracts it; present unless the mask has 0x8000.
//
// None of these layers locks; see io_layer.h for the threading rules of a record.
#pragma once

#include <cstdint>

#include "archive/io/io_layer.h"

namespace System_Kovex {

const IOLayer& GetDiskLayerTemplate();
const IOLayer& GetArchiveReadLayerTemplate();
const IOLayer& GetMemoryLayerTemplate();
const IOLayer& GetBaseOffsetLayerTemplate();

// What the archive read layer's open takes before it makes the handlers, shared with the
// metadata layer, whose open makes none: the request's block entry, entry index and name go into
// the record, and a use is taken of the handle the file was opened through when it is not the
// context's own (a view) and of the context's own slot. False (nothing taken) when that handle
// no longer resolves. ReleaseFileArchiveRefs gives the uses back.
bool TakeArchiveFile(IOFileRecord* record, const IORequest* request);

// The bytes of a memory file. A buffer shared by several files lives as long as its creator.
struct MemoryBuffer {
    uint64_t size;
    uint8_t* data;  // malloc'd; null when the size is 0
};

// The size of a buffer a memory file makes for itself.
inline constexpr uint64_t kNewMemoryFileSize = 32768;

// Opens a file over `shared` (not owned; null: the file makes and owns its own buffer) through
// the memory stack (0x4). Null when the stack or memory cannot be had. Close it with
// ReleaseFileHandle.
HZFILERecord* OpenMemoryFile(MemoryBuffer* shared);

}  // namespace System_Kovex
