// Whole-range reads and writes of the partial files' streams, in pieces the file API takes.
//
// Threads: a stream is used by one thread at a time (the partial file's writer or reader).
#pragma once

#include <cstdint>

#include "core/file/file_types.h"

namespace Corvalen::Storage {

// Every byte of the range, or false (a short or failed read or write).
bool ReadAll(File::StreamRecord* stream, void* buffer, int64_t offset, int64_t length);
bool WriteAll(File::StreamRecord* stream, const void* buffer, int64_t offset, int64_t length);
// The stream's size, -1 when its information cannot be read.
int64_t StreamSize(File::StreamRecord* stream);

}  // namespace Corvalen::Storage
