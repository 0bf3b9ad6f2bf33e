// The core's answers about streaming storage without hooks (a process without streaming) and
// with a set of hooks of the test's own, as streaming storage sets them when it starts.
#include "core/file/streaming_hooks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/file/file_api.h"
#include "core/file/file_test_support.h"

namespace Corvalen::File {
namespace {

using Testing::TempDir;
using Testing::WriteFile;

// What a streaming record's private data holds as far as these tests go.
struct FakeExtension {
    bool ownsSizes;
    FileInfo info;
};

struct Asked {
    StreamRecord* stream;
    int64_t offset;
    int64_t length;
};
std::vector<Asked> g_asked;  // the test's thread only

constinit const FileSystemOps kLayer{};

const StreamingHooks kHooks{
    [] { return true; },
    [](StreamRecord* stream, int64_t offset, int64_t length) {
        g_asked.push_back({stream, offset, length});
        return offset < 100;
    },
    &kLayer,
    [](const StreamRecord* stream) {
        return static_cast<const FakeExtension*>(stream->extension)->ownsSizes;
    },
    [](StreamRecord* stream) -> const FileInfo* {
        return &static_cast<FakeExtension*>(stream->extension)->info;
    },
};

class StreamingHooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        g_asked.clear();
        ASSERT_TRUE(WriteFile(dir_ / "f", "0123456789"));
        ASSERT_TRUE(Open((dir_ / "f").c_str(), FILE_MODE_OPEN_READ, &stream_));
    }
    void TearDown() override {
        SetStreamingHooks(nullptr);
        if (stream_ != nullptr) {
            stream_->extension = nullptr;  // the fake is the test's, not the record's
            Close(stream_);
        }
    }

    TempDir dir_;
    StreamRecord* stream_ = nullptr;
    FakeExtension extension_{true, {}};
};

TEST_F(StreamingHooksTest, WithoutHooksThereIsNoStreaming) {
    EXPECT_FALSE(IsStreamingInitialized());
    EXPECT_TRUE(IsRangeLocal(stream_, 500, 10));
    EXPECT_EQ(GetStreamingLayer(), nullptr);

    // An extension means nothing without the hooks: the record's own sizes answer.
    extension_.info.size = 777;
    stream_->extension = &extension_;
    EXPECT_FALSE(StreamingLayerOwnsSizes(stream_));
    EXPECT_EQ(GetStreamingExtensionInfo(stream_), nullptr);
    EXPECT_EQ(GetStreamInfoOrExtension(stream_)->size, 10);
}

TEST_F(StreamingHooksTest, SetHooksAnswerUntilTheyAreCleared) {
    SetStreamingHooks(&kHooks);
    EXPECT_TRUE(IsStreamingInitialized());
    EXPECT_TRUE(IsRangeLocal(stream_, 99, 5));
    EXPECT_FALSE(IsRangeLocal(stream_, 100, 5));
    ASSERT_EQ(g_asked.size(), 2u);
    EXPECT_EQ(g_asked[1].stream, stream_);
    EXPECT_EQ(g_asked[1].offset, 100);
    EXPECT_EQ(g_asked[1].length, 5);
    EXPECT_EQ(GetStreamingLayer(), &kLayer);

    // A record without an extension is never handed to the extension hooks.
    EXPECT_FALSE(StreamingLayerOwnsSizes(stream_));
    EXPECT_EQ(GetStreamInfoOrExtension(stream_)->size, 10);

    extension_.info.size = 777;
    stream_->extension = &extension_;
    EXPECT_EQ(GetStreamInfoOrExtension(stream_), &extension_.info);

    SetStreamingHooks(nullptr);
    EXPECT_FALSE(IsStreamingInitialized());
    EXPECT_TRUE(IsRangeLocal(stream_, 500, 10));
    EXPECT_EQ(GetStreamInfoOrExtension(stream_)->size, 10);
}

TEST_F(StreamingHooksTest, ThePosixLayerLeavesTheSizesOfALayerThatKeepsThemItself) {
    SetStreamingHooks(&kHooks);
    for (const bool owns : {true, false}) {
        SCOPED_TRACE(owns ? "the layer keeps the sizes" : "the POSIX layer keeps them");
        extension_.ownsSizes = owns;
        stream_->extension = &extension_;
        stream_->infoValid = 0;
        stream_->info.size = 4096;
        stream_->info.size2 = 4096;
        FileInfo info{};
        ASSERT_TRUE(GetFileInfo(stream_, &info));  // reads the file's status again
        EXPECT_EQ(info.size, owns ? 4096 : 10);
        EXPECT_EQ(stream_->info.size2, owns ? 4096 : 10);
    }
}

}  // namespace
}  // namespace Corvalen::File
