// Storages over the download servers' stand-in: the registry's references, fetch steps into a
// partial file, remote reads, recovery after a failed fetch and what shutdown keeps.
#include "streaming/store/file_storage.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "streaming/store/request.h"
#include "streaming/store/store_test_support.h"
#include "streaming/transport/transport.h"

namespace Corvalen::Storage {
namespace {

using Testing::kTestBlock;
using Testing::ReadPartialFile;
using Testing::SetBlocks;

class FileStorageTest : public Testing::StreamedFileTest {
protected:
    // Runs a request over the range as the request worker does; the state once the last write
    // reached the disk.
    int32_t FetchWhole(int64_t offset, int64_t length, int* steps) {
        auto* request = new Streaming::StreamingRequest(handle_, static_cast<uint64_t>(offset),
                                                        static_cast<uint64_t>(length));
        request->AddRef();
        request->SetPendingParts(1);
        int32_t step = FETCH_STEP_MORE;
        *steps = 0;
        while (step == FETCH_STEP_MORE) {
            step = handle_->FetchRangeStep(request);
            ++*steps;
        }
        if (step == FETCH_STEP_DONE) {
            request->AddRef();
            Streaming::StreamingRequest::OnWriteDone(request, false);
            while (request->state() == Streaming::REQUEST_PENDING && request->WaitSignal(30000)) {
            }
        }
        const int32_t state = step == FETCH_STEP_DONE ? request->state() : -1;
        request->Release();
        return state;
    }
};

TEST_F(FileStorageTest, OpensShareOneStorageUntilTheLastClose) {
    StartFile(3 * kTestBlock);
    StorageHandle second(inode_, true);
    EXPECT_EQ(second.get(), handle_.get());
    handle_.Reset();
    EXPECT_TRUE(HasStorage(inode_));
    EXPECT_NE(second->backingStore(), nullptr);
    second.Open(0, false);  // id 0 empties the handle and gives back what it held
    EXPECT_EQ(second.id(), 0);
    EXPECT_FALSE(HasStorage(inode_));
    EXPECT_EQ(StorageHandle(inode_, true).id(), 0);  // existing only: none made
    EXPECT_TRUE(StartStorage());                     // a second start changes nothing

    ShutdownStorage();
    EXPECT_FALSE(IsStorageStarted());
    EXPECT_EQ(StorageHandle(inode_, false).id(), 0);
}

TEST_F(FileStorageTest, FetchStepsFillThePartialFileByteForByte) {
    // More blocks than one cache run holds, and a short last block.
    const int64_t size = 200 * int64_t{kTestBlock} + 1234;
    StartFile(size);
    int steps = 0;
    EXPECT_EQ(FetchWhole(0, size, &steps), Streaming::REQUEST_LOCAL);
    EXPECT_GE(steps, 2);  // one cache run at most per step
    EXPECT_TRUE(handle_->HasAllData());
    const size_t requests = servers_.RequestCount();

    // Present already: nothing more is fetched.
    EXPECT_EQ(FetchWhole(100, 5000, &steps), Streaming::REQUEST_LOCAL);
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(servers_.RequestCount(), requests);

    handle_.Reset();  // closes the partial file: bits and trailer written, lock released
    const Testing::OnDisk disk = ReadPartialFile(PartialPath(), size, kTestBlock);
    ASSERT_TRUE(disk.valid);
    EXPECT_TRUE(disk.data == data_);
    EXPECT_EQ(SetBlocks(disk.bits, 201).size(), 201u);
}

TEST_F(FileStorageTest, FetchStepFailsForARangeBeyondTheFileOrAFailedDownload) {
    StartFile(4 * kTestBlock);
    int steps = 0;
    EXPECT_EQ(FetchWhole(3 * kTestBlock, 2 * kTestBlock, &steps), -1);
    DownloadServer::ServerOptions missing;
    missing.status = 404;
    servers_.SetOptions(0, missing);
    EXPECT_EQ(FetchWhole(0, kTestBlock, &steps), -1);
    EXPECT_EQ(steps, 1);
    EXPECT_FALSE(handle_->IsRangePresent(0, 1));
}

TEST_F(FileStorageTest, RemoteReadsDeliverTheBytesAndStoreWholeBlocks) {
    StartFile(6 * kTestBlock + 10);
    std::string piece(300, '\0');
    ASSERT_TRUE(handle_->ReadRemoteUnaligned(piece.data(), kTestBlock + 100, 300));
    EXPECT_EQ(piece, data_.substr(kTestBlock + 100, 300));
    std::string blocks(2 * kTestBlock, '\0');
    ASSERT_TRUE(handle_->ReadRemoteAligned(blocks.data(), 3 * kTestBlock, 2 * kTestBlock));
    EXPECT_TRUE(blocks == data_.substr(3 * kTestBlock, 2 * kTestBlock));
    std::string tail(10, '\0');
    ASSERT_TRUE(handle_->ReadRemoteUnaligned(tail.data(), 6 * kTestBlock, 10));
    EXPECT_EQ(tail, data_.substr(6 * kTestBlock));

    ShutdownStorage();  // writes what is queued before the thread stops
    EXPECT_TRUE(handle_->IsRangePresent(kTestBlock, kTestBlock));
    EXPECT_TRUE(handle_->IsRangePresent(3 * kTestBlock, 2 * kTestBlock));
    EXPECT_TRUE(handle_->IsRangePresent(6 * kTestBlock, 10));
    EXPECT_FALSE(handle_->IsRangePresent(0, 1));
    EXPECT_FALSE(handle_->IsRangePresent(2 * kTestBlock, 1));
}

TEST_F(FileStorageTest, ShutdownKeepsEveryQueuedWriteAndLeavesNoLock) {
    const int64_t size = 40 * int64_t{kTestBlock};
    StartFile(size);
    const std::string lock = PartialPath() + ".lock";
    EXPECT_EQ(access(lock.c_str(), F_OK), 0);
    // Fetched and queued, then shut down at once: nothing fetched is lost.
    for (int64_t block = 0; block < 40; block += 4) {
        std::string buffer(static_cast<size_t>(4 * kTestBlock), '\0');
        ASSERT_TRUE(handle_->ReadRemoteAligned(buffer.data(), block * kTestBlock, 4 * kTestBlock));
    }
    ShutdownStorage();
    handle_.Reset();
    EXPECT_NE(access(lock.c_str(), F_OK), 0);
    const Testing::OnDisk disk = ReadPartialFile(PartialPath(), size, kTestBlock);
    ASSERT_TRUE(disk.valid);
    EXPECT_EQ(SetBlocks(disk.bits, 40).size(), 40u);
    EXPECT_TRUE(disk.data == data_);
}

// The file is closed while the storage thread has not yet written what was fetched for it: the
// last reference writes it, so the next open finds every block on disk.
TEST_F(FileStorageTest, TheLastCloseKeepsEveryQueuedWrite) {
    const int64_t size = 64 * int64_t{kTestBlock};
    StartFile(size);
    for (int64_t block = 0; block < 64; block += 2) {
        std::string buffer(static_cast<size_t>(2 * kTestBlock), '\0');
        ASSERT_TRUE(handle_->ReadRemoteAligned(buffer.data(), block * kTestBlock, 2 * kTestBlock));
    }
    handle_.Reset();
    EXPECT_FALSE(HasStorage(inode_));
    const Testing::OnDisk disk = ReadPartialFile(PartialPath(), size, kTestBlock);
    ASSERT_TRUE(disk.valid);
    EXPECT_EQ(SetBlocks(disk.bits, 64).size(), 64u);
    EXPECT_TRUE(disk.data == data_);
}

TEST_F(FileStorageTest, AFailedFetchDoesNotTakeTheOnlyServerOutOfUse) {
    StartFile(2 * kTestBlock, 1, "\tcandeactivate=1\r\n");
    DownloadServer::ServerOptions failing;
    failing.script = {503, 503, 503, 503};
    servers_.SetOptions(0, failing);
    std::string buffer(kTestBlock, '\0');
    EXPECT_FALSE(handle_->FetchRemote(buffer.data(), 0, kTestBlock));
    EXPECT_TRUE(Streaming::GetManifest()->servers()["s0"].active);
    servers_.SetOptions(0, DownloadServer::ServerOptions{});
    ASSERT_TRUE(handle_->FetchRemote(buffer.data(), 0, kTestBlock));
    EXPECT_TRUE(buffer == data_.substr(0, kTestBlock));
}

TEST_F(FileStorageTest, AFailedServerMakesWayForAnother) {
    StartFile(2 * kTestBlock, 2, "\tcandeactivate=1\r\n");
    DownloadServer::ServerOptions missing;
    missing.status = 404;
    servers_.SetOptions(0, missing);
    servers_.SetOptions(1, missing);
    std::string buffer(kTestBlock, '\0');
    EXPECT_FALSE(handle_->FetchRemote(buffer.data(), 0, kTestBlock));
    const auto& servers = Streaming::GetManifest()->servers();
    // The server that was asked is out; the other one stays, however it fared.
    EXPECT_NE(servers.at("s0").active, servers.at("s1").active);
    servers_.SetOptions(0, DownloadServer::ServerOptions{});
    servers_.SetOptions(1, DownloadServer::ServerOptions{});
    ASSERT_TRUE(handle_->FetchRemote(buffer.data(), kTestBlock, kTestBlock));
    EXPECT_TRUE(buffer == data_.substr(kTestBlock));
}

TEST_F(FileStorageTest, DisabledDownloadsFetchNothing) {
    StartFile(kTestBlock);
    Streaming::DisableDownloads();
    std::string buffer(kTestBlock, '\0');
    EXPECT_FALSE(handle_->FetchRemote(buffer.data(), 0, kTestBlock));
    Streaming::EnableDownloads();
    EXPECT_EQ(servers_.RequestCount(), 0u);
    EXPECT_TRUE(Streaming::GetManifest()->servers()["s0"].active);
}

}  // namespace
}  // namespace Corvalen::Storage
