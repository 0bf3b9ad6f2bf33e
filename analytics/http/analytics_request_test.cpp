/*
 * Exercises AnalyticsRequest end to end over real sockets: a test builds a request for a URL of
 * the recorder, sends it, and compares both ends, the status handed to the callback and what the
 * recorder received. The recorder's request list and count grow through a whole test, so the tests
 * compare running totals or look at the latest entry. Recorder options are set before the request
 * they are meant for. The last two tests add a time budget and a running tinyproxy to this path.
 */
#include "analytics/http/analytics_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "analytics/http/proxy_test_support.h"
#include "analytics/http/tinyproxy_test_support.h"
#include "tools/analytics_recorder/analytics_recorder.h"
#include "tools/geoip_stub/test_ports.h"

namespace qva::analytics {
namespace {

using testing::ProxyEnvironment;

// Passed to WaitForRequests as its limit; far above the 200 ms budget used below, so a loaded
// machine has time to record a request.
constexpr auto kWait = std::chrono::seconds(30);

// Every test talks to a recorder of its own on 127.0.0.1, with no proxy in the environment.
class AnalyticsRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(recorder_.Start({}, 0, &error)) << error;
    }

    // Sends `request` and gives the status its callback received (-1: no callback).
    static int32_t Send(http::Request& request) {
        // -1 lies outside the values the tests expect, as 0 already means that no answer came.
        int32_t status = -1;
        // The lambda writes to a local through a reference, so this relies on Send calling back
        // before it returns.
        request.Send([&](const std::shared_ptr<const http::Response>& response) {
            status = response->GetResultCode();
        });
        return status;
    }

    // Declared ahead of the recorder, so it is constructed first and destroyed last: the
    // proxy-free environment spans the recorder's whole life.
    ProxyEnvironment noProxy_{{}};
    AnalyticsRecorder::Server recorder_;
};

TEST_F(AnalyticsRequestTest, SendsTheMethodHeadersAndTheLastBodyCopied) {
    AnalyticsRequest request(recorder_.Url("/submit/OSTV_APP"), HttpMethod::kPost);
    EXPECT_EQ(request.methodText(), "POST");
    request.Prepare();
    request.DisableRedirects();
    request.SetHeader("ir-exchange", "BIAPI");
    request.SetHeader("X-Twice", "1");
    request.SetHeader("X-Twice", "2");
    std::string first = "first body";
    request.SetBody(first.data(), static_cast<uint32_t>(first.size()));
    // The explicit length keeps the byte after the NUL; built from the literal alone, the string
    // would end after two bytes.
    const std::string second("\x08\x07\0\x40", 4);
    request.SetBody(second.data(), static_cast<uint32_t>(second.size()));
    first.assign(first.size(), 'x');  // copied: later changes do not reach the request
    EXPECT_EQ(Send(request), 200);

    const auto got = recorder_.Requests().back();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/submit/OSTV_APP");
    EXPECT_EQ(got.body, second);
    EXPECT_EQ(got.Header("ir-exchange"), "BIAPI");
    // A second SetHeader with the same name adds a line instead of replacing the first.
    EXPECT_EQ(got.HeaderCount("X-Twice"), 2u);
    EXPECT_EQ(got.HeaderCount("Content-Type"), 2u);  // once per body
    EXPECT_EQ(got.Header("Content-Type"), "text/plain");
    EXPECT_EQ(got.Header("User-Agent"), "Bootstrapper/1.0.0.2955");
}

TEST_F(AnalyticsRequestTest, AnEmptyBodyIsNoBodyAndAnUnknownMethodIsSentAsItsText) {
    AnalyticsRequest request(recorder_.Url("/collect"), HttpMethod::kGet);
    request.SetBody(nullptr, 0);
    EXPECT_EQ(Send(request), 200);
    const auto got = recorder_.Requests().back();
    EXPECT_EQ(got.body, "");
    EXPECT_EQ(got.HeaderCount("Content-Length"), 0u);
    // The content type goes out although no body and no Content-Length do.
    EXPECT_EQ(got.Header("Content-Type"), "text/plain");

    // The method text has blanks, so the stand-in refuses the request line: an answer all the
    // same, with the method sent as it stands.
    AnalyticsRequest unknown(recorder_.Url("/collect"), static_cast<HttpMethod>(2));
    EXPECT_EQ(unknown.methodText(), "Unknown HTTP Request");
    EXPECT_EQ(Send(unknown), 400);
}

TEST_F(AnalyticsRequestTest, GivesTheCallbackTheStatusOrZeroWithoutAnAnswer) {
    struct Case {
        const char* name;
        int status;
        std::string location;
        int32_t expected;
        size_t requests;
    };
    const Case cases[] = {
        {"500", 500, "", 500, 1},
        {"a redirect is not followed", 302, "/elsewhere", 302, 1},
    };
    // Expected count over all cases, since one recorder serves them: 1 after the 500, 2 after the
    // 302. Had the redirect been followed, the request for /elsewhere would have made it 3.
    size_t total = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnalyticsRecorder::Options options;
        options.status = c.status;
        options.location = c.location;
        ASSERT_TRUE(recorder_.SetOptions(options));
        AnalyticsRequest request(recorder_.Url("/collect"), HttpMethod::kPost);
        request.SetBody("x", 1);
        EXPECT_EQ(Send(request), c.expected);
        total += c.requests;
        EXPECT_EQ(recorder_.RequestCount(), total);
    }
    GeoIpStub::RefusedPort refused;
    ASSERT_NE(refused.port(), 0);
    AnalyticsRequest toNobody(refused.Url("/collect"), HttpMethod::kPost);
    // Nothing listens there, so the callback gets 0, and the recorder's total is not raised.
    EXPECT_EQ(Send(toNobody), 0);
    AnalyticsRequest withoutCallback(recorder_.Url("/collect"), HttpMethod::kGet);
    // A null callback is allowed and the request still goes out: 2 + 1 = 3 in all.
    withoutCallback.Send(nullptr);
    EXPECT_EQ(recorder_.RequestCount(), total + 1);
}

TEST_F(AnalyticsRequestTest, AStalledPeerIsLeftWhenTheBudgetIsUsedUp) {
    AnalyticsRecorder::Options options;
    // The recorder holds back its answer until it is stopped, so the request's own 200 ms budget
    // has to end the Send below.
    options.stallMs = AnalyticsRecorder::kStallUntilStop;
    ASSERT_TRUE(recorder_.SetOptions(options));
    auto budget = std::make_shared<RequestBudget>(std::chrono::milliseconds(200));
    AnalyticsRequest request(recorder_.Url("/collect"), HttpMethod::kPost, budget);
    request.SetBody("x", 1);
    EXPECT_EQ(Send(request), 0);
    ASSERT_TRUE(recorder_.WaitForRequests(1, kWait));  // it was made, and given up

    // Once the drain deadline has passed, a request is not even made.
    budget->SetDrainDeadline(RequestBudget::Clock::now());
    // Less-or-equal, because the clock moves on after the deadline was taken and what is left may
    // already be negative.
    EXPECT_LE(budget->Left().count(), 0);
    AnalyticsRequest late(recorder_.Url("/collect"), HttpMethod::kPost, budget);
    EXPECT_EQ(Send(late), 0);
    // Still the one stalled request from above.
    EXPECT_EQ(recorder_.RequestCount(), 1u);
}

TEST_F(AnalyticsRequestTest, GoesThroughARealProxyButNeverForLoopback) {
    if (!testing::Tinyproxy::Installed())
        GTEST_SKIP() << "tinyproxy is not installed";
    // tinyproxy hands every request to the recorder as its upstream proxy, so the request for
    // a name that resolves nowhere arrives in absolute form.
    testing::Tinyproxy proxy;
    std::string error;
    ASSERT_TRUE(proxy.Start(recorder_.port(), &error)) << error;
    // Stays in force to the end of the test, so the loopback request further down is sent with
    // http_proxy set as well.
    ProxyEnvironment environment({{"http_proxy", proxy.ProxySetting()}});

    AnalyticsRequest outside("http://collect.analytics.invalid/collect", HttpMethod::kPost);
    const std::string body = "v=1&t=event";
    outside.SetBody(body.data(), static_cast<uint32_t>(body.size()));
    EXPECT_EQ(Send(outside), 200);
    ASSERT_TRUE(recorder_.WaitForRequests(1, kWait));
    const auto proxied = recorder_.Requests().back();
    // In absolute form, as tinyproxy writes it.
    EXPECT_EQ(proxied.path.rfind("http://collect.analytics.invalid", 0), 0u) << proxied.path;
    // "/collect" has 8 characters. Start and end are checked apart, so what stands between host
    // and path, such as a port, may vary.
    EXPECT_EQ(proxied.path.substr(proxied.path.size() - 8), "/collect") << proxied.path;
    EXPECT_EQ(proxied.Header("Host"), "collect.analytics.invalid");
    EXPECT_EQ(proxied.body, body);
    // Shows that the request passed through tinyproxy and did not reach the recorder some other
    // way.
    EXPECT_NE(proxy.log().find("collect.analytics.invalid"), std::string::npos) << proxy.log();

    // Marks where the log ends now. The search at the end starts from this offset, so the connect
    // lines of the first request do not count.
    const std::string before = proxy.log();
    AnalyticsRequest loopback(recorder_.Url("/collect"), HttpMethod::kPost);
    loopback.SetBody(body.data(), static_cast<uint32_t>(body.size()));
    EXPECT_EQ(Send(loopback), 200);
    EXPECT_EQ(recorder_.Requests().back().path, "/collect");
    EXPECT_EQ(proxy.log().find("Connect (file descriptor", before.size()), std::string::npos)
        << proxy.log();
}

}  // namespace
}  // namespace qva::analytics
