#include "analytics/http/http_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analytics/http/proxy_test_support.h"
#include "tools/geoip_stub/geoip_stub.h"
#include "tools/geoip_stub/test_ports.h"

namespace qva::analytics {
namespace {

using testing::ProxyEnvironment;

// The libcurl debug callback behind CaptureHead. The chunks are not NUL-terminated, so they are
// appended by size, and one request may arrive in several. Kinds other than outgoing headers and
// outgoing body bytes are dropped. libcurl requires the return value 0.
int Record(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* sinks = static_cast<std::pair<std::string*, std::string*>*>(user);
    if (type == CURLINFO_HEADER_OUT)
        sinks->first->append(data, size);
    if (type == CURLINFO_DATA_OUT && sinks->second != nullptr)
        sinks->second->append(data, size);
    return 0;
}

// A configure callback that keeps the request's head (and its body bytes) as sent.
HttpConfigureCallback CaptureHead(std::string* head, std::string* data = nullptr) {
    // libcurl keeps just a raw pointer to this pair, while the returned callback may be copied on
    // its way into the transfer. Shared ownership lets each copy refer to the same pair, which
    // lives as long as one of them does. The strings themselves are borrowed and must outlive the
    // transfer.
    auto sinks = std::make_shared<std::pair<std::string*, std::string*>>(head, data);
    return [sinks](CURL* handle) {
        curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &Record);
        curl_easy_setopt(handle, CURLOPT_DEBUGDATA, sinks.get());
        // Without the verbose option libcurl does not call the debug function at all.
        curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    };
}

// Every test talks to a stand-in of its own on 127.0.0.1, with no proxy in the environment.
class PerformHttpRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(stub_.Start({}, 0, &error)) << error;
    }

    // The plain case: no configure callback, no extra headers, the default user agent, no body and
    // no time-out, so that a test names just the redirects and attempts it is about.
    std::pair<CURLcode, long> Get(const std::string& url, int32_t maxRedirects = 0,
                                  int32_t attempts = 1) {
        return PerformHttpRequest(url, nullptr, "GET", {}, "", maxRedirects, attempts, nullptr, 0);
    }

    ProxyEnvironment noProxy_{{}};
    GeoIpStub::Server stub_;
};

TEST_F(PerformHttpRequestTest, SendsMethodHeadersUserAgentAndBodyExactly) {
    // Six bytes with a NUL, a CR LF and a non-ASCII byte. The explicit length is needed: without
    // it the string would end after "a".
    const std::string binary("a\0b\r\n\xff", 6);
    struct Case {
        const char* name;
        std::string method;
        HttpHeaders headers;
        std::string userAgent;
        std::string body;
        std::string expectedAgent;
    };
    const Case cases[] = {
        {"GET, default agent", "GET", {}, "", "", "Bootstrapper/1.0.0.2955"},
        {"POST with a text body and headers",
         "POST",
         {{"ir-exchange", "bi"}, {"Content-Type", "text/plain"}},
         "",
         "hello=world&x=1",
         "Bootstrapper/1.0.0.2955"},
        {"PUT with a binary body and an agent override",
         "PUT",
         {{"X-Binary", "yes"}},
         "Custom/2.0",
         binary,
         "Custom/2.0"},
        {"DELETE without body",
         "DELETE",
         {{"X-A", "value with  spaces"}},
         "",
         "",
         "Bootstrapper/1.0.0.2955"},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string head;
        // The callback is a temporary that lives until the call returns, which is long enough for
        // libcurl's pointer into it.
        const auto [result, status] = PerformHttpRequest(
            stub_.Url("/echo"), CaptureHead(&head), c.method, c.headers, c.userAgent, 0, 1,
            c.body.empty() ? nullptr : c.body.data(), static_cast<uint32_t>(c.body.size()));
        EXPECT_EQ(result, CURLE_OK);
        EXPECT_EQ(status, 404);  // the stand-in's answer for other paths; not a failure
        const std::vector<GeoIpStub::Request> requests = stub_.Requests();
        ASSERT_EQ(requests.size(), ++seen);
        const GeoIpStub::Request& got = requests.back();
        EXPECT_EQ(got.method, c.method);
        EXPECT_EQ(got.path, "/echo");
        EXPECT_EQ(got.Header("User-Agent"), c.expectedAgent);
        // Exactly one user agent line: the override replaces the default and is not sent next to
        // it.
        EXPECT_EQ(got.HeaderCount("User-Agent"), 1u);
        for (const auto& [name, value] : c.headers) {
            // For the POST case this also shows that the given Content-Type takes the place of the
            // one libcurl adds by itself to a body.
            EXPECT_EQ(got.HeaderCount(name), 1u) << name;
            EXPECT_EQ(got.Header(name), value) << name;
        }
        EXPECT_EQ(got.body, c.body);
        // libcurl announces a length only once it has been given post fields, which
        // PerformHttpRequest does for a non-zero length alone. "hello=world&x=1" gives "15"; GET
        // and DELETE give no such header.
        EXPECT_EQ(got.HeaderCount("Content-Length"), c.body.empty() ? 0u : 1u);
        if (!c.body.empty()) {
            EXPECT_EQ(got.Header("Content-Length"), std::to_string(c.body.size()));
        }
        // The bytes on the wire: the request line and each header as "name: value".
        EXPECT_EQ(head.rfind(c.method + " /echo HTTP/1.1\r\n", 0), 0u) << head;
        EXPECT_NE(head.find("\r\nUser-Agent: " + c.expectedAgent + "\r\n"), std::string::npos)
            << head;
        for (const auto& [name, value] : c.headers) {
            EXPECT_NE(head.find("\r\n" + name + ": " + value + "\r\n"), std::string::npos) << head;
        }
    }
}

// The length decides whether there is a body, not the pointer: a non-null pointer with length 0
// must leave libcurl's post fields unset.
TEST_F(PerformHttpRequestTest, APostOfLengthZeroSendsNoBody) {
    // The stand-in's library waits for a POST body it was not announced, so only what leaves
    // the client is looked at, with a short time-out.
    std::string head;
    std::string data;
    const auto capture = CaptureHead(&head, &data);
    const auto configure = [&capture](CURL* handle) {
        capture(handle);
        // This holds because the call is given no time-out of its own; with one, the attempt loop
        // would set this option again after the callback has run.
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 300L);
    };
    const char unused[] = "never sent";
    (void)PerformHttpRequest(stub_.Url("/echo"), configure, "POST", {}, "", 0, 1, unused, 0);
    EXPECT_EQ(head.rfind("POST /echo HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
    EXPECT_TRUE(data.empty());
}

// Of the five entries three arrive. One with a CR or LF in its name or value is dropped whole, not
// cut at the break, so neither X-Split nor the X-Injected line inside its value shows up.
TEST_F(PerformHttpRequestTest, RepeatedNamesAreSentTwiceAndLineBreaksNever) {
    const HttpHeaders headers = {{"X-Twice", "one"},
                                 {"X-Twice", "two"},
                                 {"X-Split", "a\r\nX-Injected: 1"},
                                 {"X-Bad\nName", "v"},
                                 {"X-Kept", "k"}};
    const auto [result, status] =
        PerformHttpRequest(stub_.Url(), nullptr, "GET", headers, "", 0, 1, nullptr, 0);
    EXPECT_EQ(result, CURLE_OK);
    EXPECT_EQ(status, 204);
    const std::vector<GeoIpStub::Request> requests = stub_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const GeoIpStub::Request& got = requests.front();
    EXPECT_EQ(got.HeaderCount("X-Twice"), 2u);
    EXPECT_EQ(got.HeaderCount("X-Split"), 0u);
    EXPECT_EQ(got.HeaderCount("X-Injected"), 0u);
    EXPECT_EQ(got.HeaderCount("X-Bad"), 0u);
    EXPECT_EQ(got.HeaderCount("Name"), 0u);
    EXPECT_EQ(got.Header("X-Kept"), "k");
}

// With fail-on-error off, 400 and 503 give CURLE_OK just as 200 does; callers have to look at the
// status to tell them apart.
TEST_F(PerformHttpRequestTest, ReturnsTheStatusWithoutFailingOnErrors) {
    for (const int answer : {200, 204, 400, 503}) {
        SCOPED_TRACE(answer);
        GeoIpStub::Options options;
        options.status = answer;
        ASSERT_TRUE(stub_.SetOptions(options));
        EXPECT_EQ(Get(stub_.Url()), std::make_pair(CURLE_OK, static_cast<long>(answer)));
    }
}

// A connection closed without an answer is a libcurl error, so it is repeated. The running totals
// are 1, 4, 4 and 4: with 0 or -2 attempts the loop body does not run, and the result keeps its
// initial CURLE_FAILED_INIT.
TEST_F(PerformHttpRequestTest, RepeatsAFailedTransferUpToTheAttempts) {
    GeoIpStub::Options options;
    options.closeConnection = true;
    ASSERT_TRUE(stub_.SetOptions(options));
    struct Case {
        int32_t attempts;
        size_t requests;
        CURLcode result;
    };
    const Case cases[] = {{1, 1, CURLE_GOT_NOTHING},
                          {3, 3, CURLE_GOT_NOTHING},
                          {0, 0, CURLE_FAILED_INIT},
                          {-2, 0, CURLE_FAILED_INIT}};
    size_t total = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attempts);
        const auto [result, status] = Get(stub_.Url(), 0, c.attempts);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(status, 0);
        total += c.requests;
        EXPECT_EQ(stub_.RequestCount(), total);
    }
}

TEST_F(PerformHttpRequestTest, StopsRepeatingOnceATransferSucceeds) {
    // An HTTP error is an answer: one transfer even with three attempts allowed.
    GeoIpStub::Options options;
    options.status = 500;
    ASSERT_TRUE(stub_.SetOptions(options));
    EXPECT_EQ(Get(stub_.Url(), 0, 3), std::make_pair(CURLE_OK, 500L));
    EXPECT_EQ(stub_.RequestCount(), 1u);
}

// Both attempts fail to connect. No response was received, so the status is 0 and the result is
// that of the last attempt. The port object stays in scope for the whole call.
TEST_F(PerformHttpRequestTest, ARefusedConnectionIsAFailureWithoutStatus) {
    GeoIpStub::RefusedPort refused;
    ASSERT_NE(refused.port(), 0);
    EXPECT_EQ(Get(refused.Url(), 0, 2), std::make_pair(CURLE_COULDNT_CONNECT, 0L));
}

// With a maximum of 1, the first request gets 302, the followed one gets 302 again, and the next
// redirect is over the limit: two requests, CURLE_TOO_MANY_REDIRECTS, and 302 as the last status
// seen. The running totals are 1, 2, 4 and 8. The -1 case matters because libcurl itself reads a
// maximum of -1 as no limit; following is switched off for it, so the 302 is simply returned.
TEST_F(PerformHttpRequestTest, FollowsRedirectsUpToTheMaximum) {
    // /geoip redirects to itself, so every followed redirect is one more request.
    GeoIpStub::Options options;
    options.status = 302;
    options.extraHeaders = {{"Location", "/geoip"}};
    ASSERT_TRUE(stub_.SetOptions(options));
    struct Case {
        int32_t maxRedirects;
        CURLcode result;
        long status;
        size_t requests;
    };
    const Case cases[] = {{0, CURLE_OK, 302, 1},
                          {-1, CURLE_OK, 302, 1},
                          {1, CURLE_TOO_MANY_REDIRECTS, 302, 2},
                          {3, CURLE_TOO_MANY_REDIRECTS, 302, 4}};
    size_t total = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxRedirects);
        EXPECT_EQ(Get(stub_.Url(), c.maxRedirects), std::make_pair(c.result, c.status));
        total += c.requests;
        EXPECT_EQ(stub_.RequestCount(), total);
    }
}

// The redirect leads to a second server, so the counts show one request on each, and the status is
// the target's 204 instead of the 301.
TEST_F(PerformHttpRequestTest, FollowedRedirectEndsAtTheTarget) {
    GeoIpStub::Server target;
    std::string error;
    ASSERT_TRUE(target.Start({}, 0, &error)) << error;
    GeoIpStub::Options options;
    options.status = 301;
    options.extraHeaders = {{"Location", target.Url()}};
    ASSERT_TRUE(stub_.SetOptions(options));
    EXPECT_EQ(Get(stub_.Url(), 5), std::make_pair(CURLE_OK, 204L));
    EXPECT_EQ(stub_.RequestCount(), 1u);
    EXPECT_EQ(target.RequestCount(), 1u);
}

// libcurl hands over one header line at a time, not NUL-terminated. A return value other than the
// byte count would make it abort the transfer.
size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Options stay on the handle between attempts, so one callback before the first is enough. The
// closed connection forces two attempts and tells "once per call" from "once per attempt".
TEST_F(PerformHttpRequestTest, ConfigureCallbackGetsTheHandleOnceBeforeTheTransfer) {
    int calls = 0;
    std::string headers;
    const auto configure = [&](CURL* handle) {
        ++calls;
        // A failed ASSERT returns from the lambda only, not from the test; gtest allows it here
        // because the lambda returns void.
        ASSERT_NE(handle, nullptr);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &CollectHeader);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &headers);
        // Options set here win over the request's own.
        curl_easy_setopt(handle, CURLOPT_USERAGENT, "FromCallback/1");
    };
    GeoIpStub::Options options;
    options.closeConnection = true;
    ASSERT_TRUE(stub_.SetOptions(options));
    EXPECT_EQ(PerformHttpRequest(stub_.Url(), configure, "GET", {}, "", 0, 2, nullptr, 0).first,
              CURLE_GOT_NOTHING);
    EXPECT_EQ(calls, 1);  // once, not once per attempt
    EXPECT_EQ(stub_.RequestCount(), 2u);

    // Default answers again. The second call makes a new handle and therefore runs the callback
    // once more, which brings the count to 2.
    ASSERT_TRUE(stub_.SetOptions({}));
    EXPECT_EQ(PerformHttpRequest(stub_.Url(), configure, "GET", {}, "", 0, 1, nullptr, 0),
              std::make_pair(CURLE_OK, 204L));
    EXPECT_EQ(calls, 2);
    EXPECT_NE(headers.find("X-Geoip-Region: US\r\n"), std::string::npos) << headers;
    EXPECT_EQ(stub_.Requests().back().Header("User-Agent"), "FromCallback/1");
}

TEST_F(PerformHttpRequestTest, ANullBodyWithALengthMakesNoTransfer) {
    EXPECT_EQ(PerformHttpRequest(stub_.Url(), nullptr, "POST", {}, "", 0, 1, nullptr, 5),
              std::make_pair(CURLE_BAD_FUNCTION_ARGUMENT, 0L));
    EXPECT_EQ(stub_.RequestCount(), 0u);
}

TEST_F(PerformHttpRequestTest, GoesThroughTheProxyFromTheEnvironment) {
    // The stand-in plays the proxy: the request for a name that resolves nowhere reaches it
    // in absolute form, and nothing is looked up or contacted outside 127.0.0.1.
    ProxyEnvironment proxy({{"http_proxy", "http://127.0.0.1:" + std::to_string(stub_.port())}});
    EXPECT_EQ(Get("http://geoip.invalid/geoip"), std::make_pair(CURLE_OK, 404L));
    const std::vector<GeoIpStub::Request> requests = stub_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Host"), "geoip.invalid");
    EXPECT_NE(requests[0].path.find("geoip.invalid/geoip"), std::string::npos) << requests[0].path;
}

// Were the proxy used, connecting to the refused port would fail, so the 204 proves a direct
// connection. Two things are needed for that: FindProxyForUrl gives none for loopback hosts, and
// the empty CURLOPT_PROXY keeps libcurl from reading these variables itself.
TEST_F(PerformHttpRequestTest, NeverProxiesLoopbackEvenWhenTheEnvironmentSaysSo) {
    GeoIpStub::RefusedPort deadProxy;
    ASSERT_NE(deadProxy.port(), 0);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(deadProxy.port());
    ProxyEnvironment environment({{"http_proxy", proxy}, {"all_proxy", proxy}});
    EXPECT_EQ(Get(stub_.Url()), std::make_pair(CURLE_OK, 204L));
    EXPECT_EQ(stub_.RequestCount(), 1u);
}

// The 300 ms belong to the call, not to each of the three attempts: the first is given all of it,
// and its time-out ends the loop.
TEST_F(PerformHttpRequestTest, ATimeOutBoundsEveryAttemptTogether) {
    GeoIpStub::Options options;
    options.stallMs = 600000;  // accepts and does not answer until stopped
    ASSERT_TRUE(stub_.SetOptions(options));
    const auto [result, status] = PerformHttpRequest(stub_.Url(), nullptr, "GET", {}, "", 0, 3,
                                                     nullptr, 0, std::chrono::milliseconds(300));
    EXPECT_EQ(result, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(status, 0);
    // The first attempt used the whole bound: no second one was made (the stand-in may not
    // have counted the first yet on a loaded machine).
    EXPECT_LE(stub_.RequestCount(), 1u);
}

TEST(DefaultUserAgent, IsTheProgramVersion) {
    EXPECT_EQ(DefaultUserAgent(), "Bootstrapper/1.0.0.2955");
    // The same object each time, so a reference to it stays valid; PerformHttpRequest holds one
    // while it sets up the transfer.
    EXPECT_EQ(&DefaultUserAgent(), &DefaultUserAgent());
}

}  // namespace
}  // namespace qva::analytics
