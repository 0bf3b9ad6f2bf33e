/*
 * Tests both ways of preallocating against real files in a temporary folder, checking sizes,
 * contents, request results and the errors left behind. The fixture holds one request, and a
 * recorder attached to it notes each progress call and can cancel or move the target. The
 * effective user is faked to reach the fast path or to block it. For the chunk bounds, a layer
 * pushed on the process-wide stack swallows the writes, so large targets cost no disk space.
 */
#include "core/file/preallocate.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/error/error.h"
#include "core/file/file_api.h"
#include "core/file/file_test_support.h"
#include "core/file/file_utils.h"

namespace Corvalen::File {
namespace {

using Testing::NewestMessage;
using Testing::ReadFile;
using Testing::TempDir;
using Testing::WriteFile;

constexpr uint32_t kWriteMode = FILE_MODE_READ | FILE_MODE_WRITE;

struct Progress {
    std::vector<int64_t> calls;
    int cancelAt = -1;     // answer false on this call (1-based)
    int64_t newSize = -1;  // set the request's size to this on the first call
    PreallocateRequest* request = nullptr;
};

// Records first, then compares the number of calls with cancelAt. The default -1 never matches, so
// such a run is not canceled.
bool RecordProgress(int64_t bytes, void* user) {
    auto* progress = static_cast<Progress*>(user);
    progress->calls.push_back(bytes);
    if (progress->newSize >= 0 && progress->calls.size() == 1)
        progress->request->size = progress->newSize;
    return static_cast<int>(progress->calls.size()) != progress->cancelAt;
}

// Asks the system directly rather than the file API, so cached stream info cannot hide a wrong
// size. -1 means that stat failed.
int64_t SizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A layer that takes every WriteAt without writing, recording the counts.
std::vector<int32_t> g_writeCounts;
// Leaves request->count as it was, so the caller sees a full write and goes on to the next chunk.
bool SwallowWrite(LayerRef*, FileRequest* request) {
    g_writeCounts.push_back(request->count);
    return true;
}
constexpr FileSystemOps MakeSwallowTable() {
    FileSystemOps ops{};
    ops.slots[SlotOfOp(FILE_OP_WRITE_AT)] = &SwallowWrite;
    return ops;
}
constinit const FileSystemOps FileStack_SwallowWrites = MakeSwallowTable();

class PreallocateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        InitPreallocateRequest(&request_);
        Error::SetLastError(0);
        Error::SetErrorChain(nullptr);
    }
    // The faked user and the error chain outlive a single test, so both are reset here for the
    // next one.
    void TearDown() override {
        SetEffectiveUserForTesting(-1);
        Error::SetErrorChain(nullptr);
    }
    std::string Path(const std::string& name) const { return dir_ / name; }
    // Must follow InitPreallocateRequest, which clears the callback and userData. The Progress
    // object has to outlive the call that uses the request.
    void Attach(Progress* progress) {
        progress->request = &request_;
        request_.progress = &RecordProgress;
        request_.userData = progress;
    }

    TempDir dir_;
    PreallocateRequest request_{};
};

TEST_F(PreallocateTest, InitSetsTheStartValues) {
    PreallocateRequest request;
    // Fills the struct with a nonzero pattern so that a field the init function skips would fail
    // its check.
    std::memset(&request, 0xAB, sizeof request);
    InitPreallocateRequest(&request);
    EXPECT_EQ(request.size, 0);
    EXPECT_EQ(request.result, PREALLOCATE_RESULT_NONE);
    EXPECT_EQ(request.progress, nullptr);
    EXPECT_EQ(request.userData, nullptr);
    EXPECT_EQ(request.chunk, 1000000);
    EXPECT_EQ(request.reserved, 0u);
}

TEST_F(PreallocateTest, SlowWritesZeroChunksAndReportsProgress) {
    struct Case {
        const char* label;
        size_t existing;
        int64_t target;
        int32_t chunk;
        std::vector<int64_t> progress;
    };
    // In the second case the file starts at 300000, so the first full chunk ends at 1300000, the
    // next at 2300000, and the last writes 200000. The last three cases never enter the write loop
    // and so report no progress.
    const Case cases[] = {
        {"empty file, chunk 0 raised", 0, 2500000, 0, {1000000, 2000000, 2500000}},
        {"from the file's end", 300000, 2500000, 1000000, {1300000, 2300000, 2500000}},
        {"already at the size", 1000, 1000, 1000000, {}},
        {"larger file is cut", 5000, 1000, 1000000, {}},
        {"nothing to do", 0, 0, 1000000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The label doubles as the file name, giving each case its own file.
        const std::string path = Path(c.label);
        WriteFile(path, std::string(c.existing, 'x'));
        InitPreallocateRequest(&request_);
        request_.size = c.target;
        request_.chunk = c.chunk;
        Progress progress;
        Attach(&progress);
        EXPECT_TRUE(PreallocateFileSlow(path.c_str(), kWriteMode, &request_));
        EXPECT_EQ(request_.result, PREALLOCATE_RESULT_WRITTEN);
        EXPECT_EQ(progress.calls, c.progress);
        EXPECT_EQ(SizeOf(path), c.target);
        const std::string data = ReadFile(path);
        // The old bytes that must survive: 1000 when 5000 are cut to 1000, and 300000 when the
        // file grows. Everything after them must be zero.
        const size_t kept = std::min<size_t>(c.existing, static_cast<size_t>(c.target));
        EXPECT_EQ(data.substr(0, kept), std::string(kept, 'x'));
        EXPECT_EQ(data.find_first_not_of('\0', kept), std::string::npos);
    }
}

TEST_F(PreallocateTest, CancelAfterTheFirstChunkKeepsWhatWasWritten) {
    const std::string path = Path("cancel");
    request_.size = 2500000;
    Progress progress;
    // The first call answers false, after 1000000 bytes are already on disk; the cancel does not
    // take them back.
    progress.cancelAt = 1;
    Attach(&progress);
    EXPECT_FALSE(PreallocateFileSlow(path.c_str(), kWriteMode, &request_));
    EXPECT_EQ(request_.result, PREALLOCATE_RESULT_CANCELED);
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_NOT_SUPPORTED);
    EXPECT_EQ(NewestMessage(), "PreallocateSlow - canceled - " + path);
    EXPECT_EQ(progress.calls, std::vector<int64_t>{1000000});
    EXPECT_EQ(SizeOf(path), 1000000);
}

TEST_F(PreallocateTest, TheCallbackMayMoveTheTarget) {
    const std::string raised = Path("raised");
    request_.size = 1500000;
    Progress up;
    // The first call, at 1000000, raises the target from 1500000 to 2200000. The second write is
    // therefore a full chunk instead of 500000, and a third adds 200000.
    up.newSize = 2200000;
    Attach(&up);
    EXPECT_TRUE(PreallocateFileSlow(raised.c_str(), kWriteMode, &request_));
    EXPECT_EQ(up.calls, (std::vector<int64_t>{1000000, 2000000, 2200000}));
    EXPECT_EQ(SizeOf(raised), 2200000);

    // Lowered below what is already written: the file is cut to the new target.
    const std::string lowered = Path("lowered");
    InitPreallocateRequest(&request_);
    request_.size = 3000000;
    Progress down;
    // The target falls to 400000 when 1000000 are written, so the loop ends after one call and the
    // file is cut back, still with result WRITTEN.
    down.newSize = 400000;
    Attach(&down);
    EXPECT_TRUE(PreallocateFileSlow(lowered.c_str(), kWriteMode, &request_));
    EXPECT_EQ(request_.result, PREALLOCATE_RESULT_WRITTEN);
    EXPECT_EQ(down.calls, std::vector<int64_t>{1000000});
    EXPECT_EQ(SizeOf(lowered), 400000);
}

TEST_F(PreallocateTest, ChunksAreKeptWithinTheirBounds) {
    struct Case {
        int32_t chunk;
        int64_t target;
        std::vector<int32_t> writes;
    };
    // 500000000 is lowered to 100000000 and -5 raised to 1000000, while 1500000 lies within the
    // bounds and is used unchanged. The last write of each case is the remainder.
    const Case cases[] = {
        {500000000, 250000000, {100000000, 100000000, 50000000}},
        {-5, 2100000, {1000000, 1000000, 100000}},
        {1500000, 3100000, {1500000, 1500000, 100000}},
    };
    const std::string path = Path("bounded");
    WriteFile(path, "");
    StreamRecord* stream = nullptr;
    ASSERT_TRUE(Open(path.c_str(), kWriteMode, &stream));
    // The layer goes on the process-wide stack, where the slow method's writes pass. As nothing
    // reaches the file, it stays empty and each case starts from 0.
    PushLayer(GetGlobalStack(), &FileStack_SwallowWrites);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk);
        g_writeCounts.clear();
        InitPreallocateRequest(&request_);
        request_.size = c.target;
        request_.chunk = c.chunk;
        EXPECT_TRUE(PreallocateSlow(stream, &request_));
        EXPECT_EQ(g_writeCounts, c.writes);
    }
    // The stack is shared by the whole process, so the layer must come off before other tests
    // write.
    PopLayer(GetGlobalStack(), &FileStack_SwallowWrites);
    Close(stream);
}

TEST_F(PreallocateTest, FastAsNormalUserFallsBackToSlow) {
    SetEffectiveUserForTesting(1000);
    const std::string path = Path("user");
    request_.size = 1200000;
    // An arbitrary marker: finding it unchanged after the call shows that the refusal set no last
    // error.
    Error::SetLastError(555);
    EXPECT_FALSE(PreallocateFileFast(path.c_str(), kWriteMode, &request_));
    EXPECT_EQ(Error::GetLastError(), 555);  // no last error of its own
    EXPECT_EQ(request_.result, PREALLOCATE_RESULT_NONE);

    Progress progress;
    Attach(&progress);
    EXPECT_TRUE(PreallocateFile(
        path.c_str(), kWriteMode | FILE_MODE_PREALLOCATE_FAST | FILE_MODE_PREALLOCATE_SLOW,
        &request_));
    EXPECT_EQ(request_.result, PREALLOCATE_RESULT_WRITTEN);
    EXPECT_EQ(progress.calls, (std::vector<int64_t>{1000000, 1200000}));
    EXPECT_EQ(SizeOf(path), 1200000);

    InitPreallocateRequest(&request_);
    request_.size = 10;
    EXPECT_FALSE(PreallocateFile(path.c_str(), kWriteMode | FILE_MODE_PREALLOCATE_FAST, &request_));
    // Without either method bit no file is opened and the initial false is returned.
    EXPECT_FALSE(PreallocateFile(path.c_str(), kWriteMode, &request_));  // neither method asked
}

TEST_F(PreallocateTest, FastAsRootReservesTheBlocks) {
    // Only changes what the user check sees; fallocate itself needs no root rights on a file the
    // process may write.
    SetEffectiveUserForTesting(0);
    const std::string path = Path("root");
    WriteFile(path, "abc");
    request_.size = 3000000;
    Progress progress;
    Attach(&progress);
    EXPECT_TRUE(PreallocateFile(
        path.c_str(), kWriteMode | FILE_MODE_PREALLOCATE_FAST | FILE_MODE_PREALLOCATE_SLOW,
        &request_));
    EXPECT_EQ(request_.result, PREALLOCATE_RESULT_FAST);
    EXPECT_TRUE(progress.calls.empty());  // the slow method was not tried
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3000000);
    // st_blocks counts units of 512 bytes. A file merely extended by truncation would be sparse
    // and fall short, so this shows that blocks were really reserved.
    EXPECT_GE(static_cast<int64_t>(st.st_blocks) * 512, 3000000);
    EXPECT_EQ(ReadFile(path).substr(0, 3), "abc");

    // A smaller target cuts the file.
    InitPreallocateRequest(&request_);
    // Reserving 2 bytes in a file of 3000000 leaves its size alone; the truncation that follows
    // brings it down to 2.
    request_.size = 2;
    EXPECT_TRUE(PreallocateFileFast(path.c_str(), kWriteMode, &request_));
    EXPECT_EQ(SizeOf(path), 2);
}

TEST_F(PreallocateTest, OpenFailures) {
    const std::string path = Path("no/such/folder/f");
    request_.size = 10;
    EXPECT_FALSE(PreallocateFileFast(path.c_str(), kWriteMode, &request_));
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_OPEN_FAILED);
    EXPECT_EQ(NewestMessage(), "PreallocateFast/Posix - open - " + path);

    // Clears the chain so that the next message checked can only come from the slow call.
    Error::SetErrorChain(nullptr);
    EXPECT_FALSE(PreallocateFileSlow(path.c_str(), kWriteMode, &request_));
    EXPECT_EQ(Error::GetLastError(), Error::ERROR_OPEN_FAILED);  // the open's own error
    // rfind with position 0 can match only at the start, which makes this a prefix test. The slow
    // method adds no message of its own over the open's.
    EXPECT_EQ(NewestMessage().rfind("Posix Open (2) - ", 0), 0u);
}

}  // namespace
}  // namespace Corvalen::File
