// AnalyticsEventProcessor: the one RequestProcessor. It owns the "Analytics" thread, which runs
// the posted closures one at a time in the order posted, and creates the requests they send.
//
//     AnalyticsEventProcessor processor;
//     auto request = processor.CreateRequest(url, HttpMethod::kPost);
//     request->SetBody(bytes, size);
//     processor.Post([request] { request->Send(nullptr); });
//
// Shutting down is bounded: the destructor lets the thread run what is still queued, one after
// another as ever, but only until the drain time-out has passed; requests then end (their
// transfers are cut at the deadline) and closures still queued are dropped with one warning on
// "AnalyticsEventProcessor". Every request is also bounded by the request time-out, so the
// destructor waits at most the longer of the two (and a little for the thread to end), even
// when a peer accepts and never answers.
//
// Threads: Post and CreateRequest from any thread, also while the destructor drains (a closure
// posted then runs if it arrives before the queue is found empty, and is dropped otherwise).
// Construct and destroy on one thread, never on the "Analytics" thread itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "analytics/http/analytics_request.h"
#include "analytics/http/request_processor.h"

namespace Corvalen::Thread {
struct ThreadRecord;
}

namespace qva::analytics {

// The time the destructor lets queued requests run, unless the processor is given another.
inline constexpr std::chrono::milliseconds kDefaultDrainTimeout{5000};

struct ProcessorLimits {
    std::chrono::milliseconds requestTimeout = kDefaultRequestTimeout;
    std::chrono::milliseconds drainTimeout = kDefaultDrainTimeout;
};

class AnalyticsEventProcessor : public RequestProcessor {
public:
    // Starts the "Analytics" thread. When the thread cannot be started, closures stay queued
    // and are dropped by the destructor.
    explicit AnalyticsEventProcessor(ProcessorLimits limits = {});
    ~AnalyticsEventProcessor() override;
    AnalyticsEventProcessor(const AnalyticsEventProcessor&) = delete;
    AnalyticsEventProcessor& operator=(const AnalyticsEventProcessor&) = delete;

    void Post(Closure closure) override;
    std::shared_ptr<http::Request> CreateRequest(const std::string& url,
                                                 HttpMethod method) override;

    // Closures dropped at shutdown (0 until the destructor runs); for tests.
    size_t DroppedForTesting() const;

private:
    static intptr_t ThreadMain(void* processor);
    void Run();

    const ProcessorLimits limits_;
    const std::shared_ptr<RequestBudget> budget_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;  // a closure arrived in an empty queue, or stop
    std::deque<Closure> queue_;     // under mutex_
    bool stopping_ = false;         // under mutex_
    size_t dropped_ = 0;            // under mutex_
    Corvalen::Thread::ThreadRecord* thread_ = nullptr;
};

}  // namespace qva::analytics
