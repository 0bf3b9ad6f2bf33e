/*
 * Drives a real recorder on a free port with libcurl and checks both what the client gets and what
 * was recorded. The first test changes the options between posts and then offers bad ones. The
 * second runs its post on another thread, because that call blocks until Stop ends the stall.
 */
#include "tools/analytics_recorder/analytics_recorder.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace AnalyticsRecorder {
namespace {

// One POST with a body; the answer's status, 0 without one.
long Post(const std::string& url, const std::string& body, long timeoutMs = 10000) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    // The size is given outright because a body may hold a zero byte, where libcurl would
    // otherwise stop counting.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // Keeps libcurl from using signals for timeouts, which matters as Post also runs on a second
    // thread.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);
    long status = 0;
    if (curl_easy_perform(easy) == CURLE_OK)
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    return status;
}

TEST(AnalyticsRecorder, RecordsEveryRequestInOrderAndAnswersAsTold) {
    Server recorder;
    std::string error;
    ASSERT_TRUE(recorder.Start({}, 0, &error)) << error;
    EXPECT_EQ(recorder.HostAndPort(), "127.0.0.1:" + std::to_string(recorder.port()));

    // The length of 6 counts the zero byte and the "z" after it, so a recorder that cut bodies at
    // a zero byte would fail the comparison below.
    const std::string binary("\x08\x07\x40\x01\0z", 6);
    EXPECT_EQ(Post(recorder.Url("/submit/OSTV_APP"), binary), 200);
    Options options;
    options.status = 500;
    ASSERT_TRUE(recorder.SetOptions(options));
    EXPECT_EQ(Post(recorder.Url("/collect?x=1"), "v=1&t=event"), 500);
    options.status = 302;
    options.location = "/elsewhere";
    ASSERT_TRUE(recorder.SetOptions(options));
    EXPECT_EQ(Post(recorder.Url("/collect"), "a"), 302);

    const auto requests = recorder.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/submit/OSTV_APP");
    EXPECT_EQ(requests[0].body, binary);
    EXPECT_EQ(requests[1].path, "/collect?x=1");
    EXPECT_EQ(requests[1].body, "v=1&t=event");
    // The body "v=1&t=event" is 11 bytes long; the name is looked up in lower case.
    EXPECT_EQ(requests[1].Header("content-length"), "11");

    options.location = "line\r\nbreak";
    EXPECT_FALSE(recorder.SetOptions(options));
    // Starts from the defaults again, so that the status alone is what gets refused.
    options = Options{};
    options.status = 42;
    EXPECT_FALSE(recorder.SetOptions(options));
}

TEST(AnalyticsRecorder, AStallLastsUntilStop) {
    Server recorder;
    std::string error;
    Options options;
    options.stallMs = kStallUntilStop;
    ASSERT_TRUE(recorder.Start(options, 0, &error)) << error;
    long status = -1;
    std::thread client([&] { status = Post(recorder.Url("/collect"), "x", 60000); });
    // Stop must not run before the request has arrived, or there would be no stall to end and no
    // record to count.
    ASSERT_TRUE(recorder.WaitForRequests(1, std::chrono::seconds(30)));
    recorder.Stop();  // ends the stall; the request is recorded all the same
    client.join();
    EXPECT_EQ(recorder.Requests().size(), 1u);
    // Shows only that Post returned and stored a result; whether the client got an answer is left
    // open.
    EXPECT_NE(status, -1);
}

}  // namespace
}  // namespace AnalyticsRecorder
