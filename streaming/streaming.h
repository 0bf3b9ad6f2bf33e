// What the core library asks of streaming storage. Until streaming storage is built, streaming
// is never initialised, so every byte range is local.
#pragma once

#include <cstdint>

#include "core/file/file_types.h"

// Whether streaming storage is initialised and was not shut down since.
inline bool IsStreamingInitialized() {
    return false;
}

// Whether that byte range of the stream is present locally: true when streaming is not
// initialised or the stream has no streaming storage.
inline bool IsRangeLocal(Corvalen::File::StreamRecord* /*stream*/, int64_t /*offset*/,
                         int64_t /*length*/) {
    return true;
}
