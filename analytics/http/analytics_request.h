// AnalyticsRequest and AnalyticsResponse: the requests of the analytics sinks, sent with
// PerformHttpRequest (one attempt, no redirects, no user-agent override, no proxy for loopback).
//
// Every request is bounded: its time budget (RequestBudget) is the processor's request
// time-out, cut short once the processor has begun to shut down and set a drain deadline; a
// request whose budget is used up before it starts is not made, and its callback gets the
// status 0 as for any transfer without an answer.
//
// Threads: filled on one thread, then sent on another (the "Analytics" thread); never used by
// two at once. The budget is shared with the processor and read atomically.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analytics/http/http_request.h"
#include "analytics/http/request.h"

namespace qva::analytics {

// The time one analytics request may take, unless its processor is given another.
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{5000};

// The time a processor's requests may take.
struct RequestBudget {
    using Clock = std::chrono::steady_clock;

    explicit RequestBudget(std::chrono::milliseconds requestTimeout)
        : requestTimeout(requestTimeout) {}

    // What a request starting now may take: the request time-out, or less when the drain
    // deadline comes sooner; 0 or less means none is left.
    std::chrono::milliseconds Left() const;
    // From now on no request ends after `deadline`.
    void SetDrainDeadline(Clock::time_point deadline);
    bool Draining() const { return drainDeadline.load() != kNoDeadline; }

    const std::chrono::milliseconds requestTimeout;

private:
    static constexpr int64_t kNoDeadline = INT64_MAX;
    std::atomic<int64_t> drainDeadline{kNoDeadline};  // steady-clock nanoseconds
};

class AnalyticsResponse : public http::Response {
public:
    explicit AnalyticsResponse(int32_t resultCode) : resultCode_(resultCode) {}
    int32_t GetResultCode() const override { return resultCode_; }

private:
    int32_t resultCode_;
};

class AnalyticsRequest : public http::Request {
public:
    // "GET" for kGet, "POST" for kPost, "Unknown HTTP Request" for any other value. Without a
    // budget the request has one of its own of kDefaultRequestTimeout.
    AnalyticsRequest(const std::string& url, HttpMethod method,
                     std::shared_ptr<const RequestBudget> budget = nullptr);

    void Prepare() override {}
    void DisableRedirects() override { followRedirects_ = false; }
    void SetHeader(const std::string& name, const std::string& value) override;
    void SetBody(const void* bytes, uint32_t length) override;
    void Send(const http::ResponseCallback& callback) override;

    const std::string& url() const { return url_; }
    const std::string& methodText() const { return method_; }

private:
    bool followRedirects_ = false;  // nothing sets it: redirects are never followed
    std::string url_;
    std::string method_;
    HttpHeaders headers_;
    std::vector<unsigned char> body_;
    std::shared_ptr<const RequestBudget> budget_;
};

}  // namespace qva::analytics
