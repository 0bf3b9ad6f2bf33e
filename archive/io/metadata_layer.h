// MetadataLayer (bit 0x200): the layer of files whose block flags carry a patch bit (0x00F00000).
// Its open takes the entry, name and archive uses as the archive read layer does but makes no
// handler; the first read (or the open itself, with open flag 0x2000 on the file or the archive)
// reads the file's 28-byte delta header from the start of its stored bytes, checks it (byte 2 is
// 0, the value at offset 4 is 0x80000000) and moves the file to the delta stack, handing the
// header to the delta layer's open (delta_layer.h). Get size answers the entry's file size
// without switching.
//
// Failures (104 for a header that cannot be read or is shorter than 28 bytes, 131 for a damaged
// one) leave the file on the metadata stack; the next read tries again.
//
// Threads: the caller's record, one user at a time.
#pragma once

#include "archive/io/io_layer.h"

namespace System_Kovex {

const IOLayer& GetMetadataLayerTemplate();

// The layer of `stack` whose own bit is `bit` (the masks below it lack the bit), or null.
IOLayer* FindLayer(IOLayer* stack, uint32_t bit);

// The switch to the delta stack; true when the file is switched (or was already).
bool ReadAndInitializeMetadata(IOFileRecord* record);

}  // namespace System_Kovex
