// Range requests served by the request queue from the download servers' stand-in.
#include "streaming/requests/queue.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/error/error.h"
#include "core/file/file_test_support.h"
#include "streaming/store/store_test_support.h"

namespace Corvalen::Streaming {
namespace {

using Storage::StorageHandle;
using Storage::Testing::kTestBlock;

// Longest wait for one completion: a request that never ends makes WaitDone answer false, so the
// test fails instead of hanging.
constexpr auto kBound = std::chrono::seconds(60);

// Records its completion; lives on the test's stack.
class Completion : public CompletionCallback {
public:
    // Runs on whichever thread ends the last request, the test's own thread included. ok() is read
    // here and kept, so a test checks the answer as it stood at completion. The notification goes
    // out with the mutex held: a waiter cannot return, and so take this object off its stack,
    // before the lock is let go.
    void OnComplete() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++completions_;
        okAtCompletion_ = ok();
        done_.notify_all();
    }
    // The predicate looks at the count first, so a completion that came before the call is not
    // missed. False means that kBound passed without one.
    bool WaitDone() {
        std::unique_lock<std::mutex> lock(mutex_);
        return done_.wait_for(lock, kBound, [this] { return completions_ > 0; });
    }
    int completions() {
        std::lock_guard<std::mutex> lock(mutex_);
        return completions_;
    }
    bool okAtCompletion() {
        std::lock_guard<std::mutex> lock(mutex_);
        return okAtCompletion_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    // A count, not a flag, so that a test can tell one completion from several when requests share
    // the callback.
    int completions_ = 0;
    bool okAtCompletion_ = false;
};

// Gives each test two storages: handle_, from the base fixture, whose file the servers have, and
// missing_, whose fetches fail. The queue is the process-wide instance, so whatever a test does to
// it has to be undone in TearDown.
class QueueTest : public Storage::Testing::StreamedFileTest {
protected:
    // The manifest also lists a file that no server has.
    void Start(int64_t size) {
        // The size listed here, 40000, is repeated for the partial file, the backing store and the
        // HTTP source below; the four have to agree.
        extraManifest_ =
            "file=data/missing.bin\r\n\tname=missing.bin\r\n\tpath=files\r\n\tsize=40000\r\n"
            "\ttransportitem=split\r\n";
        StartFile(size);
        // The storage of the missing file is put together by hand: handle first, then the partial
        // file behind it, then the source it fetches from.
        missingInode_ = Inode::GetInodeForPath("data/missing.bin");
        ASSERT_NE(missing_.Open(missingInode_, false), 0);
        Storage::PartialFile* file =
            Storage::PartialFile::Open((folder_ / "data/missing.bin").c_str(), 40000, 1, nullptr);
        ASSERT_NE(file, nullptr);
        missing_->SetBackingStore(file, 40000);
        missing_->CreateHttpSource(missingInode_, 40000);
        // The worker runs, unpaused, before the queue is installed, so a request that finds the
        // queue is also served.
        ASSERT_TRUE(BasicQueue::Instance().Start(false));
        InstallQueue(&BasicQueue::Instance());
    }
    void TearDown() override {
        // The order matters: with the queue uninstalled no new request reaches it, Stop then ends
        // those still queued, and only after that do the storages they refer to go away.
        InstallQueue(nullptr);
        BasicQueue::Instance().Stop();
        missing_.Reset();
        StreamedFileTest::TearDown();
    }

    StorageHandle missing_;
    int32_t missingInode_ = 0;
};

TEST_F(QueueTest, MakeRangeLocalBringsTheRangeInAndSucceedsOnlyThen) {
    // The 77 bytes make the last block a short one, so the range does not end on a block boundary.
    const int64_t size = 150 * int64_t{kTestBlock} + 77;
    Start(size);
    RangeRequestResult result;
    // 7 is none of the outcomes 0, 1 and 2, so it shows later whether the call wrote the record.
    result.outcome = 7;
    EXPECT_TRUE(MakeRangeLocal(handle_, 0, static_cast<uint64_t>(size), &result, nullptr));
    EXPECT_EQ(result.outcome, 0);
    EXPECT_TRUE(handle_->HasAllData());

    // Local already: nothing is posted and the record is left alone.
    const size_t requests = servers_.RequestCount();
    result.outcome = 7;
    EXPECT_TRUE(MakeRangeLocal(handle_, 10, 100, &result, nullptr));
    EXPECT_EQ(result.outcome, 7);
    EXPECT_EQ(servers_.RequestCount(), requests);

    // Not streamed: nothing to fetch.
    EXPECT_TRUE(MakeRangeLocal(StorageHandle(), 0, 10, &result, nullptr));
    // Unlike a range that is local already, an empty handle does write the record: 7 became 0.
    EXPECT_EQ(result.outcome, 0);

    // A file no server has is a failure, not a success.
    result.outcome = 7;
    EXPECT_FALSE(MakeRangeLocal(missing_, 0, 40000, &result, nullptr));
    // The call returns only after the request has failed for good, which takes kMaxFailedSteps
    // failed steps in a row; the empty queue below shows that it was taken out.
    EXPECT_EQ(result.outcome, 2);
    EXPECT_EQ(BasicQueue::Instance().QueuedCount(), 0u);

    // Without a queue nothing can be fetched.
    InstallQueue(nullptr);
    result.outcome = 7;
    EXPECT_FALSE(MakeRangeLocal(missing_, 0, 10, &result, nullptr));
    // The record alone cannot tell the cases apart: 7 also stayed above when the range was local.
    // The returned bool decides.
    EXPECT_EQ(result.outcome, 7);
}

TEST_F(QueueTest, AFailingRequestFailsAndTheOnesBehindItAreServed) {
    Start(20 * int64_t{kTestBlock});
    // Paused, the queue collects all four requests in a known order, with the failing ones in
    // front, before the first is served.
    BasicQueue::Instance().Pause();
    Completion failing;
    Completion shared;  // one failing and one good request
    Completion good;
    ASSERT_TRUE(RequestRange(missing_, 0, 40000, &failing, nullptr));
    ASSERT_TRUE(RequestRange(missing_, 0, 100, &shared, nullptr));
    // The two good requests cover blocks 0 to 4 and 5 to 19, together the whole file of 20 blocks;
    // HasAllData at the end relies on that.
    ASSERT_TRUE(RequestRange(handle_, 0, 5 * kTestBlock, &shared, nullptr));
    ASSERT_TRUE(RequestRange(handle_, 5 * kTestBlock, 15 * kTestBlock, &good, nullptr));
    EXPECT_EQ(good.completions(), 0);
    BasicQueue::Instance().Resume();

    // This request is last in the queue, so it can complete only if the failing ones in front were
    // given up.
    ASSERT_TRUE(good.WaitDone());
    EXPECT_TRUE(good.okAtCompletion());
    ASSERT_TRUE(failing.WaitDone());
    EXPECT_FALSE(failing.okAtCompletion());
    ASSERT_TRUE(shared.WaitDone());
    // Two requests hold this callback, and it is told once, after both have ended.
    EXPECT_EQ(shared.completions(), 1);
    EXPECT_FALSE(shared.okAtCompletion());  // the later success does not hide the failure
    EXPECT_TRUE(handle_->HasAllData());
}

// A block the storage thread cannot write (the disk is full) is no local block: the waiting
// request fails at once, a callback hears of the failure, and the blocks are fetched again once
// there is room.
TEST_F(QueueTest, BlocksTheStorageCannotWriteFailTheirRequests) {
    const int64_t size = 20 * int64_t{kTestBlock};
    Start(size);
    const std::string path = PartialPath();
    // This counter, the path and the size are captured by reference in failWhen, so they are
    // declared outside the block that the recording layer lives in.
    int refused = 0;
    {
        File::Testing::ScopedRecordingLayer layer;
        File::Testing::Recorder& recorder = File::Testing::GetRecorder();
        {
            // File operations run on the storage thread meanwhile, so the recorder is set up under
            // its own mutex.
            std::lock_guard<std::mutex> hold(recorder.mutex);
            recorder.failOp = File::FILE_OP_WRITE_AT;
            recorder.failCode = Error::ERROR_OS_BASE + ENOSPC;
            recorder.failErrno = ENOSPC;
            recorder.failMessage = "no room";
            // Only writes into this partial file below offset `size`, which is 20 blocks, are
            // refused. Writes to other files, and those at or past that offset, go through.
            recorder.failWhen = [&](const File::FileRequest* request) {
                if (request->stream == nullptr || request->stream->path == nullptr ||
                    path != request->stream->path || request->offset >= size) {
                    return false;
                }
                ++refused;
                return true;
            };
        }
        RangeRequestResult result;
        result.outcome = 7;
        EXPECT_FALSE(MakeRangeLocal(handle_, 0, 4 * kTestBlock, &result, nullptr));
        EXPECT_EQ(result.outcome, 2);
        Completion done;
        // Blocks 8 and 9 do not overlap blocks 0 to 3 from above, so this request meets a refused
        // write of its own and not a leftover failure.
        ASSERT_TRUE(RequestRange(handle_, 8 * kTestBlock, 2 * kTestBlock, &done, nullptr));
        ASSERT_TRUE(done.WaitDone());
        EXPECT_FALSE(done.okAtCompletion());
        EXPECT_FALSE(handle_->IsRangePresent(0, size));
    }
    // Without this check the failures above could have had another cause than the refused writes.
    EXPECT_GT(refused, 0);
    EXPECT_EQ(BasicQueue::Instance().QueuedCount(), 0u);
    // The recording layer ended with its block, so writes succeed again and the refused blocks are
    // fetched anew. A null result record is allowed.
    EXPECT_TRUE(MakeRangeLocal(handle_, 0, static_cast<uint64_t>(size), nullptr, nullptr));
    EXPECT_TRUE(handle_->HasAllData());
}

TEST_F(QueueTest, ARequestMayOutliveEveryOtherHolderOfItsStorage) {
    Start(64 * int64_t{kTestBlock});
    const std::string lock = PartialPath() + ".lock";
    Completion done;
    ASSERT_TRUE(RequestRange(handle_, 0, 64 * kTestBlock, &done, nullptr));
    handle_.Reset();  // only the request holds the storage now
    ASSERT_TRUE(done.WaitDone());
    EXPECT_TRUE(done.okAtCompletion());
    // The storage went with the request's last write: its partial file is complete and closed.
    EXPECT_FALSE(Storage::HasStorage(inode_));
    // The file is read straight from disk, since no storage is left to ask.
    const Storage::Testing::OnDisk disk =
        Storage::Testing::ReadPartialFile(PartialPath(), 64 * int64_t{kTestBlock}, kTestBlock);
    ASSERT_TRUE(disk.valid);
    EXPECT_TRUE(disk.data == data_);
    // The lock file beside the partial file is gone as well, which shows that the file was closed
    // and not merely written.
    EXPECT_NE(access(lock.c_str(), F_OK), 0);
}

TEST_F(QueueTest, ASecondReaderWaitsForTheSameRange) {
    Start(40 * int64_t{kTestBlock});
    DownloadServer::ServerOptions slow;
    // The delay keeps the range on its way for a while, so that the second reader can arrive
    // before it is local.
    slow.delayMs = 100;
    servers_.SetOptions(0, slow);
    bool results[2] = {false, false};
    std::thread readers[2];
    for (int i = 0; i < 2; ++i) {
        // Each thread writes only its own element and the results are read after the joins, so
        // they need no lock.
        readers[i] = std::thread([this, &results, i] {
            results[i] = MakeRangeLocal(handle_, 0, 40 * kTestBlock, nullptr, nullptr);
        });
    }
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_TRUE(results[0]);
    EXPECT_TRUE(results[1]);
    EXPECT_TRUE(handle_->HasAllData());
}

TEST_F(QueueTest, PausedRequestsWaitUnlessDrainedAndStopCancelsTheRest) {
    Start(8 * int64_t{kTestBlock});
    BasicQueue::Instance().Pause();
    Completion drained;
    ASSERT_TRUE(RequestRange(handle_, 0, 4 * kTestBlock, &drained, nullptr));
    EXPECT_EQ(BasicQueue::Instance().QueuedCount(), 1u);
    // Drain serves on this thread, so the request is done although the worker is still paused.
    DrainRequests();  // served here, paused or not
    ASSERT_TRUE(drained.WaitDone());
    EXPECT_TRUE(drained.okAtCompletion());

    Completion stopped;
    // The queue is still paused, so this request is certain to be waiting when Stop is called.
    ASSERT_TRUE(RequestRange(handle_, 4 * kTestBlock, 4 * kTestBlock, &stopped, nullptr));
    BasicQueue::Instance().Stop();
    EXPECT_EQ(BasicQueue::Instance().QueuedCount(), 0u);
    ASSERT_TRUE(stopped.WaitDone());
    EXPECT_FALSE(stopped.okAtCompletion());

    // Restarted, the queue serves again.
    ASSERT_TRUE(BasicQueue::Instance().Start(false));
    // The cancelled range, blocks 4 to 7, can be asked for again: cancelling leaves nothing behind
    // that blocks it.
    EXPECT_TRUE(MakeRangeLocal(handle_, 4 * kTestBlock, 4 * kTestBlock, nullptr, nullptr));

    // Without a queue the callback is told at once.
    InstallQueue(nullptr);
    Completion refused;
    EXPECT_FALSE(RequestRange(handle_, 0, 10, &refused, nullptr));
    // Checked without WaitDone: the callback has run before RequestRange returns.
    EXPECT_EQ(refused.completions(), 1);
    EXPECT_FALSE(refused.okAtCompletion());
}

}  // namespace
}  // namespace Corvalen::Streaming
