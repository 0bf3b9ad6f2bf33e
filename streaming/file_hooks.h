// Streaming storage's half of the core file layer's streaming hooks (core/file/streaming_hooks.h):
// the identity of its layer (FileStack_Streaming) and the layout of its stream records'
// private data (StreamExtension), which the core cannot know.
//
// Threads: call on the thread that starts or stops streaming storage, while no other thread
// opens streaming files.
#pragma once

#include <cstdint>

#include "core/file/file_types.h"

namespace Corvalen::Streaming {

// Sets the core's hooks to this subsystem's table: done when streaming storage starts, before
// it pushes FileStack_Streaming. Members the table leaves null (whether streaming is initialised,
// range locality) keep the core's answers of a process without streaming.
void InstallFileHooks();
// The same, with streaming's answers to whether it is initialised and whether a range of a
// stream is local.
void InstallFileHooks(bool (*isInitialized)(),
                      bool (*isRangeLocal)(File::StreamRecord* stream, int64_t offset,
                                           int64_t length));
// Clears them again: done at shutdown, after FileStack_Streaming has been popped.
void RemoveFileHooks();

}  // namespace Corvalen::Streaming
