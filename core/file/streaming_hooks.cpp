/*
 * Answers the core's questions about streaming storage through a table of callbacks held in one
 * atomic pointer. Each query loads that pointer and falls back to a fixed answer when the table or
 * the needed member is null.
 */
#include "core/file/streaming_hooks.h"

#include <atomic>

namespace Corvalen::File {
namespace {

std::atomic<const StreamingHooks*> g_hooks{nullptr};  // not owned

}  // namespace

void SetStreamingHooks(const StreamingHooks* hooks) {
    g_hooks.store(hooks);
}

const FileSystemOps* GetStreamingLayer() {
    // Loaded once into a local: a concurrent SetStreamingHooks(nullptr) cannot turn the pointer
    // null between the check and the use.
    const StreamingHooks* hooks = g_hooks.load();
    return hooks != nullptr ? hooks->layer : nullptr;
}

bool StreamingLayerOwnsSizes(const StreamRecord* stream) {
    // Tested before the hook runs, so hooks may dereference the extension unchecked.
    if (stream == nullptr || stream->extension == nullptr)
        return false;
    const StreamingHooks* hooks = g_hooks.load();
    return hooks != nullptr && hooks->layerOwnsSizes != nullptr && hooks->layerOwnsSizes(stream);
}

const FileInfo* GetStreamingExtensionInfo(StreamRecord* stream) {
    if (stream == nullptr || stream->extension == nullptr)
        return nullptr;
    const StreamingHooks* hooks = g_hooks.load();
    return hooks != nullptr && hooks->extensionInfo != nullptr ? hooks->extensionInfo(stream)
                                                               : nullptr;
}

}  // namespace Corvalen::File

bool IsStreamingInitialized() {
    const Corvalen::File::StreamingHooks* hooks = Corvalen::File::g_hooks.load();
    return hooks != nullptr && hooks->isInitialized != nullptr && hooks->isInitialized();
}

bool IsRangeLocal(Corvalen::File::StreamRecord* stream, int64_t offset, int64_t length) {
    const Corvalen::File::StreamingHooks* hooks = Corvalen::File::g_hooks.load();
    // Without a hook the range counts as local, the opposite default to the other queries.
    return hooks == nullptr || hooks->isRangeLocal == nullptr ||
           hooks->isRangeLocal(stream, offset, length);
}
