/*
 * Checks the registry through its printed output and return values, first directly and then
 * through the stream and thread trackers. Standard error is captured around each report and
 * compared with the exact expected line. The two trackers keep their registrations outside the
 * test, so those tests remove or shut down what they registered before they free the memory.
 */
#include "core/leak/leak_registry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/file/file_types.h"
#include "core/file/stream_leak_tracker.h"
#include "core/thread/thread.h"
#include "core/thread/thread_leak_tracker.h"

namespace Corvalen::Leak {
namespace {

void DescribeInt(const void* object, char* description) {
    std::snprintf(description, 1024, "value=%d", *static_cast<const int*>(object));
}

// Cuts the pointer to its low 32 bits just as Report does, so expected lines match on 64-bit
// systems; eight digits and the terminator fit the 16 bytes.
std::string Hex(const void* pointer) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08X",
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)));
    return text;
}

TEST(LeakRegistry, AddRemoveAndReport) {
    LeakRegistrySlot slot("IntType", &DescribeInt);
    int a = 1;
    int b = 2;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(slot.Report()) << "an empty registry reports nothing";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    EXPECT_TRUE(slot.Add(&a));
    // The refused duplicate leaves one entry, which is why a single Remove is enough for b and its
    // second Remove fails.
    EXPECT_FALSE(slot.Add(&a));
    EXPECT_TRUE(slot.Add(&b));
    EXPECT_TRUE(slot.Remove(&b));
    EXPECT_FALSE(slot.Remove(&b));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(slot.Report());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Leaked IntType " + Hex(&a) + " {value=1}\n");

    // Shutdown reports, then forgets the registry: the next use starts empty.
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(slot.Shutdown());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Leaked IntType " + Hex(&a) + " {value=1}\n");
    // This call already runs on a fresh registry, which no longer knows the address although the
    // object is still alive.
    EXPECT_FALSE(slot.Remove(&a));
    EXPECT_TRUE(slot.Add(&a));
    EXPECT_EQ(slot.Get()->Size(), 1u);
    EXPECT_TRUE(slot.Remove(&a));
    EXPECT_TRUE(slot.Shutdown());
}

// Growth doubles from 8 at the 9th, 17th, 33rd object and so on; the 513th brings 1024 buckets,
// which hold all 1000 objects at a load below one.
TEST(LeakRegistry, GrowsKeepingTheLoadAtMostOne) {
    LeakRegistry registry("T", nullptr);
    EXPECT_EQ(registry.BucketCount(), 8u);
    std::vector<int> objects(1000);
    for (int& o : objects)
        ASSERT_TRUE(registry.Add(&o));
    EXPECT_EQ(registry.Size(), 1000u);
    EXPECT_GE(registry.BucketCount(), 1000u);
    EXPECT_EQ(registry.BucketCount() & (registry.BucketCount() - 1), 0u) << "a power of two";
    for (int& o : objects)
        EXPECT_TRUE(registry.Contains(&o));
    // Taking out every second object unlinks nodes at different places in the chains; the odd ones
    // must still be found afterwards.
    for (size_t i = 0; i < objects.size(); i += 2)
        EXPECT_TRUE(registry.Remove(&objects[i]));
    for (size_t i = 0; i < objects.size(); ++i)
        EXPECT_EQ(registry.Contains(&objects[i]), i % 2 == 1);
    // Fibonacci hashing of the pointer value, masked to the bucket count.
    const void* p = reinterpret_cast<const void*>(uintptr_t{0x1000});
    EXPECT_EQ(LeakRegistry::BucketOf(p, 8), (0x1000ull * 2654435761ull) & 7);
}

TEST(StreamLeakTracker, ReportNamesTheStreamPath) {
    const char* path = "/tmp/some \"quoted\" file";
    // Record and path share one block, with the path starting right behind the record, so a single
    // free releases both.
    auto* stream = static_cast<File::StreamRecord*>(
        std::calloc(1, sizeof(File::StreamRecord) + std::strlen(path) + 1));
    stream->path = reinterpret_cast<char*>(stream + 1);
    std::strcpy(stream->path, path);
    EXPECT_TRUE(File::TrackOpenStream(stream));
    EXPECT_FALSE(File::TrackOpenStream(stream));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(File::ReportLeakedStreams());
    // The type appears under its mangled name, and the quotes inside the path come out unescaped.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Leaked N8Corvalen4File12StreamRecordE " + Hex(stream) + " {\"" + path + "\"}\n");
    // Reporting does not remove the entry, so untracking still succeeds once; it has to come
    // before the free, as a later report would read the record.
    EXPECT_TRUE(File::UntrackOpenStream(stream));
    EXPECT_FALSE(File::UntrackOpenStream(stream));
    EXPECT_TRUE(File::ReportLeakedStreams());
    std::free(stream);
}

intptr_t ThreadEntry(void*) {
    return 0;
}

TEST(ThreadLeakTracker, ReportDescribesTheRecord) {
    const char* name = "Worker";
    void* block = std::malloc(sizeof(Thread::ThreadRecord) + std::strlen(name) + 1);
    // Built in place in a block with extra room for the name, hence the explicit destructor call
    // and free at the end.
    auto* record = new (block) Thread::ThreadRecord();
    std::strcpy(record->MutableName(), name);
    // Wider than 32 bits on purpose: the report keeps the low half, so 0x12345678ABCD is expected
    // as 5678ABCD.
    record->thread = static_cast<pthread_t>(0x12345678ABCDull);
    // Only the address of the function is used, for the report; no thread is started.
    record->entry = &ThreadEntry;
    record->userData = reinterpret_cast<void*>(uintptr_t{0xDEADBEEF});
    InitThreadLeakRegistry();
    EXPECT_TRUE(Thread::TrackThreadRecord(record));
    char expected[512];
    std::snprintf(expected, sizeof(expected),
                  "Leaked N8Corvalen6Thread12ThreadRecordE %08X {pthread_t=5678ABCD, "
                  "threadFunc=%08X, threadParam=DEADBEEF, name=\"Worker\"}\n",
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record)),
                  static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&ThreadEntry)));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(Thread::ShutdownThreadTracker());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
    // Asking the tracker again brings up a new empty registry, and the second shutdown below finds
    // nothing in it to report.
    EXPECT_FALSE(Thread::UntrackThreadRecord(record)) << "a fresh registry after shutdown";
    EXPECT_TRUE(Thread::ShutdownThreadTracker());
    record->~ThreadRecord();
    std::free(block);
}

}  // namespace
}  // namespace Corvalen::Leak
