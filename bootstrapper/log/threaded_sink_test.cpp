/*
 * Checks that started sinks write every queued entry once and in order across Stop, Flush, restart
 * and destruction, and that sinks without a worker drop submissions. The sinks write into a string
 * stream, whose text is compared with the lines built by LineOf and Lines. The stream is read only
 * when no entry is queued, so the worker is not writing to it at that moment.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "bootstrapper/log/log.h"
#include "bootstrapper/log/log_test_support.h"

namespace ostv::log {
namespace {

// Everything but the message is fixed, so LineOf can spell out the whole expected line; level 2
// shows there as "I".
Entry MakeEntry(const std::string& message) {
    return Entry{"Main", "2016-03-05 09:04:07.250031", 2, "", 0, message, 0, "0x1"};
}

std::string LineOf(const std::string& message) {
    return "I 2016-03-05 09:04:07.250031 [Main] {0x1} " + message + "\n";
}

// The range is half open: Lines(0, 2) gives the lines of "entry 0" and "entry 1".
std::string Lines(int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i)
        text += LineOf("entry " + std::to_string(i));
    return text;
}

TEST(ThreadedSinkTest, StopRightAfterManySubmissionsWritesEveryEntryInOrder) {
    std::ostringstream out;
    StreamSink sink(out);
    sink.Start();
    for (int i = 0; i < 2000; ++i)
        sink.SubmitEntry(MakeEntry("entry " + std::to_string(i)));
    // Stop follows at once, so much of the queue may still be unwritten; the marker goes in behind
    // all 2000 entries.
    sink.Stop();
    EXPECT_EQ(out.str(), Lines(0, 2000));
    // Stopped: further submissions are dropped; a second Stop does nothing.
    sink.SubmitEntry(MakeEntry("late"));
    sink.Stop();
    EXPECT_EQ(out.str(), Lines(0, 2000));
}

TEST(ThreadedSinkTest, NeverStartedSinkWritesSynchronouslyOnlyThroughWriteEntry) {
    std::ostringstream out;
    StreamSink sink(out);
    sink.SubmitEntry(MakeEntry("dropped"));
    sink.Flush();  // no worker: nothing to do
    EXPECT_EQ(out.str(), "");
    sink.WriteEntry(MakeEntry("direct"));
    EXPECT_EQ(out.str(), LineOf("direct"));
}

TEST(ThreadedSinkTest, FlushWritesQueuedEntriesAndKeepsAWorker) {
    std::ostringstream out;
    StreamSink sink(out);
    sink.Start();
    for (int i = 0; i < 100; ++i)
        sink.SubmitEntry(MakeEntry("entry " + std::to_string(i)));
    // After Flush the old worker has been joined and the new one has an empty queue, so the stream
    // can be compared while a worker runs.
    sink.Flush();
    EXPECT_EQ(out.str(), Lines(0, 100));
    for (int i = 100; i < 200; ++i)
        sink.SubmitEntry(MakeEntry("entry " + std::to_string(i)));
    sink.Flush();
    EXPECT_EQ(out.str(), Lines(0, 200));
    // This entry goes to the worker that the second Flush started, which shows that Flush leaves
    // the sink running.
    sink.SubmitEntry(MakeEntry("entry 200"));
    sink.Stop();
    EXPECT_EQ(out.str(), Lines(0, 201));
}

TEST(ThreadedSinkTest, SecondStartKeepsTheRunningWorker) {
    std::ostringstream out;
    StreamSink sink(out);
    sink.Start();
    sink.SubmitEntry(MakeEntry("entry 0"));
    // A second worker with a new queue would part the two entries; both must pass through the
    // first one.
    sink.Start();  // e.g. added to the registry twice
    sink.SubmitEntry(MakeEntry("entry 1"));
    sink.Stop();
    EXPECT_EQ(out.str(), Lines(0, 2));
}

TEST(ThreadedSinkTest, DestroyingARunningSinkWritesEverythingFirst) {
    // The stream is declared outside the block because the sink's destructor still writes to it.
    std::ostringstream out;
    {
        StreamSink sink(out);
        sink.Start();
        for (int i = 0; i < 500; ++i)
            sink.SubmitEntry(MakeEntry("entry " + std::to_string(i)));
    }
    EXPECT_EQ(out.str(), Lines(0, 500));
}

TEST(ThreadedSinkTest, RestartAfterStop) {
    std::ostringstream out;
    StreamSink sink(out);
    sink.Start();
    sink.SubmitEntry(MakeEntry("entry 0"));
    sink.Stop();
    // Stop left worker_ empty and queue_ null, so Start builds a new queue and the output
    // continues after the first line.
    sink.Start();
    sink.SubmitEntry(MakeEntry("entry 1"));
    sink.Stop();
    EXPECT_EQ(out.str(), Lines(0, 2));
}

TEST(DebugSinkTest, WritesOneLinePerEntryToStandardError) {
    // No Start here: WriteEntry is called directly and writes on the test's own thread, inside the
    // capture.
    DebugSink sink;
    ::testing::internal::CaptureStderr();
    sink.WriteEntry(MakeEntry("first"));
    sink.WriteEntry(MakeEntry("second"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), LineOf("first") + LineOf("second"));
}

TEST(NullSinkTest, DiscardsEverything) {
    NullSink sink;
    sink.Start();
    sink.SubmitEntry(MakeEntry("x"));
    sink.Flush();
    sink.Stop();
}

}  // namespace
}  // namespace ostv::log
