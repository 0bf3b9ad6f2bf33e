/*
 * Checks the processor's order of execution, its draining and its bounded shutdown. The tests put
 * the processor in an inner scope or reset it explicitly, because its destructor is what they
 * examine: results are read after it has joined the thread. A gate holds the thread back where
 * closures have to pile up first, and a local recording server shows which requests arrived.
 */
#include "analytics/http/analytics_event_processor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analytics/http/proxy_test_support.h"
#include "core/thread/thread.h"
#include "tools/analytics_recorder/analytics_recorder.h"

namespace qva::analytics {
namespace {

using testing::ProxyEnvironment;

constexpr auto kWait = std::chrono::seconds(30);

// A gate the "Analytics" thread waits at, so that closures queue up behind it.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> hold(mutex_);
        // The flag stays set, so a Wait that begins after Open returns at once instead of missing
        // the notification.
        open_ = true;
        changed_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

TEST(AnalyticsEventProcessor, RunsClosuresOneAtATimeInOrderOnTheAnalyticsThread) {
    std::vector<std::string> ran;  // written only by the "Analytics" thread
    std::vector<std::string> threads;
    // Declared outside the processor's scope, like the vectors, because queued closures still use
    // them while the destructor drains.
    Gate gate;
    {
        AnalyticsEventProcessor processor;
        processor.Post([&] {
            gate.Wait();
            ran.push_back("first");
        });
        for (const char* name : {"second", "third", "fourth"}) {
            // `name` is captured by value since the loop variable changes before the closure runs;
            // the vectors are captured by reference to collect the results.
            processor.Post([&ran, &threads, name] {
                ran.push_back(name);
                threads.push_back(
                    Corvalen::Thread::GetThreadName(Corvalen::Thread::GetCurrentThreadRecord()));
            });
        }
        gate.Open();
    }  // the destructor runs what is queued
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third", "fourth"}));
    // Three names for four closures: the first one records no thread name.
    EXPECT_EQ(threads, (std::vector<std::string>{"Analytics", "Analytics", "Analytics"}));
}

class ProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(recorder_.Start({}, 0, &error)) << error;
    }

    static void PostRequest(RequestProcessor& processor, const std::string& url,
                            const std::string& body) {
        std::shared_ptr<http::Request> request = processor.CreateRequest(url, HttpMethod::kPost);
        request->SetBody(body.data(), static_cast<uint32_t>(body.size()));
        // The captured shared pointer keeps the request alive after this function returns, until
        // the closure has run.
        processor.Post([request] { request->Send(nullptr); });
    }

    ProxyEnvironment noProxy_{{}};
    AnalyticsRecorder::Server recorder_;
};

TEST_F(ProcessorTest, TheDestructorSendsEveryQueuedRequestFirst) {
    Gate gate;
    {
        AnalyticsEventProcessor processor;
        // Occupies the thread so that all five requests are queued behind it before the first can
        // be sent.
        processor.Post([&gate] { gate.Wait(); });
        for (int i = 0; i < 5; ++i)
            PostRequest(processor, recorder_.Url("/collect"), "hit " + std::to_string(i));
        gate.Open();
        EXPECT_EQ(processor.DroppedForTesting(), 0u);
    }
    const auto requests = recorder_.Requests();
    ASSERT_EQ(requests.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(requests[static_cast<size_t>(i)].body, "hit " + std::to_string(i));
}

TEST_F(ProcessorTest, AStalledPeerDoesNotHoldTheShutdownBeyondItsBound) {
    AnalyticsRecorder::Options options;
    options.stallMs = AnalyticsRecorder::kStallUntilStop;  // accepts, never answers
    ASSERT_TRUE(recorder_.SetOptions(options));
    size_t dropped = 0;
    {
        ProcessorLimits limits;
        // Both limits are short against the 20 requests: at 300 ms each, sending them one after
        // another would take 6 seconds, so the drain deadline must cut the queue short.
        limits.requestTimeout = std::chrono::milliseconds(300);
        limits.drainTimeout = std::chrono::milliseconds(300);
        auto processor = std::make_unique<AnalyticsEventProcessor>(limits);
        for (int i = 0; i < 20; ++i)
            PostRequest(*processor, recorder_.Url("/collect"), "stalled");
        // Makes sure a transfer has reached the stalled server before shutdown starts, so the
        // destructor meets a request in progress and not just a queue.
        ASSERT_TRUE(recorder_.WaitForRequests(1, kWait));
        processor.reset();  // returns although the peer never answers
        // Derived from what the server saw, because the processor's own counter is gone after the
        // reset.
        dropped = 20 - recorder_.RequestCount();
    }
    // Each request had its budget; what the drain could not reach was dropped, not waited for.
    EXPECT_GE(recorder_.RequestCount(), 1u);
    EXPECT_GT(dropped, 0u);
}

}  // namespace
}  // namespace qva::analytics
