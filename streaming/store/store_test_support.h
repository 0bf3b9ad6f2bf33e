// A streamed file for the storage and request tests: its data on the download servers' stand-in
// (127.0.0.1, in the split layout with block digests), a manifest that lists it, and its storage
// with a partial file in a temporary folder.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "core/file/file_api.h"
#include "streaming/inode/inode.h"
#include "streaming/manifest/manifest_api.h"
#include "streaming/storage/partial_file.h"
#include "streaming/storage/storage_test_support.h"
#include "streaming/store/file_storage.h"
#include "streaming/url/download.h"
#include "testing/temp_folder.h"
#include "tools/download_server/download_server.h"

namespace Corvalen::Storage::Testing {

inline constexpr int32_t kTestBlock = 16384;

class StreamedFileTest : public ::testing::Test {
protected:
    // `servers` stand-ins, all with the file; the manifest names them in order.
    void StartFile(int64_t size, int servers = 1, const std::string& serverExtra = "") {
        ASSERT_TRUE(folder_.ok());
        ASSERT_TRUE(File::GetWorkingDirectory(saved_, sizeof saved_));
        ASSERT_TRUE(File::SetWorkingDirectory(folder_.path().c_str()));
        size_ = size;
        data_ = Pattern(static_cast<size_t>(size), 5);
        std::string error;
        ASSERT_TRUE(servers_.Start(servers, &error)) << error;
        servers_.AddSplitFile("/files/game.bin", data_, kTestBlock, 8 * kTestBlock);
        std::string text = "transport=split\r\n\tmd5size=16384\r\n\tsplitsize=131072\r\n";
        for (int i = 0; i < servers; ++i) {
            text += "server=s" + std::to_string(i) + "\r\n\tlocation=" + servers_.Url(i, "/") +
                    "\r\n\tmaxretry=2\r\n" + serverExtra;
        }
        text += "serverpath=files\r\n\tpath=files/\r\n";
        text += "file=data/game.bin\r\n\tname=game.bin\r\n\tpath=files\r\n\tsize=" +
                std::to_string(size) + "\r\n\ttransportitem=split\r\n";
        text += extraManifest_;
        Streaming::ManifestInfo* manifest = Streaming::GetManifest();
        ASSERT_TRUE(manifest->ReadFromBuffer(text.data(), static_cast<int32_t>(text.size())));
        ASSERT_TRUE(manifest->FinishLoad());
        inode_ = Inode::GetInodeForPath("data/game.bin");
        ASSERT_NE(inode_, 0);
        ASSERT_TRUE(StartStorage());
        OpenFile();
    }
    // The storage of the file with a fresh partial file and sources, as the streaming layer
    // sets it up when it opens the file.
    void OpenFile() {
        ASSERT_NE(handle_.Open(inode_, false), 0);
        PartialFile* file = PartialFile::Open(PartialPath().c_str(), size_, 1, nullptr);
        ASSERT_NE(file, nullptr);
        handle_->SetBackingStore(file, size_);
        handle_->CreateCacheSource();
        handle_->CreateHttpSource(inode_, size_);
    }
    std::string PartialPath() const { return folder_ / "data/game.bin"; }

    void TearDown() override {
        handle_.Reset();
        ShutdownStorage();
        URL::ShutdownDownloadThread();
        Streaming::DestroyManifest();
        Inode::Clear();
        if (saved_[0] != '\0')
            File::SetWorkingDirectory(saved_);
    }

    ostv::testing::TempFolder folder_;
    char saved_[1024] = {};
    DownloadServer::Server servers_;
    std::string data_;
    int64_t size_ = 0;
    int32_t inode_ = 0;
    StorageHandle handle_;
    std::string extraManifest_;  // more manifest items, read with the file's
};

}  // namespace Corvalen::Storage::Testing
