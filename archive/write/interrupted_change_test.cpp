// Changes interrupted at every step: the process killed (SIGKILL, in a child) or the volume
// full (a failing file layer, in this process). Either way the next writable open gives back
// the archive byte for byte as it was before the change, and a read-only open leaves the
// journal where it is.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "archive/api/archive_errors.h"
#include "archive/api/archive_files.h"
#include "archive/journal/write_journal.h"
#include "archive/open/archive_open.h"
#include "archive/write/change_scenario_test_support.h"
#include "archive/write/fault_layer_test_support.h"
#include "archive/write/writer_test_support.h"
#include "core/file/file_request.h"
#include "testing/file_contents.h"

namespace Corvalen::Kovex {
namespace {

using testing::NewestMessage;
using testing::ScopedFaultLayer;

struct CountedRun {
    int64_t count = -1;
    std::vector<ScopedFaultLayer::Change> changes;
};

// The child in count mode: how many changes the scenario makes, and which.
CountedRun CountChanges(const std::string& path) {
    CountedRun run;
    const std::string command = std::string("'") + OSTV_ARCHIVE_CHANGE_CHILD + "' '" + path + "' 0";
    FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr)
        return run;
    char line[4096];
    if (std::fgets(line, sizeof line, child) != nullptr)
        run.count = std::atoll(line);
    while (std::fgets(line, sizeof line, child) != nullptr) {
        std::istringstream fields(line);
        ScopedFaultLayer::Change change{};
        fields >> change.op >> change.offset >> change.count >> change.path;
        run.changes.push_back(change);
    }
    if (::pclose(child) != 0)
        run.count = -1;
    return run;
}

// Runs the child killing itself at change `at`; its wait status.
int KillAt(const std::string& path, int64_t at) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string number = std::to_string(at);
        ::execl(OSTV_ARCHIVE_CHANGE_CHILD, OSTV_ARCHIVE_CHANGE_CHILD, path.c_str(), number.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// The named moments of a change, found in what the counted run saw (-1 when absent).
struct NamedPoints {
    int64_t afterPrepare = -1;       // the first change after the header's start was zeroed
    int64_t midDataWrite = -1;       // the second write of the new file's bytes, half written
    int64_t midTableWrite = -1;      // the hash table's write, half written
    int64_t headerBeforeFlush = -1;  // after the header was written, before the flush
};

NamedPoints FindPoints(const CountedRun& run, const std::string& path, uint32_t hashBytes) {
    NamedPoints points;
    int64_t zeroed = -1;
    int64_t header = -1;
    for (size_t i = 0; i < run.changes.size(); ++i) {
        const ScopedFaultLayer::Change& c = run.changes[i];
        const int64_t number = static_cast<int64_t>(i) + 1;
        if (c.path != path)
            continue;
        if (c.op == File::FILE_OP_WRITE_AT && c.offset == 0 && c.count == 8 && zeroed < 0)
            zeroed = number;
        else if (zeroed > 0 && points.afterPrepare < 0)
            points.afterPrepare = number;
        // The new file's sectors go down a few at a time: its second write is in the middle.
        if (c.op == File::FILE_OP_WRITE_AT && c.count > 1024 && zeroed > 0 &&
            number > points.afterPrepare && points.midDataWrite < 0)
            points.midDataWrite = number;
        if (c.op == File::FILE_OP_WRITE_AT && static_cast<uint32_t>(c.count) == hashBytes)
            points.midTableWrite = number;
        if (c.op == File::FILE_OP_WRITE_AT && c.offset == 0 && (c.count == 44 || c.count == 208))
            header = number;
        if (header > 0 && number > header && points.headerBeforeFlush < 0)
            points.headerBeforeFlush = number;
    }
    return points;
}

class InterruptedChangeTest : public testing::WriterTest,
                              public ::testing::WithParamInterface<int32_t> {
protected:
    void SetUp() override {
        testing::WriterTest::SetUp();
        base_ = PathOf("base.zqv");
        work_ = PathOf("work.zqv");
        ASSERT_TRUE(testing::MakeScenarioArchive(base_, GetParam())) << NewestMessage();
        original_ = ostv::testing::ReadFile(base_);
        ASSERT_FALSE(original_.empty());
    }

    void Reset() {
        std::filesystem::remove(JournalPath(work_.c_str()));
        ASSERT_TRUE(ostv::testing::WriteFile(work_, original_));
    }

    // The 16-byte entries of the hash table the change writes: the scenario ends with 8 files.
    uint32_t HashBytes() const { return 16 * 16; }

    std::string base_;
    std::string work_;
    std::string original_;
};

TEST_P(InterruptedChangeTest, AKilledChangeIsUndoneByTheNextWritableOpen) {
    Reset();
    const CountedRun counted = CountChanges(work_);
    ASSERT_GT(counted.count, 10) << "the scenario did not complete in the child";
    ASSERT_EQ(counted.changes.size(), static_cast<size_t>(counted.count));
    // The change as it completes.
    const HZARCHIVE changed = Reopen("work.zqv");
    ASSERT_NE(changed, 0u);
    EXPECT_EQ(ReadFile(changed, "new\\big.bin"), testing::ScenarioNewContent());
    EXPECT_EQ(ReadFile(changed, "docs\\readme.txt"), testing::ScenarioFiles()[0].content);
    EXPECT_EQ(ReadFile(changed, "data\\old.bin"), "<open failed>");
    EXPECT_TRUE(ZFileCloseArchive(changed));

    const NamedPoints points = FindPoints(counted, work_, HashBytes());
    EXPECT_GT(points.afterPrepare, 0);
    EXPECT_GT(points.midDataWrite, 0);
    EXPECT_GT(points.midTableWrite, 0);
    EXPECT_GT(points.headerBeforeFlush, 0);

    const std::string journal = JournalPath(work_.c_str());
    int64_t journalsLeft = 0;
    int64_t damaged = 0;  // kills that left the archive file unlike the one before
    for (int64_t at = 1; at <= counted.count; ++at) {
        std::string name = "change " + std::to_string(at);
        if (at == points.afterPrepare)
            name += " (after prepare)";
        if (at == points.midDataWrite)
            name += " (mid data write)";
        if (at == points.midTableWrite)
            name += " (mid table write)";
        if (at == points.headerBeforeFlush)
            name += " (between header write and flush)";
        SCOPED_TRACE(name);
        Reset();
        const int status = KillAt(work_, at);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        const bool journalLeft = std::filesystem::exists(journal);
        journalsLeft += journalLeft ? 1 : 0;
        damaged += ostv::testing::ReadFile(work_) != original_ ? 1 : 0;
        if (journalLeft && at > points.afterPrepare - 1) {
            // The header was zeroed: a read-only open keeps the journal and says why it fails.
            HZARCHIVE readOnly = 0;
            EXPECT_FALSE(ZFileOpenArchive(work_.c_str(), 0, kOpenLoadTables, &readOnly));
            EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_OPEN_FAILED);
            EXPECT_TRUE(std::filesystem::exists(journal));
        }
        HZARCHIVE writable = 0;
        ASSERT_TRUE(ZFileOpenArchive(work_.c_str(), 0, kOpenWritable | kOpenLoadTables, &writable))
            << NewestMessage();
        EXPECT_TRUE(ZFileCloseArchive(writable));
        EXPECT_FALSE(std::filesystem::exists(journal));
        EXPECT_TRUE(ostv::testing::ReadFile(work_) == original_)
            << "the archive differs from the one before the change";
    }
    // Most kills come after the journal was written and the archive was touched.
    EXPECT_GT(journalsLeft, counted.count / 2);
    EXPECT_GT(damaged, counted.count / 2);
}

TEST_P(InterruptedChangeTest, AFullVolumeAtAnyStepLeavesTheOldState) {
    Reset();
    int64_t count = 0;
    {
        ScopedFaultLayer layer(work_, ScopedFaultLayer::Action::kCount, 0);
        ASSERT_TRUE(testing::RunChangeScenario(work_)) << NewestMessage();
        count = layer.count();
    }
    ASSERT_GT(count, 10);
    for (int64_t at = 1; at <= count; ++at) {
        SCOPED_TRACE("full from change " + std::to_string(at));
        Reset();
        {
            ScopedFaultLayer layer(work_, ScopedFaultLayer::Action::kFail, at);
            ::testing::internal::CaptureStderr();  // the writers report what failed there
            EXPECT_FALSE(testing::RunChangeScenario(work_));
            ::testing::internal::GetCapturedStderr();
        }
        HZARCHIVE writable = 0;
        ASSERT_TRUE(ZFileOpenArchive(work_.c_str(), 0, kOpenWritable | kOpenLoadTables, &writable))
            << NewestMessage();
        for (const testing::ScenarioFile& file : testing::ScenarioFiles())
            EXPECT_EQ(ReadFile(writable, file.name), file.content) << file.name;
        EXPECT_TRUE(ZFileCloseArchive(writable));
        EXPECT_TRUE(ostv::testing::ReadFile(work_) == original_);
        EXPECT_FALSE(std::filesystem::exists(JournalPath(work_.c_str())));
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, InterruptedChangeTest, ::testing::Values(0, 4096),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return info.param == 0 ? std::string("Version1")
                                                    : std::string("Version3WithChunkMD5s");
                         });

}  // namespace
}  // namespace Corvalen::Kovex
