// LockLayer (bit 0x10, always the top of a stack): every operation on one file (read, write,
// flush, get and set size, seek, reopen, purge) runs under the file's own recursive mutex, made
// at open and destroyed at close, so threads that share an HZFILE never interleave inside one
// operation, and an operation that calls back into the same file on the same thread does not
// deadlock. Open, close and the physical span are not locked.
#pragma once

#include "archive/io/io_layer.h"

namespace System_Kovex {

const IOLayer& GetLockLayerTemplate();

}  // namespace System_Kovex
