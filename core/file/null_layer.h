// The bottom layer of the default stack: every slot answers false without touching the last
// error, except Shutdown, which answers true. A request that falls through every layer above
// therefore fails silently.
#pragma once

#include "core/file/layer_stack.h"

extern const Corvalen::File::FileSystemOps FileStack_Null;
