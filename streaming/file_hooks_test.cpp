// Streaming storage's hooks as the core file layer sees them once they are installed.
#include "streaming/file_hooks.h"

#include <gtest/gtest.h>

#include "core/file/file_api.h"
#include "core/file/file_types.h"
#include "core/file/layer_stack.h"
#include "core/file/streaming_hooks.h"
#include "streaming/file_stack_streaming.h"
#include "streaming/stream_extension.h"

namespace Corvalen::Streaming {
namespace {

TEST(StreamingFileHooksTest, TheCoreKnowsTheStreamingLayerAndItsRecordsWhileInstalled) {
    // Taken before the push, so it names the stack that must come back as the native one.
    File::LayerRef whole(*File::GetGlobalStack());
    File::PushLayer(File::GetGlobalStack(), &FileStack_Streaming);
    File::StreamRecord record{};
    StreamExtension extension{};
    extension.layerOwnsSizes = 1;
    extension.info.size = 1234;
    // The hooks cast this pointer to StreamExtension without a check, so it must point to one.
    record.extension = &extension;

    InstallFileHooks();
    File::LayerRef native;
    File::GetNativeStack(&native);
    EXPECT_EQ(native.Get(), whole.Get()) << "the stack below the streaming layer";
    EXPECT_TRUE(File::StreamingLayerOwnsSizes(&record));
    EXPECT_EQ(File::GetStreamInfoOrExtension(&record), &extension.info);
    // The hook reads the flag through the record at each call, so the change shows without a new
    // install.
    extension.layerOwnsSizes = 0;
    EXPECT_FALSE(File::StreamingLayerOwnsSizes(&record));
    // Storage is not started by the hooks alone.
    EXPECT_FALSE(IsStreamingInitialized());
    // This install leaves the locality slot null, so the core gives its answer for a process
    // without streaming.
    EXPECT_TRUE(IsRangeLocal(&record, 0, 16384));

    // The layer is still pushed here, which lets the next check show that the core no longer
    // recognises it.
    RemoveFileHooks();
    File::GetNativeStack(&native);
    EXPECT_EQ(native.Get(), File::GetGlobalStack()->Get()) << "no streaming layer known";
    EXPECT_EQ(File::GetStreamingExtensionInfo(&record), nullptr);
    EXPECT_TRUE(File::PopLayer(File::GetGlobalStack(), &FileStack_Streaming));
}

}  // namespace
}  // namespace Corvalen::Streaming
