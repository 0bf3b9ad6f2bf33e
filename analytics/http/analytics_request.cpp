/*
 * Fills a request, sends it within its time budget and reports the status to the callback. The
 * setters only store data; Send does all the network work and blocks its thread until the transfer
 * ends. The budget is shared with other requests, so a drain deadline set once also limits those
 * already waiting.
 */
#include "analytics/http/analytics_request.h"

#include <algorithm>
#include <utility>

namespace qva::analytics {
namespace {

constexpr int32_t kMaxRedirects = 5;

std::string MethodText(HttpMethod method) {
    switch (method) {
        case HttpMethod::kGet:
            return "GET";
        case HttpMethod::kPost:
            return "POST";
    }
    // Reached when an integer outside the enumerators was cast to HttpMethod.
    return "Unknown HTTP Request";
}

int64_t Nanoseconds(RequestBudget::Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

std::chrono::milliseconds RequestBudget::Left() const {
    const int64_t deadline = drainDeadline.load();
    if (deadline == kNoDeadline)
        return requestTimeout;
    // With a time-out of 5000 ms, a deadline 1200 ms away gives 1200, one 8000 ms away gives 5000,
    // and one already past gives 0.
    const int64_t left = deadline - Nanoseconds(Clock::now());
    return std::min(requestTimeout, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::nanoseconds(std::max<int64_t>(left, 0))));
}

void RequestBudget::SetDrainDeadline(Clock::time_point deadline) {
    // Capped one below kNoDeadline, so that a very distant deadline is not mistaken for none.
    drainDeadline.store(std::min(Nanoseconds(deadline), kNoDeadline - 1));
}

AnalyticsRequest::AnalyticsRequest(const std::string& url, HttpMethod method,
                                   std::shared_ptr<const RequestBudget> budget)
    : url_(url),
      method_(MethodText(method)),
      budget_(budget ? std::move(budget)
                     : std::make_shared<const RequestBudget>(kDefaultRequestTimeout)) {}

void AnalyticsRequest::SetHeader(const std::string& name, const std::string& value) {
    headers_.emplace(name, value);
}

void AnalyticsRequest::SetBody(const void* bytes, uint32_t length) {
    const auto* first = static_cast<const unsigned char*>(bytes);
    if (first == nullptr)
        length = 0;
    // Copies the bytes, so the caller may free its buffer before the request is sent. Null bytes
    // give an empty body.
    body_.assign(first, first + length);
    SetHeader("Content-Type", "text/plain");
}

void AnalyticsRequest::Send(const http::ResponseCallback& callback) {
    long status = 0;
    // Read here and not at creation, since draining may have begun while the request was queued.
    const std::chrono::milliseconds left = budget_->Left();
    if (left.count() > 0) {
        status = PerformHttpRequest(url_, nullptr, method_, headers_, std::string(),
                                    followRedirects_ ? kMaxRedirects : 0, 1,
                                    body_.empty() ? nullptr : body_.data(),
                                    static_cast<uint32_t>(body_.size()), left)
                     .second;
    }
    // Runs on the sending thread before Send returns, even when no transfer was made.
    if (callback)
        callback(std::make_shared<AnalyticsResponse>(static_cast<int32_t>(status)));
}

}  // namespace qva::analytics
