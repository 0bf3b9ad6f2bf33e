// The private data a streaming stream record points at (StreamRecord::extension). The POSIX
// layer reads two things of it: when `layerOwnsSizes` is not zero it leaves the record's sizes
// alone, and GetStreamInfoOrExtension answers the FileInfo kept here.
#pragma once

#include <cstdint>

#include "core/file/file_types.h"

namespace Corvalen::Streaming {

struct StreamExtension {
    uint64_t reserved0;
    uint64_t layerOwnsSizes;  // non-zero: the streaming layer keeps the record's sizes
    uint64_t reserved2;
    Corvalen::File::FileInfo info;  // the streamed file as the manifest describes it
};

}  // namespace Corvalen::Streaming
