/*
 * Runs posted closures on one thread, fed by a queue under a mutex. Post appends and wakes the
 * thread; Run takes one closure at a time and executes it outside the lock. The destructor first
 * sets the drain deadline in the budget shared with the requests, then raises the stop flag, waits
 * for the thread and counts what is left.
 */
#include "analytics/http/analytics_event_processor.h"

#include <utility>

#include "bootstrapper/log/log.h"
#include "core/thread/thread.h"

namespace qva::analytics {
namespace {

ostv::log::LogSource& Log() {
    static ostv::log::LogSource* const source =
        new ostv::log::LogSource("AnalyticsEventProcessor", 1, 0);
    return *source;
}

}  // namespace

AnalyticsEventProcessor::AnalyticsEventProcessor(ProcessorLimits limits)
    : limits_(limits), budget_(std::make_shared<RequestBudget>(limits.requestTimeout)) {
    Corvalen::Thread::ThreadRecord* record = nullptr;
    // The new thread may enter Run before this constructor returns. That works because the queue,
    // mutex and flags are initialised before the body, and Run never reads `thread_`.
    if (Corvalen::Thread::Create(&ThreadMain, this, &record, "Analytics", 0, 0))
        thread_ = record;
}

AnalyticsEventProcessor::~AnalyticsEventProcessor() {
    const auto deadline = RequestBudget::Clock::now() + limits_.drainTimeout;
    // Must come before `stopping_` is set: once Run sees the flag, Left() already counts down to
    // the deadline instead of returning the full request time-out.
    budget_->SetDrainDeadline(deadline);
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_ != nullptr) {
        // Bounded: every transfer ends by its budget, and the thread drops what is left once
        // the deadline has passed.
        Corvalen::Thread::Wait(thread_);
        Corvalen::Thread::Release(thread_);
        thread_ = nullptr;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    // Adds closures posted after the thread ended to those Run dropped itself: 3 dropped there and
    // 1 late arrival are reported as 4.
    dropped_ += queue_.size();
    queue_.clear();
    if (dropped_ != 0) {
        OSTV_LOG(Log(), ostv::log::LEVEL_WARNING)
            << "Dropped " << dropped_ << " analytics requests at shutdown";
    }
}

void AnalyticsEventProcessor::Post(Closure closure) {
    bool first = false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        queue_.push_back(std::move(closure));
        // The thread sleeps only while the queue is empty, so a closure added behind another needs
        // no wake-up.
        first = queue_.size() == 1;
    }
    if (first)
        wake_.notify_one();
}

std::shared_ptr<http::Request> AnalyticsEventProcessor::CreateRequest(const std::string& url,
                                                                      HttpMethod method) {
    return std::make_shared<AnalyticsRequest>(url, method, budget_);
}

size_t AnalyticsEventProcessor::DroppedForTesting() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return dropped_;
}

intptr_t AnalyticsEventProcessor::ThreadMain(void* processor) {
    static_cast<AnalyticsEventProcessor*>(processor)->Run();
    return 0;
}

void AnalyticsEventProcessor::Run() {
    for (;;) {
        Closure closure;
        {
            std::unique_lock<std::mutex> hold(mutex_);
            wake_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty())
                return;  // stopping, and everything ran
            // Left() is in whole milliseconds, so a remainder under one millisecond counts as used
            // up.
            if (stopping_ && budget_->Left().count() <= 0) {
                dropped_ += queue_.size();
                queue_.clear();
                return;
            }
            // Taken out under the lock but run after its release, so that a slow transfer does not
            // block Post and a closure may itself post.
            closure = std::move(queue_.front());
            queue_.pop_front();
        }
        // An empty closure throws std::bad_function_call here, which ends the program: sinks
        // never post one.
        closure();
    }
}

}  // namespace qva::analytics
