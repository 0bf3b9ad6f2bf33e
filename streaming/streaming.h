// What the other subsystems ask of streaming storage: whether it is initialised
// (IsStreamingInitialized) and whether a byte range of a stream is present locally
// (IsRangeLocal). Both are answered through the core file layer's streaming hooks
// (core/file/streaming_hooks.h), which streaming storage sets when it starts; until then
// streaming is not initialised and every byte range is local.
#pragma once

#include "core/file/streaming_hooks.h"
