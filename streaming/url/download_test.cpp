// Synchronous downloads, request building and the response mapping, against a local peer.
#include "streaming/url/download.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/error/error.h"
#include "streaming/url/download_test_support.h"
#include "streaming/url/transfer.h"
#include "tools/download_server/download_server.h"

namespace Corvalen::URL {
namespace {

using Testing::Calls;
using Testing::RecordingCallback;
using Testing::RefusingPort;
using Testing::SeenRequest;
using Testing::TestServer;

// Sets every optional request field at once and compares what the peer saw, then checks the full
// order of the response calls.
TEST(DownloadTest, SynchronousGetSendsTheCallbacksRequest) {
    TestServer server;
    RecordingCallback callback;
    callback.headers = HeaderMap{{"PID", "4242"}, {"X-Other", "1"}};
    callback.ifModifiedSince = "Fri, 31 Dec 1999 23:59:59 GMT";
    callback.authorization = "Bearer token";
    // The body has 9 bytes, so the range 0-99 reaches past its end. The shorter 206 answer still
    // counts as success, and the length reported is 9, not 100.
    callback.range = {0, 99};
    callback.cookie = std::make_pair("name", "value");
    callback.disableCookies = true;  // only the explicit cookie goes out

    // An assertion rather than an expectation, because the checks below read the request that this
    // call must have delivered.
    ASSERT_TRUE(Download(server.Url("/echo").c_str(), &callback));

    const SeenRequest seen = server.Last();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.Header("User-Agent"), "Corvalen Web Client");
    EXPECT_EQ(seen.Header("PID"), "4242");
    EXPECT_EQ(seen.Header("X-Other"), "1");
    EXPECT_EQ(seen.Header("If-Modified-Since"), "Fri, 31 Dec 1999 23:59:59 GMT");
    EXPECT_EQ(seen.Header("Authorization"), "Bearer token");
    EXPECT_EQ(seen.Header("Range"), "bytes=0-99");
    EXPECT_EQ(seen.Header("Cookie"), "name=value");
    EXPECT_TRUE(seen.body.empty());
    // The whole body in one OnData, after the head, then OnComplete and last Wait.
    // (The peer honours the range with 206.)
    EXPECT_EQ(callback.Calls(),
              (Calls{"status 206", "ok", "length 9", "modified Sat, 01 Jan 2000 00:00:00 GMT",
                     "data 9", "complete 0", "wait"}));
    EXPECT_EQ(callback.Body(), "echo-body");
}

// Each case pairs a change to a default callback with a check of the request that reached the
// peer, so a new rule of request building needs one more table entry.
TEST(DownloadTest, BuildsMethodBodyAndHeadersFromTheCallback) {
    struct Case {
        const char* name;
        std::function<void(RecordingCallback&)> configure;
        std::function<void(const SeenRequest&)> check;
    };
    const std::vector<Case> cases = {
        {"post data makes a POST with CR LF and text/html",
         [](RecordingCallback& c) { c.postData = "<version/>"; },
         [](const SeenRequest& r) {
             EXPECT_EQ(r.method, "POST");
             EXPECT_EQ(r.body, "<version/>\r\n");
             // httplib compares header names without regard to case, so this spelling and the
             // "Content-Type" of the next case find the same header.
             EXPECT_EQ(r.Header("Content-type"), "text/html");
         }},
        {"content type of the callback",
         [](RecordingCallback& c) {
             c.postData = "{}";
             c.contentType = "application/json";
         },
         [](const SeenRequest& r) { EXPECT_EQ(r.Header("Content-Type"), "application/json"); }},
        {"GET with post data sends no body",
         [](RecordingCallback& c) {
             // An explicit method bypasses the default rule, which would have turned the post data
             // into a POST. The text is then left out together with its content type.
             c.method = "GET";
             c.postData = "ignored";
         },
         [](const SeenRequest& r) {
             EXPECT_EQ(r.method, "GET");
             EXPECT_TRUE(r.body.empty());
             EXPECT_FALSE(r.HasHeader("Content-type"));
         }},
        {"PUT carries the body",
         [](RecordingCallback& c) {
             // PUT has to be named explicitly, since the default rule yields just POST, GET or
             // HEAD. The CR LF is appended as for POST.
             c.method = "PUT";
             c.postData = "put";
         },
         [](const SeenRequest& r) {
             EXPECT_EQ(r.method, "PUT");
             EXPECT_EQ(r.body, "put\r\n");
         }},
        {"another method", [](RecordingCallback& c) { c.method = "DELETE"; },
         [](const SeenRequest& r) {
             EXPECT_EQ(r.method, "DELETE");
             EXPECT_TRUE(r.body.empty());
         }},
        {"no body wanted makes a HEAD", [](RecordingCallback& c) { c.wantsBody = false; },
         [](const SeenRequest& r) { EXPECT_EQ(r.method, "HEAD"); }},
        {"empty authorization sends none", [](RecordingCallback& c) { c.authorization = ""; },
         [](const SeenRequest& r) { EXPECT_FALSE(r.HasHeader("Authorization")); }},
        {"no range sends no Range header",
         // (Cookie handling off: the process-wide store may hold a cookie of another test.)
         [](RecordingCallback& c) { c.disableCookies = true; },
         [](const SeenRequest& r) {
             // All three headers are absent when the callback gives the range -1/-1, a null date
             // and no cookie.
             EXPECT_FALSE(r.HasHeader("Range"));
             EXPECT_FALSE(r.HasHeader("If-Modified-Since"));
             EXPECT_FALSE(r.HasHeader("Cookie"));
         }},
        {"a header entry replaces the user agent",
         [](RecordingCallback& c) {
             c.headers = HeaderMap{{"User-Agent", "Probe/1"}};
         },
         [](const SeenRequest& r) {
             EXPECT_EQ(r.Header("User-Agent"), "Probe/1");
             // httplib keeps headers in a multimap, so a second User-Agent would be stored beside
             // the first. The count shows that the entry replaced the default instead of being
             // added to it.
             EXPECT_EQ(r.headers.count("User-Agent"), 1u);
         }},
        {"null user agent sends none", [](RecordingCallback& c) { c.defaultUserAgent = false; },
         [](const SeenRequest& r) { EXPECT_FALSE(r.HasHeader("User-Agent")); }},
        {"a header that would split the request is not sent",
         [](RecordingCallback& c) {
             // One entry has a line break in its value, the other a space in its name. Both are
             // dropped singly: the request itself is still sent and Download still returns true.
             c.headers = HeaderMap{{"X-Evil", "a\r\nX-Injected: 1"}, {"Bad Name", "v"}};
         },
         [](const SeenRequest& r) {
             EXPECT_FALSE(r.HasHeader("X-Evil"));
             // Had the CR LF gone out unchanged, the peer would have parsed the rest of the value
             // as this separate header.
             EXPECT_FALSE(r.HasHeader("X-Injected"));
             EXPECT_FALSE(r.HasHeader("Bad Name"));
         }},
    };
    TestServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new callback for each case keeps settings and recorded calls from leaking into the
        // next one.
        RecordingCallback callback;
        c.configure(callback);
        // The server is shared by all cases, so its list keeps growing. Comparing with the count
        // before the call proves that exactly one request arrived and that Last belongs to this
        // case.
        const size_t before = server.Requests().size();
        EXPECT_TRUE(Download(server.Url("/echo").c_str(), &callback));
        ASSERT_EQ(server.Requests().size(), before + 1);
        c.check(server.Last());
    }
}

// A request that cannot be built is reported by the return value and the last error alone. The
// callback gets no response call, so a caller must not wait for OnComplete after false with no
// calls made.
TEST(DownloadTest, RefusesToBuildWithoutCallingBack) {
    // Created before the table, because the URLs in it contain the server's port.
    TestServer server;
    struct Case {
        const char* name;
        std::string url;
        std::function<void(RecordingCallback&)> configure;
    };
    const std::vector<Case> cases = {
        {"range with first above last", server.Url("/echo"),
         [](RecordingCallback& c) {
             // The smallest inverted range: first is one above last, so it describes no bytes.
             c.range = {100, 99};
         }},
        {"not a URL", "not a url", [](RecordingCallback&) {}},
        {"empty URL", "", [](RecordingCallback&) {}},
        {"scheme curl does not know", "nosuch://127.0.0.1/", [](RecordingCallback&) {}},
        {"method with a space", server.Url("/echo"),
         [](RecordingCallback& c) { c.method = "GET /x"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The refusal has to look the same in both modes, in particular an asynchronous request
        // must not report it later through OnComplete.
        for (bool synchronous : {true, false}) {
            RecordingCallback callback;
            callback.synchronous = synchronous;
            c.configure(callback);
            // Clears the error left by the previous pass, which would otherwise satisfy the check
            // below even if this call set none.
            Error::SetLastError(0);
            EXPECT_FALSE(Download(c.url.c_str(), &callback));
            EXPECT_EQ(Error::GetLastError(), Error::ERROR_INVALID);
            EXPECT_TRUE(callback.Calls().empty());  // neither OnComplete nor Wait
        }
    }
    // Checked after the loop, so it covers every case in both modes, including those whose URL
    // does point at this server.
    EXPECT_TRUE(server.Requests().empty());
    RecordingCallback callback;
    // Null arguments are refused by the return value too, whichever of the two is missing.
    EXPECT_FALSE(Download(nullptr, &callback));
    EXPECT_FALSE(Download(server.Url("/echo").c_str(), nullptr));
}

// Compares the complete call sequence for each status, so an extra, missing or misplaced call
// fails as well as a wrong result.
TEST(DownloadTest, SynchronousStatusesMapToResults) {
    struct Case {
        const char* path;
        // Expected return value of Download, true here just for the cases that end in "complete
        // 0".
        bool returns;
        Calls calls;
    };
    // The number after "complete" is the DownloadResult value: 404 gives 3, 400 gives 10, and 500
    // falls to the general 1. Other than 2xx, a status brings no "ok", header or data calls. A 204
    // still gets one OnData, with length 0. For the followed redirect the callback sees the final
    // 200 and not the 302.
    const std::vector<Case> cases = {
        {"/status/200", true, {"status 200", "ok", "length 11", "data 11", "complete 0", "wait"}},
        {"/status/204", true, {"status 204", "ok", "length 0", "data 0", "complete 0", "wait"}},
        {"/status/304", false, {"status 304", "complete 4", "wait"}},
        {"/status/400", false, {"status 400", "complete 10", "wait"}},
        {"/status/403", false, {"status 403", "complete 6", "wait"}},
        {"/status/404", false, {"status 404", "complete 3", "wait"}},
        {"/status/500", false, {"status 500", "complete 1", "wait"}},
        {"/status/302", false, {"status 302", "complete 1", "wait"}},  // no Location
        {"/redirect",
         true,
         {"status 200", "ok", "length 9", "modified Sat, 01 Jan 2000 00:00:00 GMT", "data 9",
          "complete 0", "wait"}},
        {"/lower",
         true,
         {"status 200", "ok", "length 1", "modified lower", "data 1", "complete 0", "wait"}},
    };
    TestServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        RecordingCallback callback;
        EXPECT_EQ(Download(server.Url(c.path).c_str(), &callback), c.returns);
        EXPECT_EQ(callback.Calls(), c.calls);
    }
}

// The peer sends "redirect body" with its 302. The callback must receive the 9 bytes of the final
// answer and nothing from the hop before it.
TEST(DownloadTest, SynchronousBodyOfARedirectIsNotDelivered) {
    TestServer server;
    RecordingCallback callback;
    ASSERT_TRUE(Download(server.Url("/redirect").c_str(), &callback));
    EXPECT_EQ(callback.Body(), "echo-body");
}

// With no response there is no status call at all, not even -1. The callback goes straight to
// result 8, DOWNLOAD_NO_CONNECTION, and then Wait.
TEST(DownloadTest, SynchronousWithoutServerIsNoConnection) {
    RefusingPort port;
    RecordingCallback callback;
    EXPECT_FALSE(Download(port.Url("/x").c_str(), &callback));
    EXPECT_EQ(callback.Calls(), (Calls{"complete 8", "wait"}));
}

TEST(DownloadTest, SynchronousRefusedBodyIsWriteFailed) {
    TestServer server;
    RecordingCallback callback;
    // Chunks are counted from 0, so this refuses the first one.
    callback.refuseDataAt = 0;
    EXPECT_FALSE(Download(server.Url("/echo").c_str(), &callback));
    const Calls calls = callback.Calls();
    // Guards the index calls.size() - 2 below, which would wrap around on a shorter list.
    ASSERT_GE(calls.size(), 2u);
    // Result 5 is DOWNLOAD_WRITE_FAILED. Just the last two calls are compared, which leaves the
    // status and header calls before them open.
    EXPECT_EQ(calls[calls.size() - 2], "complete 5");
    EXPECT_EQ(calls.back(), "wait");
}

TEST(DownloadTest, SynchronousStallEndsByTheIdleTimeOut) {
    TestServer server;
    RecordingCallback callback;
    // Far below both the 5 second limit checked at the end and the 10 seconds for which the server
    // holds back its answer.
    callback.timeoutMs = 300;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Download(server.Url("/stall-head").c_str(), &callback));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // A synchronous time-out is reported as 8, DOWNLOAD_NO_CONNECTION, like other transport errors
    // of this mode. The separate result 2 belongs to asynchronous requests.
    EXPECT_EQ(callback.Calls(), (Calls{"complete 8", "wait"}));
    EXPECT_LT(elapsed, std::chrono::seconds(5));  // well before the server would answer
}

// Shows that cancellation is noticed while no body data arrives, and not just after a chunk.
TEST(DownloadTest, SynchronousStallEndsWhenAnotherThreadCancelsIt) {
    // The idle time-out alone would hold the caller a minute.
    TestServer server;
    RecordingCallback callback;
    callback.timeoutMs = 60000;
    // Starts as true so that the false expected below can come only from Download's return value.
    bool result = true;
    const auto start = std::chrono::steady_clock::now();
    // A synchronous Download blocks its caller, so it needs a thread of its own to leave this one
    // free to cancel.
    std::thread caller([&] { result = Download(server.Url("/stall-head").c_str(), &callback); });
    // This may happen before the request has begun or while it waits for the head. The expected
    // calls are the same in both cases, so no synchronisation is needed here.
    callback.cancelNow.store(true);
    // The join must come before result is read, since the other thread writes it without a lock.
    caller.join();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(result);
    // Result 9 keeps a cancelled request apart from the 8 that the idle time-out would give.
    EXPECT_EQ(callback.Calls(), (Calls{"complete 9", "wait"}));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// The three requests depend on their order: the first fills the cookie store, the second shows
// that it is used, the third that it can be bypassed.
TEST(DownloadTest, CookiesAreKeptUnlessHandlingIsOff) {
    TestServer server;
    RecordingCallback set;
    ASSERT_TRUE(Download(server.Url("/cookie/set").c_str(), &set));

    // A different callback object, so the cookie in its request can come only from the store
    // shared by the process.
    RecordingCallback get;
    ASSERT_TRUE(Download(server.Url("/cookie/get").c_str(), &get));
    EXPECT_EQ(get.Body(), "session=abc");

    RecordingCallback off;
    off.disableCookies = true;
    ASSERT_TRUE(Download(server.Url("/cookie/get").c_str(), &off));
    // The peer echoes the Cookie header as the body. Empty means that none was sent, although the
    // store was shown to hold one just before.
    EXPECT_EQ(off.Body(), "");
}

// Parsing never fails. Blanks and a sign may lead, reading stops at the first non-digit ("12abc"
// gives 12), text without digits gives 0, and values beyond 32 bits stop at the nearest limit, so
// 99999999999 becomes 2147483647.
TEST(DownloadTest, ContentLengthIsReadAsInt32) {
    struct Case {
        const char* text;
        int32_t value;
    };
    const Case cases[] = {
        {"0", 0},
        {"123", 123},
        {"  42", 42},
        {"+7", 7},
        {"-5", -5},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"2147483647", 2147483647},
        {"99999999999", 2147483647},
        {"-99999999999", -2147483647 - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseInt32(c.text), c.value);
    }
}

// Feeds responses to HandleURLResponse directly, without any transfer, so neither data calls nor
// the Wait that Download makes appear.
TEST(DownloadTest, HandleURLResponseWithoutStatus) {
    RecordingCallback callback;
    URLResponse response;
    EXPECT_FALSE(HandleURLResponse(response, &callback));
    // A response without a status is reported as -1 and completed as DOWNLOAD_FAILED within the
    // call.
    EXPECT_EQ(callback.Calls(), (Calls{"status -1", "complete 1"}));

    // Recorded calls accumulate, so the second half needs a callback of its own.
    RecordingCallback ok;
    response.hasStatus = true;
    response.status = 206;
    // Odd capitals check that header names match without regard to case. "Other" must produce no
    // call.
    response.headers = {{"CONTENT-LENGTH", "5"}, {"Last-modified", "t"}, {"Other", "x"}};
    EXPECT_TRUE(HandleURLResponse(response, &ok));
    // True means that the response was accepted and the request goes on: there is no "complete"
    // here, so finishing it remains with the caller.
    EXPECT_EQ(ok.Calls(), (Calls{"status 206", "ok", "length 5", "modified t"}));
}

// A range request takes only an answer that holds the range's bytes: a server that ignores the
// Range header would otherwise have the file's first bytes taken for the range.
TEST(DownloadTest, RangeRequestsAcceptOnlyAnswersForTheirRange) {
    struct Case {
        const char* name;
        ByteRange range;
        int32_t status;
        std::vector<std::pair<std::string, std::string>> headers;
        bool accepted;
    };
    // For the range 10-19 the answer must start at 10 and may not pass 19. "10-15/16" is accepted
    // because byte 15 is the last one of a 16-byte file, while "0-9" starts wrongly and "10-29"
    // ends too late. A plain 200 fits only a range starting at 0, where the file's first bytes are
    // the wanted ones.
    const std::vector<Case> cases = {
        {"no range, 200", {-1, -1}, 200, {}, true},
        {"no range, 206", {-1, -1}, 206, {}, true},
        {"range from 0, 200 (the file from its start)", {0, 99}, 200, {}, true},
        {"range from 10, 200 (the range was ignored)", {10, 19}, 200, {}, false},
        {"206 for the range", {10, 19}, 206, {{"Content-Range", "bytes 10-19/100"}}, true},
        {"206 ending early (a short file)",
         {10, 19},
         206,
         {{"content-range", "bytes 10-15/16"}},
         true},
        {"206 of unknown total", {10, 19}, 206, {{"Content-Range", "bytes 10-19/*"}}, true},
        {"206 for other bytes", {10, 19}, 206, {{"Content-Range", "bytes 0-9/100"}}, false},
        {"206 beyond the range", {10, 19}, 206, {{"Content-Range", "bytes 10-29/100"}}, false},
        {"206 without Content-Range", {10, 19}, 206, {}, false},
        {"206 with a malformed Content-Range",
         {10, 19},
         206,
         {{"Content-Range", "10-19/100"}},
         false},
        {"204 for a range", {10, 19}, 204, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCallback callback;
        callback.range = c.range;
        URLResponse response;
        response.hasStatus = true;
        response.status = c.status;
        response.headers = c.headers;
        const std::string status = "status " + std::to_string(c.status);
        if (c.accepted) {
            EXPECT_TRUE(HandleURLResponse(response, &callback));
            // Accepted responses are left open, with no completion yet.
            EXPECT_EQ(callback.Calls(), (Calls{status, "ok"}));
        } else {
            EXPECT_FALSE(HandleURLResponse(response, &callback));
            // A rejected answer is completed without OnResponseOK, although its status is 2xx. The
            // receiver therefore never takes it for the start of a usable body.
            EXPECT_EQ(callback.Calls(), (Calls{status, "complete 1"}));
        }
    }
}

// Runs the range rule through whole downloads in both modes, with a server set not to honour
// ranges.
TEST(DownloadTest, ServerIgnoringRangeFailsRangesAfterTheStart) {
    DownloadServer::Server servers;
    std::string error;
    ASSERT_TRUE(servers.Start(1, &error)) << error;
    servers.AddFile("/file", std::string(1000, 'x'));
    DownloadServer::ServerOptions ignoring;
    ignoring.honourRange = false;
    servers.SetOptions(0, ignoring);

    for (const bool synchronous : {true, false}) {
        SCOPED_TRACE(synchronous ? "synchronous" : "asynchronous");
        RecordingCallback callback;
        callback.synchronous = synchronous;
        // These 100 bytes lie well inside the 1000-byte file, so the failure cannot come from a
        // range beyond its end.
        callback.range = {100, 199};
        const bool started = Download(servers.Url(0, "/file").c_str(), &callback);
        // The synchronous call returns the outcome itself. The asynchronous one returns true for
        // having started, and its failure arrives through OnComplete.
        EXPECT_EQ(started, !synchronous);
        // Needed for the asynchronous pass; in the synchronous one the completion has already
        // happened and this returns at once.
        ASSERT_TRUE(callback.WaitForCompletion());
        EXPECT_EQ(callback.Result(), DOWNLOAD_FAILED);
        // No byte of the unsuitable answer may reach OnData, since the receiver would store it at
        // the wrong place.
        EXPECT_EQ(callback.Body(), "");
    }
}

// Blanks, control characters, bytes above ASCII and characters such as | or < become %XX with
// capital digits. Delimiters such as ?, =, & and # stay, and so does %, which keeps "%20" from
// turning into "%2520".
TEST(DownloadTest, UrlTextIsEscaped) {
    struct Case {
        const char* text;
        const char* escaped;
    };
    const Case cases[] = {
        {"http://h/a b", "http://h/a%20b"},
        {"http://h/caf\xc3\xa9", "http://h/caf%C3%A9"},
        {"http://h/already%20escaped", "http://h/already%20escaped"},
        {"http://h/p?q=1&r=a|b#f", "http://h/p?q=1&r=a%7Cb#f"},
        {"http://h/\"<>\\^`{}", "http://h/%22%3C%3E%5C%5E%60%7B%7D"},
        {"http://h/\x01\x7f", "http://h/%01%7F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Bytes are escaped one by one, so the two UTF-8 bytes of the accented letter become
        // %C3%A9.
        EXPECT_EQ(Internal::Transfer::EscapeUrl(c.text), c.escaped);
    }
}

TEST(DownloadTest, EscapedPathReachesTheServer) {
    TestServer server;
    RecordingCallback callback;
    // The path has a space, which would break the request line if sent as it is.
    EXPECT_FALSE(Download(server.Url("/no such file").c_str(), &callback));
    EXPECT_EQ(server.Requests().size(), 0u);  // httplib answers 404 without a route
    // A 404 proves that the server could parse the request and answer it; a transport error would
    // have given another result.
    EXPECT_EQ(callback.Result(), DOWNLOAD_NOT_FOUND);
}

// Asynchronous requests tell transport errors apart, unlike synchronous ones, which report them as
// DOWNLOAD_NO_CONNECTION. Errors outside the listed groups, such as a failed TLS handshake, become
// DOWNLOAD_FAILED.
TEST(DownloadTest, AsynchronousErrorsMapToResults) {
    struct Case {
        CURLcode code;
        DownloadResult result;
    };
    const Case cases[] = {
        {CURLE_OPERATION_TIMEDOUT, DOWNLOAD_TIMED_OUT},
        {CURLE_COULDNT_RESOLVE_HOST, DOWNLOAD_HOST_NOT_FOUND},
        {CURLE_COULDNT_RESOLVE_PROXY, DOWNLOAD_HOST_NOT_FOUND},
        {CURLE_COULDNT_CONNECT, DOWNLOAD_NO_CONNECTION},
        {CURLE_RECV_ERROR, DOWNLOAD_NO_CONNECTION},
        {CURLE_GOT_NOTHING, DOWNLOAD_NO_CONNECTION},
        {CURLE_PARTIAL_FILE, DOWNLOAD_NO_CONNECTION},
        {CURLE_TOO_MANY_REDIRECTS, DOWNLOAD_FAILED},
        {CURLE_SSL_CONNECT_ERROR, DOWNLOAD_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(curl_easy_strerror(c.code));
        EXPECT_EQ(Internal::Transfer::MapAsynchronousError(c.code), c.result);
    }
}

}  // namespace
}  // namespace Corvalen::URL
