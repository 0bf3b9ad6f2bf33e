// Streaming switched on over a manifest whose files live on the download servers' stand-in
// (127.0.0.1): streamed files read through the core file API while their blocks arrive, what the
// layer answers about them, and shutdown in the middle of a download.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/file/streaming_hooks.h"
#include "streaming/front/streaming_init.h"
#include "streaming/front/streaming_layer.h"
#include "streaming/storage/storage_test_support.h"
#include "streaming/store/file_storage.h"
#include "streaming/url/download.h"
#include "testing/temp_folder.h"
#include "tools/download_server/download_server.h"

namespace Corvalen::Streaming {
namespace {

using Storage::Testing::OnDisk;
using Storage::Testing::Pattern;
using Storage::Testing::ReadPartialFile;
using Storage::Testing::SetBlocks;

// Must match the md5size written into the manifest below. Eight of these blocks make one part on
// the server, 131072 bytes, which is the manifest's splitsize.
constexpr int32_t kBlock = 16384;

// Each test gets its own folder, one local server and the working directory it started in. A test
// calls WriteManifest first, since that also puts the files on the server, and then
// InitializeStreaming with the folder as data folder, so that data/game.bin resolves inside it.
class StreamingFrontTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        // Taken before streaming starts, because InitializeStreaming changes the directory while
        // it loads; TearDown goes back to this one.
        ASSERT_TRUE(File::GetWorkingDirectory(saved_, sizeof saved_));
        std::string error;
        ASSERT_TRUE(servers_.Start(1, &error)) << error;
    }
    void TearDown() override {
        // Does nothing when the test has already shut streaming down, and cleans up when a failed
        // assertion left it on. Streaming stops before the download thread does, and the working
        // directory is restored before folder_ is destroyed.
        ShutdownStreaming();
        URL::ShutdownDownloadThread();
        File::SetWorkingDirectory(saved_);
    }
    // The manifest lists data/game.bin (on the servers) and data/other.bin (on the servers
    // too); the partial files go to the data folder.
    std::string WriteManifest(int64_t size) {
        size_ = size;
        // Kept in the fixture as the expected content that later reads and the partial file are
        // compared with.
        data_ = Pattern(static_cast<size_t>(size), 9);
        servers_.AddSplitFile("/files/game.bin", data_, kBlock, 8 * kBlock);
        // The manifest gives this file a fixed size of 5000, so the size passed in must be at
        // least that, or the server would hold fewer bytes than listed.
        servers_.AddSplitFile("/files/other.bin", data_.substr(0, 5000), kBlock, 8 * kBlock);
        const std::string text =
            "transport=split\r\n\tmd5size=16384\r\n\tsplitsize=131072\r\n"
            "server=s0\r\n\tlocation=" +
            servers_.Url(0, "/") +
            "\r\n\tmaxretry=2\r\n"
            "serverpath=files\r\n\tpath=files/\r\n"
            "file=data/game.bin\r\n\tname=game.bin\r\n\tpath=files\r\n\tsize=" +
            std::to_string(size) +
            "\r\n\ttransportitem=split\r\n"
            "file=data/other.bin\r\n\tname=other.bin\r\n\tpath=files\r\n\tsize=5000\r\n"
            "\ttransportitem=split\r\n";
        const std::string path = folder_ / "game.mfil";
        // The stream is a temporary: it is closed at the end of this statement, so the manifest is
        // completely written before its path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string GamePath() const { return folder_ / "data/game.bin"; }

    ostv::testing::TempFolder folder_;
    char saved_[1024];
    DownloadServer::Server servers_;
    std::string data_;
    int64_t size_ = 0;
};

TEST_F(StreamingFrontTest, AStreamedFileReadsByteForByteWhileItsBlocksArrive) {
    // 491841 bytes: 30 full blocks and a last one of 321 bytes, so the short final block is
    // covered too.
    const int64_t size = 30 * int64_t{kBlock} + 321;
    const std::string manifest = WriteManifest(size);
    ASSERT_TRUE(InitializeStreaming(manifest.c_str(), folder_.path().c_str(), nullptr, nullptr));
    char now[1024];
    ASSERT_TRUE(File::GetWorkingDirectory(now, sizeof now));
    EXPECT_STREQ(now, saved_);  // changed only while the manifest loaded
    EXPECT_TRUE(::IsStreamingInitialized());
    EXPECT_TRUE(IsStreamedFile(GamePath().c_str()));
    EXPECT_EQ(IsPathRangeLocal(GamePath().c_str(), 0, 10), 1);  // no storage yet

    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open(GamePath().c_str(), File::FILE_MODE_OPEN_READ, &stream));
    EXPECT_TRUE(IsStreamedRecord(stream));
    EXPECT_EQ(GetLocalBytes(stream), 0);
    // The same question as before the open. Now that storage exists, it is answered from the
    // blocks, and none has arrived.
    EXPECT_EQ(IsPathRangeLocal(GamePath().c_str(), 0, 10), 0);
    EXPECT_FALSE(::IsRangeLocal(stream, 0, 10));

    // Reads of every alignment; only the blocks read are fetched.
    std::string got(static_cast<size_t>(size), '\0');
    // Bytes 100 to 20099 touch blocks 0 and 1 only, which is why block 2 must still be missing
    // when it is asked about afterwards.
    int32_t count = 20000;
    ASSERT_TRUE(File::ReadAt(stream, got.data() + 100, 100, &count, 0));
    EXPECT_EQ(count, 20000);
    EXPECT_EQ(got.substr(100, 20000), data_.substr(100, 20000));
    EXPECT_EQ(IsPathRangeLocal(GamePath().c_str(), 2 * kBlock, 1), 0);
    // 7001 does not divide the block size, so the reads start at shifting places within blocks and
    // some cross from one block into the next. The last one starts at 490070 and gets 1771 bytes.
    for (int64_t at = 0; at < size; at += 7001) {
        int32_t piece = 7001;
        ASSERT_TRUE(File::ReadAt(stream, got.data() + at, at, &piece, 0)) << at;
        ASSERT_EQ(piece, static_cast<int32_t>(std::min<int64_t>(7001, size - at)));
    }
    // Compared inside EXPECT_TRUE, so that a mismatch does not print half a megabyte of binary
    // data twice.
    EXPECT_TRUE(got == data_);

    // Past the end: cut there; at the end: a failure.
    std::string tail(100, '\0');
    count = 100;
    ASSERT_TRUE(File::ReadAt(stream, tail.data(), size - 40, &count, 0));
    EXPECT_EQ(count, 40);
    // The count is both input and output: the read before left 40 in it, so it has to be set again
    // before each call.
    count = 10;
    EXPECT_FALSE(File::ReadAt(stream, tail.data(), size, &count, 0));

    // Offset reads only; never written through the stack; no descriptor for the layers below.
    count = 10;
    EXPECT_FALSE(File::Read(stream, tail.data(), &count));
    count = 10;
    EXPECT_FALSE(File::WriteAt(stream, tail.data(), 0, &count, 0));
    int64_t position = 0;
    EXPECT_FALSE(File::Tell(stream, &position));
    EXPECT_FALSE(File::SetSize(stream, 0, 0));

    // The file's own size and type, by stream and by path, although the partial file on disk is
    // longer.
    File::FileInfo info{};
    ASSERT_TRUE(File::GetFileInfo(stream, &info));
    EXPECT_EQ(info.size, size);
    ASSERT_TRUE(File::GetFileInfoByPath(GamePath().c_str(), &info));
    EXPECT_EQ(info.size, size);
    EXPECT_EQ(info.type, File::FILE_TYPE_FILE);
    EXPECT_EQ(File::GetFileType(GamePath().c_str()), File::FILE_TYPE_FILE);
    // Asked of the file system directly, past the core file API, so this sees the partial file
    // itself.
    EXPECT_GT(std::filesystem::file_size(GamePath()), static_cast<uintmax_t>(size));

    // A second open shares the record; the first close keeps it usable.
    File::StreamRecord* second = nullptr;
    ASSERT_TRUE(File::Open(GamePath().c_str(), File::FILE_MODE_OPEN_READ, &second));
    EXPECT_EQ(second, stream);
    File::Close(second);
    count = 10;
    EXPECT_TRUE(File::ReadAt(stream, tail.data(), 0, &count, 0));
    File::Close(stream);
    // The count reaches zero only now, after both opens have been closed.
    EXPECT_EQ(OpenStreamedFiles(), 0u);

    // Deleting a streamed file deletes nothing.
    EXPECT_TRUE(File::Delete(GamePath().c_str()));
    ASSERT_TRUE(File::Open(GamePath().c_str(), File::FILE_MODE_OPEN_READ, &stream));
    // Everything fetched earlier survived the close and the delete. The short last block counts
    // with its 321 bytes, not as a full block.
    EXPECT_EQ(GetLocalBytes(stream), size);
    File::Close(stream);
}

TEST_F(StreamingFrontTest, OtherFilesAndListingsAreThoseOfTheLayersBelow) {
    const std::string manifest = WriteManifest(3 * kBlock);
    ASSERT_TRUE(InitializeStreaming(manifest.c_str(), folder_.path().c_str(), nullptr, nullptr));
    const std::string plain = folder_ / "data/plain.txt";
    // Succeeds whether or not the folder is already there.
    std::filesystem::create_directories(folder_ / "data");
    std::ofstream(plain, std::ios::binary) << "plain bytes";
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open(plain.c_str(), File::FILE_MODE_OPEN_READ, &stream));
    EXPECT_FALSE(IsStreamedRecord(stream));
    // Exactly the length of "plain bytes", with no room for a terminating zero; ReadExact needs
    // all 11.
    char bytes[11];
    EXPECT_TRUE(File::ReadExact(stream, bytes, 11));
    // -1 means the file is not streamed, unlike 0, which a streamed file without local blocks
    // gives.
    EXPECT_EQ(GetLocalBytes(stream), -1);
    EXPECT_TRUE(HasNoLocalStore(stream));
    File::Close(stream);
    EXPECT_FALSE(IsStreamedFile(plain.c_str()));

    // Open one streamed file so its partial file exists: it is listed once.
    ASSERT_TRUE(File::Open(GamePath().c_str(), File::FILE_MODE_OPEN_READ, &stream));
    File::Close(stream);
    std::vector<std::pair<std::string, bool>> listed;
    // The lambda captures nothing; the list to fill reaches it through the entry's userData.
    auto collect = [](File::DirEntry* entry) {
        static_cast<std::vector<std::pair<std::string, bool>>*>(entry->userData)
            ->emplace_back(entry->name, entry->isDirectory != 0);
        return true;
    };
    ASSERT_TRUE(File::ProcessDirFast((folder_ / "data").c_str(), &listed, collect, 0));
    std::vector<std::pair<std::string, bool>> names;
    for (const auto& entry : listed) {
        // Lock files are left out, so the result does not depend on whether one lies beside the
        // partial file.
        if (entry.first.find(".lock") == std::string::npos)
            names.push_back(entry);
    }
    // The comparison includes order. other.bin was not opened in this test, so its name comes from
    // the manifest, while game.bin could come from both manifest and disk and must still appear
    // once.
    EXPECT_EQ(names, (std::vector<std::pair<std::string, bool>>{
                         {"game.bin", false}, {"other.bin", false}, {"plain.txt", false}}));
    // Unlike a streamed file, a plain one is really removed from disk.
    EXPECT_TRUE(File::Delete(plain.c_str()));
    EXPECT_FALSE(std::filesystem::exists(plain));
}

TEST_F(StreamingFrontTest, StartAndStopAnswerAsExpected) {
    EXPECT_EQ(IsPathRangeLocal("x", 0, 1), 1);  // off: everything is local
    EXPECT_FALSE(IsStreamedFile("x"));
    const std::string missing = folder_ / "none.mfil";
    // Emptied first, so that the message searched for below can only come from this call.
    Error::SetErrorChain(nullptr);
    EXPECT_FALSE(InitializeStreaming(missing.c_str(), nullptr, nullptr, nullptr));
    EXPECT_FALSE(IsInitialized());
    bool pushed = false;
    // The whole chain is walked, because the layers underneath may push errors of their own around
    // this one.
    for (Error::ErrorEntry* entry = Error::GetErrorChain(); entry != nullptr; entry = entry->next) {
        pushed |= std::string(Error::GetEntryText(entry)).find("Could not load manifest") !=
                  std::string::npos;
    }
    EXPECT_TRUE(pushed);

    ASSERT_TRUE(InitializeStreaming(nullptr, nullptr, nullptr, nullptr));  // an empty manifest
    // Streaming is already on, so the call succeeds at once and the path is not looked at.
    EXPECT_TRUE(InitializeStreaming("ignored", nullptr, nullptr, nullptr));
    // A null path gives -1 only while streaming is on; when it is off, the answer is 1 before the
    // path is tested.
    EXPECT_EQ(IsPathRangeLocal(nullptr, 0, 1), -1);
    // Starts at a nonzero value to show that the size is cleared even when the call fails.
    uint64_t streamedSize = 5;
    EXPECT_FALSE(GetStreamedFileSize(GamePath().c_str(), &streamedSize));
    EXPECT_EQ(streamedSize, 0u);
    ShutdownStreaming();
    EXPECT_FALSE(::IsStreamingInitialized());
    ShutdownStreaming();  // twice is fine
}

TEST_F(StreamingFrontTest, ShutdownInTheMiddleLosesNothingAndTheNextRunResumes) {
    const int32_t blocks = 48;
    // 786432 bytes, a whole number of blocks in six parts. At the 400000 bytes per second set
    // below they take about two seconds, which leaves time to shut down midway.
    const int64_t size = int64_t{blocks} * kBlock;
    const std::string manifest = WriteManifest(size);
    DownloadServer::ServerOptions slow;
    slow.bytesPerSecond = 400000;
    servers_.SetOptions(0, slow);
    ASSERT_TRUE(InitializeStreaming(manifest.c_str(), folder_.path().c_str(), nullptr, nullptr));
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open(GamePath().c_str(), File::FILE_MODE_OPEN_READ, &stream));

    // Block by block, as the setup download does, until streaming goes away under it.
    Storage::StorageHandle storage = StorageOfStream(stream);
    std::atomic<int32_t> madeLocal{0};
    std::thread downloader([&storage, &madeLocal] {
        for (int32_t block = 0; block < blocks; ++block) {
            // A failed request ends the loop. That is how the thread gets out once shutdown has
            // stopped the queue.
            if (!MakeRangeLocal(storage, static_cast<uint64_t>(block) * kBlock, kBlock, nullptr,
                                nullptr))
                return;
            madeLocal.fetch_add(1);
        }
    });
    // Makes sure that downloading is under way before shutdown, without relying on a fixed sleep.
    ASSERT_TRUE(servers_.WaitForRequests(4, std::chrono::seconds(60)));
    File::Close(stream);
    ShutdownStreaming();
    // The thread refers to storage and madeLocal by reference, so it must end before the handle is
    // reset and the count is read.
    downloader.join();
    storage.Reset();
    const int32_t before = madeLocal.load();
    EXPECT_LT(before, blocks);

    const std::string lock = GamePath() + ".lock";
    // access returns 0 when the file exists, so any other value means the lock file is gone.
    EXPECT_NE(access(lock.c_str(), F_OK), 0);
    OnDisk disk = ReadPartialFile(GamePath(), size, kBlock);
    ASSERT_TRUE(disk.valid);
    const std::vector<int32_t> present = SetBlocks(disk.bits, blocks);
    // At least, not exactly: a block can reach the disk although the call that asked for it did
    // not return true.
    EXPECT_GE(static_cast<int32_t>(present.size()), before);
    // A set bit is a promise that the bytes are there, so each marked block must hold the right
    // content on disk.
    for (const int32_t block : present) {
        const size_t at = static_cast<size_t>(block) * kBlock;
        ASSERT_TRUE(disk.data.substr(at, kBlock) == data_.substr(at, kBlock)) << block;
    }

    // The next run fetches only what is missing.
    servers_.SetOptions(0, DownloadServer::ServerOptions{});
    // Forgets the first run's requests, so that the check at the end sees the second run alone.
    servers_.ClearRequests();
    ASSERT_TRUE(InitializeStreaming(manifest.c_str(), folder_.path().c_str(), nullptr, nullptr));
    ASSERT_TRUE(File::Open(GamePath().c_str(), File::FILE_MODE_OPEN_READ, &stream));
    // Exact because the size is a multiple of the block size; a short last block would make this
    // product too large.
    EXPECT_EQ(GetLocalBytes(stream), static_cast<int64_t>(present.size()) * kBlock);
    ASSERT_TRUE(MakeRangeLocal(stream, 0, static_cast<uint64_t>(size), nullptr, nullptr));
    std::string got(static_cast<size_t>(size), '\0');
    ASSERT_TRUE(File::ReadAtExact(stream, got.data(), 0, static_cast<int32_t>(size), 0));
    EXPECT_TRUE(got == data_);
    File::Close(stream);
    ShutdownStreaming();
    // No part of the stored file whose blocks were all present was asked for again.
    const std::set<int32_t> had(present.begin(), present.end());
    // Without this, the loop below would also pass when nothing had been requested at all.
    EXPECT_FALSE(servers_.Requests().empty());
    for (const auto& record : servers_.Requests()) {
        // The part number follows the last dot of the requested path. Part 2, for example, holds
        // blocks 16 to 23.
        const int32_t part = std::stoi(record.path.substr(record.path.rfind('.') + 1));
        // A part is the smallest unit compared here, so asking again for one with even a single
        // missing block is correct; only a part with all eight present must not show up.
        bool whole = true;
        for (int32_t block = part * 8; block < part * 8 + 8; ++block)
            whole = whole && had.count(block) != 0;
        EXPECT_FALSE(whole) << record.path;
    }
    // Read again after the second shutdown, which has to have written the complete bitfield.
    disk = ReadPartialFile(GamePath(), size, kBlock);
    ASSERT_TRUE(disk.valid);
    EXPECT_EQ(SetBlocks(disk.bits, blocks).size(), static_cast<size_t>(blocks));
    EXPECT_NE(access(lock.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace Corvalen::Streaming
