/*
 * Checks that a second initialisation keeps what a leak registry already holds, by tracking one
 * record between two calls and then looking for it. Streams are checked through the leak report at
 * shutdown, threads by untracking the record.
 */
#include "crash/leak_registries.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/file/file_types.h"
#include "core/file/stream_leak_tracker.h"
#include "core/thread/thread.h"
#include "core/thread/thread_leak_tracker.h"

namespace Corvalen::Debug {
namespace {

// Keeps the low 32 bits in at least eight digits: 0x600001234ABC gives "01234ABC".
std::string Hex(const void* pointer) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08X",
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)));
    return text;
}

// Creating again must not replace a registry that already holds records: what was tracked
// before is still reported.
TEST(LeakRegistriesTest, InitKeepsAnExistingRegistry) {
    const char* path = "/kept/stream";
    // Record and path share one block, so a single free releases both.
    auto* stream = static_cast<File::StreamRecord*>(
        std::calloc(1, sizeof(File::StreamRecord) + std::strlen(path) + 1));
    stream->path = reinterpret_cast<char*>(stream + 1);
    std::strcpy(stream->path, path);

    InitStreamLeakRegistry();
    ASSERT_TRUE(File::TrackOpenStream(stream));
    InitStreamLeakRegistry();
    ::testing::internal::CaptureStderr();
    // False because the stream is still tracked.
    EXPECT_FALSE(File::ShutdownStreamTracker());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Leaked N8Corvalen4File12StreamRecordE " + Hex(stream) + " {\"/kept/stream\"}\n");
    std::free(stream);

    // The extra byte makes room for the empty name's terminator.
    void* block = std::malloc(sizeof(Thread::ThreadRecord) + 1);
    auto* record = new (block) Thread::ThreadRecord();
    record->MutableName()[0] = '\0';
    InitThreadLeakRegistry();
    ASSERT_TRUE(Thread::TrackThreadRecord(record));
    InitThreadLeakRegistry();
    EXPECT_TRUE(Thread::UntrackThreadRecord(record)) << "the record was kept";
    EXPECT_TRUE(Thread::ShutdownThreadTracker());
    // Placement new needs this explicit destructor call before the raw block is freed.
    record->~ThreadRecord();
    std::free(block);
}

}  // namespace
}  // namespace Corvalen::Debug
