// The archive locality bridge over archives whose own files are streamed from the download
// servers' stand-in (127.0.0.1): a patched file whose pieces lie in two archives is not local
// while a piece's blocks are missing, is made local waiting and through a completion callback,
// and reads as its patched content afterwards; a chain that cannot be followed is not found and
// fails the callback.
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "archive/api/archive_files.h"
#include "archive/api/archive_handles.h"
#include "archive/api/library_state.h"
#include "archive/api/scoped_handles.h"
#include "archive/builder/archive_builder.h"
#include "archive/builder/patch_builder.h"
#include "archive/open/archive_open.h"
#include "archive/patch/patch_transforms.h"
#include "core/file/file_api.h"
#include "core/hash/md5.h"
#include "streaming/front/archive_locality.h"
#include "streaming/front/locality_helpers.h"
#include "streaming/front/streaming_init.h"
#include "streaming/storage/storage_test_support.h"
#include "streaming/url/download.h"
#include "testing/temp_folder.h"
#include "tools/download_server/download_server.h"

namespace Corvalen::Streaming {
namespace {

using Kovex::testing::ArchiveBuilder;
using Kovex::testing::ArchiveFile;
using Storage::Testing::Pattern;

constexpr int32_t kBlock = 16384;
constexpr uint32_t kPatchFlag = 0x00100000;
constexpr uint32_t kOpenFlags =
    Kovex::kOpenLoadTables | Kovex::kOpenKeepMD5Column | Kovex::kOpenKeepDeltaColumn;

std::string MD5Of(const std::string& data) {
    uint8_t digest[16];
    Hash::MD5Buffer(digest, data.data(), static_cast<int32_t>(data.size()));
    return std::string(reinterpret_cast<const char*>(digest), 16);
}

// An archive holding f.bin: plain `content`, or (with `patch`) a delta file whose patch turns
// its base into `content`.
std::string ArchiveOf(const std::string& content, const std::string* patch) {
    ArchiveFile file;
    file.name = "f.bin";
    file.data = patch != nullptr ? Kovex::testing::MakeDeltaFile(*patch) : content;
    file.flags = Kovex::kBlockExists | (patch != nullptr ? kPatchFlag : 0);
    file.fileSize = static_cast<int64_t>(content.size());
    file.md5 = MD5Of(content);
    file.patchBit = patch != nullptr;
    return ArchiveBuilder().SetVersion(1).SetAttributes(4 | 8).AddFile(file).Build().bytes;
}

// Completes once, when the last reference is dropped; the test waits for that with a bound.
class WaitedCallback final : public CompletionCallback {
public:
    void OnComplete() override {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        condition_.notify_all();
    }
    bool WaitDone() {
        std::unique_lock<std::mutex> lock(mutex_);
        return condition_.wait_for(lock, std::chrono::seconds(30), [this] { return done_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool done_ = false;
};

// Runs `start` with a callback held by the caller for the call, as a requester holds it, and
// waits for the completion: "done ok", "done failed" or "not done".
template <typename Start>
std::string Complete(Start start, bool* accepted) {
    WaitedCallback callback;
    callback.AddRef();
    *accepted = start(&callback);
    callback.Release();
    if (!callback.WaitDone())
        return "not done";
    return callback.ok() ? "done ok" : "done failed";
}

std::string ReadWhole(HZARCHIVE archive, size_t size) {
    Kovex::ScopedFile file;
    if (ZFileOpenFile(archive, "f.bin", 0, file.out()) == 0)
        return "<no file>";
    std::string bytes(size, '\0');
    uint32_t count = 0;
    if (!ZFileReadFile(file.get(), bytes.data(), static_cast<uint32_t>(size), &count) ||
        count != size)
        return "<failed>";
    return bytes;
}

class ArchiveLocalityTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        ASSERT_TRUE(File::GetWorkingDirectory(saved_, sizeof saved_));
        ZFileSetRepairDisabled(true);
        base_ = Pattern(6 * kBlock + 777, 4);
        target_ = base_;
        for (size_t at = 0; at < target_.size(); at += 5000)
            target_[at] = static_cast<char>(target_[at] ^ 0x5A);
        patch_ = Kovex::testing::MakeV2Patch(base_, target_, Patch::kTransformBsdp);
    }
    void TearDown() override {
        for (HZARCHIVE archive : archives_)
            ZFileCloseArchive(archive);
        ShutdownStreaming();
        URL::ShutdownDownloadThread();
        File::SetWorkingDirectory(saved_);
        ZFileSetRepairDisabled(false);
    }

    // Streaming over a manifest listing data/base.zqv and data/patch.zqv, both on the servers.
    void StartStreaming() {
        std::string error;
        ASSERT_TRUE(servers_.Start(1, &error)) << error;
        std::string text =
            "transport=split\r\n\tmd5size=16384\r\n\tsplitsize=131072\r\n"
            "server=s0\r\n\tlocation=" +
            servers_.Url(0, "/") + "\r\n\tmaxretry=2\r\nserverpath=files\r\n\tpath=files/\r\n";
        const std::pair<const char*, std::string> files[] = {
            {"base.zqv", ArchiveOf(base_, nullptr)}, {"patch.zqv", ArchiveOf(target_, &patch_)}};
        for (const auto& [name, bytes] : files) {
            servers_.AddSplitFile(std::string("/files/") + name, bytes, kBlock, 8 * kBlock);
            text += std::string("file=data/") + name + "\r\n\tname=" + name +
                    "\r\n\tpath=files\r\n\tsize=" + std::to_string(bytes.size()) +
                    "\r\n\ttransportitem=split\r\n";
        }
        const std::string manifest = folder_ / "archives.mfil";
        std::ofstream(manifest, std::ios::binary) << text;
        ASSERT_TRUE(
            InitializeStreaming(manifest.c_str(), folder_.path().c_str(), nullptr, nullptr));
    }
    HZARCHIVE Open(const std::string& path, int32_t priority) {
        HZARCHIVE archive = 0;
        EXPECT_TRUE(ZFileOpenArchive(path.c_str(), priority, kOpenFlags, &archive)) << path;
        if (archive != 0)
            archives_.push_back(archive);
        return archive;
    }

    ostv::testing::TempFolder folder_;
    char saved_[1024];
    DownloadServer::Server servers_;
    std::string base_;
    std::string target_;
    std::string patch_;
    std::vector<HZARCHIVE> archives_;
};

TEST_F(ArchiveLocalityTest, APatchedFileWithRemotePiecesIsFetchedPieceByPiece) {
    StartStreaming();
    const HZARCHIVE base = Open(folder_ / "data/base.zqv", 0);
    const HZARCHIVE patch = Open(folder_ / "data/patch.zqv", 1);
    ASSERT_NE(base, 0u);
    ASSERT_NE(patch, 0u);

    struct Case {
        const char* name;
        bool wait;
    };
    for (const Case& c : {Case{"waiting", true}, Case{"through a callback", false}}) {
        SCOPED_TRACE(c.name);
        // Opening read the headers and tables only: the file's pieces are still remote.
        ASSERT_TRUE(ZFileMarkRemote(patch, "f.bin"));
        ASSERT_TRUE(ZFileMarkRemote(base, "f.bin"));
        EXPECT_EQ(ZFileIsLocal(0, "f.bin"), 0);
        EXPECT_EQ(ZFileIsLocal(base, "f.bin"), 0);
        EXPECT_EQ(ZFileIsNamedFileLocal("f.bin"), 0);
        uint64_t local = 0;
        uint64_t total = 0;
        ZFileAddNamedFileLocalAmount("f.bin", &local, &total);
        EXPECT_LT(local, total);

        if (c.wait) {
            RangeRequestResult result;
            EXPECT_TRUE(ZFileMakeLocal("f.bin", true, &result, nullptr, nullptr));
            EXPECT_EQ(result.outcome, 0);
        } else {
            bool accepted = false;
            EXPECT_EQ(Complete(
                          [](CompletionCallback* callback) {
                              return ZFileMakeLocal("f.bin", false, nullptr, callback, nullptr);
                          },
                          &accepted),
                      "done ok");
            EXPECT_TRUE(accepted);
        }
        // Every piece of the chain is local now, the base in the lower archive too.
        EXPECT_EQ(ZFileIsLocal(0, "f.bin"), 1);
        EXPECT_EQ(ZFileIsLocal(base, "f.bin"), 1);
        local = 0;
        total = 0;
        ZFileAddArchiveFileLocalAmount(base, "f.bin", &local, &total);
        EXPECT_EQ(local, total);
        EXPECT_EQ(ReadWhole(patch, target_.size()), target_);
    }
    EXPECT_EQ(ZFileIsLocal(0, "missing.bin"), -1);
    EXPECT_FALSE(ZFileMarkRemote(0, "missing.bin"));
}

TEST_F(ArchiveLocalityTest, LogicalRangesNeedOnlyTheirOwnBlocks) {
    StartStreaming();
    const HZARCHIVE base = Open(folder_ / "data/base.zqv", 0);
    const HZARCHIVE patch = Open(folder_ / "data/patch.zqv", 1);
    ASSERT_NE(base, 0u);
    ASSERT_NE(patch, 0u);
    ASSERT_TRUE(ZFileMarkRemote(base, "f.bin"));
    ASSERT_TRUE(ZFileMarkRemote(patch, "f.bin"));
    const int64_t size = static_cast<int64_t>(base_.size());

    EXPECT_FALSE(IsLogicalLocal(base, "f.bin", 3 * kBlock, 100));
    EXPECT_FALSE(IsLogicalLocal(patch, "f.bin", 0, 10));  // the chain decides
    EXPECT_FALSE(IsLogicalLocal(base, "missing.bin", 0, 10));
    // At or past the end nothing is needed.
    EXPECT_TRUE(IsLogicalLocal(base, "f.bin", size, 10));
    uint64_t local = 0;
    uint64_t total = 0;
    GetLogicalLocalAmount(base, "f.bin", size + 5, 10, &local, &total);
    EXPECT_EQ(total, 0u);
    GetLogicalLocalAmount(base, "f.bin", 3 * kBlock, 100, &local, &total);
    EXPECT_EQ(total, 100u);
    EXPECT_EQ(local, 0u);

    // Waiting: the range's block only.
    RangeRequestResult result;
    EXPECT_TRUE(MakeLogicalLocal(base, "f.bin", 3 * kBlock, 100, true, &result, nullptr, nullptr));
    EXPECT_TRUE(IsLogicalLocal(base, "f.bin", 3 * kBlock, 100));
    EXPECT_FALSE(IsLogicalLocal(base, "f.bin", 5 * kBlock, 100));
    local = 0;
    total = 0;
    GetLogicalLocalAmount(base, "f.bin", 3 * kBlock, 100, &local, &total);
    EXPECT_EQ(local, 100u);
    EXPECT_EQ(total, 100u);

    // By open file, through a callback; a range past the end is cut there.
    Kovex::ScopedFile file;
    ASSERT_NE(ZFileOpenFile(base, "f.bin", 0, file.out()), 0);
    EXPECT_FALSE(IsOpenFileLogicalLocal(file.get(), size - 50, 1000));
    bool accepted = false;
    EXPECT_EQ(Complete(
                  [&](CompletionCallback* callback) {
                      return MakeOpenFileLogicalLocal(file.get(), size - 50, 1000, false, nullptr,
                                                      callback, nullptr);
                  },
                  &accepted),
              "done ok");
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(IsOpenFileLogicalLocal(file.get(), size - 50, 1000));
    EXPECT_FALSE(IsOpenFileLogicalLocal(file.get(), 5 * kBlock, 100));
    EXPECT_FALSE(IsOpenFileLogicalLocal(nullptr, 0, 1));

    // The patched file's range makes its whole chain local.
    EXPECT_TRUE(MakeLogicalLocal(patch, "f.bin", 0, 10, true, &result, nullptr, nullptr));
    EXPECT_TRUE(IsLogicalLocal(patch, "f.bin", 0, 10));
    EXPECT_TRUE(IsLogicalLocal(base, "f.bin", 5 * kBlock, 100));
}

TEST_F(ArchiveLocalityTest, AChainWhoseBaseIsNowhereIsNotFoundAndFailsItsCallback) {
    // Local archives: the patch names a base that no open archive holds.
    const std::string path = folder_ / "patch.zqv";
    std::ofstream(path, std::ios::binary) << ArchiveOf(target_, &patch_);
    const HZARCHIVE patch = Open(path, 1);
    ASSERT_NE(patch, 0u);

    EXPECT_EQ(ZFileIsLocal(patch, "f.bin"), -1);
    EXPECT_EQ(ZFileIsNamedFileLocal("f.bin"), 1);  // streaming is off
    const auto makeLocal = [](CompletionCallback* callback) {
        return ZFileMakeLocal("f.bin", false, nullptr, callback, nullptr);
    };
    bool accepted = false;
    EXPECT_EQ(Complete(makeLocal, &accepted), "done failed");

    // With the base there the chain is whole (and local: nothing is streamed).
    const std::string basePath = folder_ / "base.zqv";
    std::ofstream(basePath, std::ios::binary) << ArchiveOf(base_, nullptr);
    ASSERT_NE(Open(basePath, 0), 0u);
    EXPECT_EQ(ZFileIsLocal(patch, "f.bin"), 1);
    EXPECT_EQ(Complete(makeLocal, &accepted), "done ok");
    EXPECT_TRUE(accepted);
}

}  // namespace
}  // namespace Corvalen::Streaming
