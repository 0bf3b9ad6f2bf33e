#include "streaming/file_hooks.h"

#include "core/file/streaming_hooks.h"
#include "streaming/file_stack_streaming.h"
#include "streaming/stream_extension.h"

namespace Corvalen::Streaming {
namespace {

bool LayerOwnsSizes(const File::StreamRecord* stream) {
    return static_cast<const StreamExtension*>(stream->extension)->layerOwnsSizes != 0;
}

const File::FileInfo* ExtensionInfo(File::StreamRecord* stream) {
    return &static_cast<StreamExtension*>(stream->extension)->info;
}

constinit const File::StreamingHooks kHooks{
    nullptr, nullptr, &FileStack_Streaming, &LayerOwnsSizes, &ExtensionInfo,
};

}  // namespace

void InstallFileHooks() {
    File::SetStreamingHooks(&kHooks);
}

void InstallFileHooks(bool (*isInitialized)(),
                      bool (*isRangeLocal)(File::StreamRecord* stream, int64_t offset,
                                           int64_t length)) {
    // One table for the process: the hooks are installed from the thread that starts
    // streaming, and the core reads the table without copying it.
    static File::StreamingHooks hooks{};
    hooks = File::StreamingHooks{isInitialized, isRangeLocal, &FileStack_Streaming, &LayerOwnsSizes,
                                 &ExtensionInfo};
    File::SetStreamingHooks(&hooks);
}

void RemoveFileHooks() {
    File::SetStreamingHooks(nullptr);
}

}  // namespace Corvalen::Streaming
