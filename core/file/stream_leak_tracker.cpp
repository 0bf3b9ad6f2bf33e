/*
 * Keeps the set of open file streams in one process-wide registry slot, which the exported
 * functions forward to and which gets a formatter that renders a record as its quoted path.
 */
#include "core/file/stream_leak_tracker.h"

#include "core/file/file_types.h"
#include "core/format/printf.h"
#include "core/leak/leak_registry.h"

namespace {

void DescribeStream(const void* object, char* description) {
    const auto* stream = static_cast<const Corvalen::File::StreamRecord*>(object);
    // A record without a path is described as empty quotes, so %s never receives null.
    Corvalen::String::Printf(description, "\"%s\"", stream->path != nullptr ? stream->path : "");
}

// constinit: a static constructor that opens a stream finds the slot already built.
constinit Corvalen::Leak::LeakRegistrySlot g_streams("N8Corvalen4File12StreamRecordE",
                                                     &DescribeStream);

}  // namespace

void InitStreamLeakRegistry() {
    g_streams.Init();
}

namespace Corvalen::File {

bool TrackOpenStream(const StreamRecord* stream) {
    return g_streams.Add(stream);
}
bool UntrackOpenStream(const StreamRecord* stream) {
    return g_streams.Remove(stream);
}
bool ReportLeakedStreams() {
    return g_streams.Report();
}
bool ShutdownStreamTracker() {
    return g_streams.Shutdown();
}

}  // namespace Corvalen::File
