/*
 * Exercises the callback in two ways: through real downloads from a test server, and by calling
 * its methods directly as a download would. Together the cases fix what survives between attempts:
 * ClearBody drops only the collected bytes, while Reset also drops the result and the chosen
 * time-out.
 */
#include "streaming/url/http_callback.h"

#include <string>

#include <gtest/gtest.h>

#include "streaming/url/download.h"
#include "streaming/url/download_test_support.h"

namespace System_Streaming {
namespace {

using Corvalen::URL::Download;
using Corvalen::URL::Testing::TestServer;

TEST(HttpCallbackTest, StartsWithItsDefaults) {
    HttpCallback callback;
    EXPECT_TRUE(callback.WantsBody());
    EXPECT_TRUE(callback.IsSynchronous());
    EXPECT_FALSE(callback.IsCancelled());
    EXPECT_EQ(callback.GetTimeout(), 60000u);
    EXPECT_STREQ(callback.GetMethod(), "GET");
    EXPECT_EQ(callback.ByteCount(), 0);
    callback.Cancel();
    EXPECT_TRUE(callback.IsCancelled());
}

// One callback serves three requests in a row, as a retrying owner would use it. The 404 in the
// middle must replace the earlier result and leave the body empty.
TEST(HttpCallbackTest, CollectsTheBodyAndEachAttemptStartsEmpty) {
    TestServer server;
    HttpCallback callback;
    ASSERT_TRUE(Download(server.Url("/echo").c_str(), &callback));
    EXPECT_EQ(callback.Body(), "echo-body");
    EXPECT_EQ(callback.ByteCount(), 9);
    EXPECT_EQ(callback.Result(), Corvalen::URL::DOWNLOAD_OK);

    // A failed attempt delivers no body; after ClearBody the next one starts empty.
    callback.ClearBody();
    EXPECT_FALSE(Download(server.Url("/status/404").c_str(), &callback));
    EXPECT_EQ(callback.Result(), Corvalen::URL::DOWNLOAD_NOT_FOUND);
    EXPECT_EQ(callback.Body(), "");
    ASSERT_TRUE(Download(server.Url("/echo").c_str(), &callback));
    EXPECT_EQ(callback.Body(), "echo-body");
}

TEST(HttpCallbackTest, ResetsServeTheRetryLoop) {
    HttpCallback callback;
    const uint8_t bytes[] = {'a', 'b'};
    EXPECT_TRUE(callback.OnData(bytes, 2));
    // Lengths of zero and below are accepted but add nothing, so the body stays at the two bytes
    // of the first call.
    EXPECT_TRUE(callback.OnData(bytes, 0));
    EXPECT_TRUE(callback.OnData(bytes, -1));
    EXPECT_EQ(callback.Body(), "ab");
    callback.OnComplete(Corvalen::URL::DOWNLOAD_TIMED_OUT);
    callback.Wait();  // signalled already: returns at once
    // A value other than the default shows below which reset keeps it.
    callback.SetTimeout(120000);

    callback.ClearBody();
    EXPECT_EQ(callback.Body(), "");
    EXPECT_EQ(callback.ByteCount(), 0);
    EXPECT_EQ(callback.Result(), Corvalen::URL::DOWNLOAD_TIMED_OUT);  // the result stays
    EXPECT_EQ(callback.Timeout(), 120000);

    // Unlike ClearBody above, this returns the time-out from 120000 to 60000.
    callback.Reset();
    EXPECT_EQ(callback.Result(), 0);
    EXPECT_EQ(callback.Timeout(), 60000);
}

}  // namespace
}  // namespace System_Streaming
