// Asynchronous downloads on the download thread: results, order of calls, cancellation, the
// idle time-out and the thread's start and shutdown.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/thread/thread.h"
#include "streaming/url/download.h"
#include "streaming/url/download_test_support.h"

namespace Corvalen::URL {
namespace {

using Testing::Calls;
using Testing::RecordingCallback;
using Testing::RefusingPort;
using Testing::TestServer;

// The enumeration passes its state through a void pointer, so the counter travels in a local
// struct and the lambda captures nothing. Names are compared as strings, by content and not by
// address.
int CountDownloadThreads() {
    struct Count {
        int threads = 0;
    } count;
    Thread::EnumerateThreads(
        [](Thread::ThreadRecord* record, void* user) {
            if (std::string(Thread::GetThreadName(record)) == kDownloadThreadName) {
                ++static_cast<Count*>(user)->threads;
            }
        },
        &count);
    return count.threads;
}

// The caller owns the callback while Download gets a bare pointer, so a test has to see the
// request complete before the callback goes out of scope.
std::unique_ptr<RecordingCallback> Asynchronous() {
    auto callback = std::make_unique<RecordingCallback>();
    callback->synchronous = false;
    return callback;
}

TEST(DownloadAsyncTest, CompletesOnTheDownloadThreadInOrder) {
    TestServer server;
    auto callback = Asynchronous();
    ASSERT_TRUE(Download(server.Url("/echo").c_str(), callback.get()));
    ASSERT_TRUE(callback->WaitForCompletion());
    EXPECT_EQ(callback->CompletionThread(), kDownloadThreadName);
    // Headers are reported in arrival order, so the length comes before the date because the
    // server sends it first. The final 0 is DOWNLOAD_OK.
    EXPECT_EQ(callback->Calls(),
              (Calls{"status 200", "ok", "length 9", "modified Sat, 01 Jan 2000 00:00:00 GMT",
                     "data 9", "complete 0"}));  // no Wait asynchronously
    EXPECT_EQ(server.Last().Header("User-Agent"), "Corvalen Web Client");
}

TEST(DownloadAsyncTest, StatusesMapToResults) {
    struct Case {
        const char* path;
        int result;
        bool ok;  // OnResponseOK was called
    };
    // The results are the numeric values of DownloadResult: 4 not modified, 10 bad request, 6
    // forbidden, 3 not found and 1 for the general failure that 500 falls into. The redirect is
    // followed, so its case sees the success of the final response.
    const Case cases[] = {
        {"/status/200", 0, true},   {"/status/204", 0, true},  {"/status/304", 4, false},
        {"/status/400", 10, false}, {"/status/403", 6, false}, {"/status/404", 3, false},
        {"/status/500", 1, false},  {"/redirect", 0, true},
    };
    TestServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto callback = Asynchronous();
        ASSERT_TRUE(Download(server.Url(c.path).c_str(), callback.get()));
        ASSERT_TRUE(callback->WaitForCompletion());
        EXPECT_EQ(callback->Result(), c.result);
        const Calls calls = callback->Calls();
        // For a redirect this also shows that the intermediate response is not reported as a
        // success of its own.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "ok"), c.ok ? 1 : 0);
        if (!c.ok) {
            EXPECT_EQ(calls.size(), 2u);  // the status, then OnComplete: no body
        }
        EXPECT_EQ(callback->Completions(), 1);
    }
}

TEST(DownloadAsyncTest, ChunksArriveInOrderAndMakeTheBody) {
    TestServer server;
    auto callback = Asynchronous();
    ASSERT_TRUE(Download(server.Url("/chunks").c_str(), callback.get()));
    ASSERT_TRUE(callback->WaitForCompletion());
    EXPECT_EQ(callback->Result(), DOWNLOAD_OK);
    // How the body is split between OnData calls is not checked here, only that the pieces joined
    // in arrival order give the whole text.
    EXPECT_EQ(callback->Body(), "onetwothree");
}

TEST(DownloadAsyncTest, NoServerIsNoConnection) {
    RefusingPort port;
    auto callback = Asynchronous();
    // Download still returns true: asynchronously that means only that the request was queued, and
    // the refused connection is reported through OnComplete.
    ASSERT_TRUE(Download(port.Url("/x").c_str(), callback.get()));
    ASSERT_TRUE(callback->WaitForCompletion());
    // With no response there is no status call either; 8 is DOWNLOAD_NO_CONNECTION.
    EXPECT_EQ(callback->Calls(), (Calls{"complete 8"}));
}

TEST(DownloadAsyncTest, RefusedChunkIsWriteFailed) {
    TestServer server;
    auto callback = Asynchronous();
    // Chunks are counted from 0, so the very first one is refused. The recorder keeps a chunk's
    // bytes even when it refuses it, which is why the body below is "one" and not empty.
    callback->refuseDataAt = 0;
    ASSERT_TRUE(Download(server.Url("/chunks").c_str(), callback.get()));
    ASSERT_TRUE(callback->WaitForCompletion());
    EXPECT_EQ(callback->Result(), DOWNLOAD_WRITE_FAILED);
    EXPECT_EQ(callback->Body(), "one");  // nothing after the refused chunk
}

TEST(DownloadAsyncTest, CancellationEndsAfterAChunk) {
    struct Case {
        const char* name;
        int cancelAfterChunks;
        int refuseDataAt;
        std::string body;
    };
    // Cancellation takes effect after a chunk has been delivered, so a callback cancelled from the
    // start still records "one". A refuseDataAt of -1 refuses nothing. In the last case both
    // reasons hold at the same chunk, and cancellation wins over DOWNLOAD_WRITE_FAILED.
    const Case cases[] = {
        {"cancelled from the start still gets the first chunk", 0, -1, "one"},
        {"cancelled after the second chunk", 2, -1, "onetwo"},
        {"cancelled and refused counts as cancelled", 0, 0, "one"},
    };
    TestServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto callback = Asynchronous();
        callback->cancelAfterChunks = c.cancelAfterChunks;
        callback->refuseDataAt = c.refuseDataAt;
        ASSERT_TRUE(Download(server.Url("/chunks").c_str(), callback.get()));
        ASSERT_TRUE(callback->WaitForCompletion());
        EXPECT_EQ(callback->Result(), DOWNLOAD_CANCELLED);
        EXPECT_EQ(callback->Body(), c.body);
        EXPECT_EQ(callback->Completions(), 1);
    }
}

TEST(DownloadAsyncTest, StalledTransferEndsByTheIdleTimeOut) {
    TestServer server;
    auto callback = Asynchronous();
    // The server sends "partial" and then goes silent, so the 300 ms run from the last byte
    // received.
    callback->timeoutMs = 300;
    ASSERT_TRUE(Download(server.Url("/stall-body").c_str(), callback.get()));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(callback->WaitForCompletion());  // long before the server lets go
    // The bound is far above 300 ms to allow for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(callback->Result(), DOWNLOAD_TIMED_OUT);
    EXPECT_EQ(callback->Body(), "partial");
}

TEST(DownloadAsyncTest, TheTimeOutCountsIdleTimeNotTheWholeTransfer) {
    TestServer server;
    for (bool synchronous : {true, false}) {
        SCOPED_TRACE(synchronous ? "synchronous" : "asynchronous");
        auto callback = Asynchronous();
        callback->synchronous = synchronous;
        callback->timeoutMs = 300;  // the transfer takes 800 ms, never idle for 300
        // True has two meanings here: the synchronous call has already ended with DOWNLOAD_OK,
        // while the asynchronous one has only been queued. The result is therefore checked again
        // after the wait.
        EXPECT_EQ(Download(server.Url("/trickle").c_str(), callback.get()), true);
        ASSERT_TRUE(callback->WaitForCompletion());
        EXPECT_EQ(callback->Result(), DOWNLOAD_OK);
        EXPECT_EQ(callback->Body(), "tttttttt");
    }
}

TEST(DownloadAsyncTest, ShutdownCancelsRunningRequestsAndJoinsTheThread) {
    TestServer server;
    auto stalled = Asynchronous();
    // Thirty seconds keep the idle time-out from ending the request first, so the result can come
    // only from the shutdown.
    stalled->timeoutMs = 30000;
    ASSERT_TRUE(Download(server.Url("/stall-body").c_str(), stalled.get()));
    // Waiting for a chunk makes sure that the transfer is running; otherwise the shutdown might
    // meet a request that is still queued.
    ASSERT_TRUE(stalled->WaitForChunks(1));
    EXPECT_EQ(CountDownloadThreads(), 1);

    ASSERT_TRUE(ShutdownDownloadThread());
    // No wait is needed before this check, since the shutdown joins the thread after the cancelled
    // request has completed. The 9 is DOWNLOAD_CANCELLED.
    EXPECT_EQ(stalled->Calls().back(), "complete 9");  // before shutdown returned
    EXPECT_EQ(stalled->CompletionThread(), kDownloadThreadName);
    EXPECT_EQ(CountDownloadThreads(), 0);
    EXPECT_TRUE(ShutdownDownloadThread());  // nothing left to stop

    // The next asynchronous request starts a new thread.
    auto again = Asynchronous();
    ASSERT_TRUE(Download(server.Url("/echo").c_str(), again.get()));
    ASSERT_TRUE(again->WaitForCompletion());
    EXPECT_EQ(again->Result(), DOWNLOAD_OK);
    EXPECT_EQ(CountDownloadThreads(), 1);
}

TEST(DownloadAsyncTest, FirstCallsFromManyThreadsMakeOneThread) {
    TestServer server;
    // The thread outlives the test that started it, so one left running is stopped first.
    // Otherwise the callers would find it there and not race to start it.
    ASSERT_TRUE(ShutdownDownloadThread());
    constexpr int kCallers = 8;
    std::vector<std::unique_ptr<RecordingCallback>> callbacks;
    for (int i = 0; i < kCallers; ++i)
        callbacks.push_back(Asynchronous());
    // Callers spin on this flag until all of them have been created, so that their first Download
    // calls fall as close together as possible.
    std::atomic<bool> go{false};
    std::atomic<int> started{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        callers.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            if (Download(server.Url("/echo").c_str(), callbacks[i].get()))
                started.fetch_add(1);
        });
    }
    go.store(true);
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(started.load(), kCallers);
    for (auto& callback : callbacks) {
        ASSERT_TRUE(callback->WaitForCompletion());
        EXPECT_EQ(callback->Result(), DOWNLOAD_OK);
    }
    // A race in starting the thread would show up here as a second thread with the same name.
    EXPECT_EQ(CountDownloadThreads(), 1);
}

// Starts the next download from inside OnComplete, on the download thread.
class ChainingCallback : public RecordingCallback {
public:
    std::string nextUrl;
    RecordingCallback* next = nullptr;  // not owned
    // Both flags are written on the download thread and read by the test's thread, hence atomic.
    std::atomic<bool> nextStarted{false};
    std::atomic<bool> shutdownRefused{false};

    // The base call comes last because it releases WaitForCompletion: the test then reads both
    // flags, and may go on to destroy this object. Shutdown is tried first and must refuse, since
    // a thread cannot join itself; were it to go through, the next Download would meet a stopping
    // thread.
    void OnComplete(DownloadResult result) override {
        shutdownRefused.store(!ShutdownDownloadThread());  // never on the thread itself
        nextStarted.store(Download(nextUrl.c_str(), next));
        RecordingCallback::OnComplete(result);
    }
};

TEST(DownloadAsyncTest, DownloadFromACallbackOnTheDownloadThread) {
    TestServer server;
    auto next = Asynchronous();
    ChainingCallback first;
    first.synchronous = false;
    // The follow-up has to be in place before the first Download, because OnComplete may run on
    // the other thread at once.
    first.nextUrl = server.Url("/echo");
    first.next = next.get();
    ASSERT_TRUE(Download(server.Url("/echo").c_str(), &first));
    ASSERT_TRUE(first.WaitForCompletion());
    EXPECT_TRUE(first.shutdownRefused.load());
    // Fatal on failure, because a request that never started would not complete and the wait below
    // would be for nothing.
    ASSERT_TRUE(first.nextStarted.load());
    ASSERT_TRUE(next->WaitForCompletion());
    EXPECT_EQ(next->Result(), DOWNLOAD_OK);
}

TEST(DownloadAsyncTest, SynchronousCallsStartNoThread) {
    TestServer server;
    // Removes a thread left by an earlier test, so that the count below shows only what the
    // synchronous call did.
    ASSERT_TRUE(ShutdownDownloadThread());
    RecordingCallback callback;
    // The transfer runs on this thread and is over when Download returns, so there is nothing to
    // wait for.
    ASSERT_TRUE(Download(server.Url("/echo").c_str(), &callback));
    EXPECT_EQ(CountDownloadThreads(), 0);
}

}  // namespace
}  // namespace Corvalen::URL
