// Test helpers of analytics: a request processor that keeps what the sinks hand it, a host with
// fixed answers, and a fixture that captures the log.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "analytics/analytics_host.h"
#include "analytics/http/request_processor.h"
#include "analytics/setup_events.h"
#include "bootstrapper/log/log_test_support.h"

namespace qva::analytics::testing {

// A request as a sink filled it.
class RecordedRequest : public http::Request {
public:
    RecordedRequest(std::string url, HttpMethod method) : url(std::move(url)), method(method) {}
    void Prepare() override { ++prepared; }
    void DisableRedirects() override { redirectsDisabled = true; }
    void SetHeader(const std::string& name, const std::string& value) override {
        headers.emplace_back(name, value);
    }
    void SetBody(const void* bytes, uint32_t length) override {
        body.assign(static_cast<const char*>(bytes), length);
        SetHeader("Content-Type", "text/plain");
    }
    void Send(const http::ResponseCallback& callback) override {
        sent = true;
        hadCallback = static_cast<bool>(callback);
    }

    std::string url;
    HttpMethod method;
    int prepared = 0;
    bool redirectsDisabled = false;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool sent = false;
    bool hadCallback = false;
};

// Keeps every request and runs each posted closure at once, on the posting thread.
class RecordingProcessor : public RequestProcessor {
public:
    void Post(Closure closure) override {
        ++posts;
        closure();
    }
    std::shared_ptr<http::Request> CreateRequest(const std::string& url,
                                                 HttpMethod method) override {
        auto request = std::make_shared<RecordedRequest>(url, method);
        requests.push_back(request);
        return request;
    }

    int posts = 0;
    std::vector<std::shared_ptr<RecordedRequest>> requests;
};

class FixedHost : public AnalyticsHost {
public:
    std::string GetUserUUID() override {
        std::lock_guard<std::mutex> hold(mutex);
        ++uuidCalls;
        return uuid;
    }
    bool UsesGameMap() override { return gameMap; }
    std::string FormatBootstrapperErrorCode(int32_t code) override {
        return "BTS" + std::to_string(code);
    }
    std::string FormatAgentErrorCode(int32_t code) override { return "AGT" + std::to_string(code); }
    std::string GetPreferencesFilePath() override { return preferences; }

    std::mutex mutex;
    std::string uuid = "USER-UUID";
    int uuidCalls = 0;
    bool gameMap = false;
    std::string preferences;
};

// Captures the log, registers a FixedHost and starts from a fresh session.
class AnalyticsTest : public ostv::log::testing::LoggerTest {
protected:
    void SetUp() override {
        LoggerTest::SetUp();
        capture_ = new ostv::log::testing::CaptureSink();
        ostv::log::AddSink(capture_);  // owned by the logger
        SetAnalyticsHost(&host_);
        ResetSessionForTesting();
    }
    void TearDown() override {
        ResetSessionForTesting();
        SetAnalyticsHost(nullptr);
        LoggerTest::TearDown();
    }

    // The messages logged on `source`, in order.
    std::vector<std::string> Messages(const std::string& source) const {
        std::vector<std::string> messages;
        for (const ostv::log::Entry& entry : capture_->Entries()) {
            if (entry.source == source)
                messages.push_back(entry.message);
        }
        return messages;
    }

    FixedHost host_;
    ostv::log::testing::CaptureSink* capture_ = nullptr;  // not owned
};

}  // namespace qva::analytics::testing
