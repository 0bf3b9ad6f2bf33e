// What the core file layer, and everyone beside it, asks of streaming storage: whether it is up,
// whether a byte range of a stream is present locally, which layer of the stack is the
// streaming layer (Corvalen::File::GetNativeStack stops below it), and what the private data of
// a streaming stream record means to the POSIX layer and to GetStreamInfoOrExtension.
//
// Streaming storage sits above the core, so the core owns these hooks and streaming storage
// sets them when it starts (and clears them when it shuts down). While none are set, and for
// each member left null, the answers are those of a process without streaming: not
// initialised, every range local, no streaming layer in the stack, and a record's extension
// means nothing to the core.
//
// Threads: any thread. The table handed to SetStreamingHooks is not copied: it must stay alive
// and unchanged while it is set (a static table).
#pragma once

#include <cstdint>

#include "core/file/file_types.h"
#include "core/file/layer_stack.h"

namespace Corvalen::File {

struct StreamingHooks {
    // Whether streaming storage is initialised and was not shut down since.
    bool (*isInitialized)();
    // Whether that byte range of the stream is present locally.
    bool (*isRangeLocal)(StreamRecord* stream, int64_t offset, int64_t length);
    // The streaming layer's table, the identity its nodes carry in the stack.
    const FileSystemOps* layer;
    // About a record whose extension is set: whether its layer keeps the record's sizes itself
    // (the POSIX layer then never overwrites them) ...
    bool (*layerOwnsSizes)(const StreamRecord* stream);
    // ... and the FileInfo that layer keeps for it.
    const FileInfo* (*extensionInfo)(StreamRecord* stream);
};

// Makes `hooks` the table the core asks; null clears it.
void SetStreamingHooks(const StreamingHooks* hooks);

// The streaming layer's table; null while no streaming layer is known.
const FileSystemOps* GetStreamingLayer();

// Whether `stream`'s extension says its layer keeps the record's sizes; false without an
// extension or without the hook.
bool StreamingLayerOwnsSizes(const StreamRecord* stream);

// The FileInfo kept in `stream`'s extension; null without an extension or without the hook.
const FileInfo* GetStreamingExtensionInfo(StreamRecord* stream);

}  // namespace Corvalen::File

// Whether streaming storage is initialised and was not shut down since; false without the hook.
bool IsStreamingInitialized();

// Whether that byte range of the stream is present locally: true when streaming is not
// initialised or the stream has no streaming storage (and without the hook).
bool IsRangeLocal(Corvalen::File::StreamRecord* stream, int64_t offset, int64_t length);
