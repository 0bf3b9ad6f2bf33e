// Copy and Move through the POSIX layer, on one volume and across volumes (/dev/shm is a tmpfs,
// /tmp is on the disk here).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/file/file_api.h"
#include "core/file/file_test_support.h"

namespace Corvalen::File {
namespace {

using Testing::Exists;
using Testing::GetRecorder;
using Testing::NewestMessage;
using Testing::Pattern;
using Testing::ReadFile;
using Testing::ScopedRecordingLayer;
using Testing::TempDir;
using Testing::WriteFile;

// Tests that need two volumes are skipped where /dev/shm is missing or on the same device.
bool OnDifferentVolumes(const std::string& a, const std::string& b) {
    // A failed stat on either path also answers false, so a missing folder leads to skipped cases,
    // not failed ones.
    struct stat sa;
    struct stat sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev != sb.st_dev;
}

// The disk folder must exist for a test to run, while the /dev/shm one may be missing:
// HaveTwoVolumes checks it before a case relies on it. The error chain is emptied before and after
// a test, so NewestMessage cannot find a text left by an earlier one.
class CopyMoveTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(disk_.ok());
        Error::SetErrorChain(nullptr);
    }
    void TearDown() override { Error::SetErrorChain(nullptr); }
    bool HaveTwoVolumes() const {
        return shm_.ok() && OnDifferentVolumes(disk_.path(), shm_.path());
    }

    TempDir disk_{"/tmp"};
    TempDir shm_{"/dev/shm"};
};

// What a destination should hold after a case.
enum class Dest { kSource, kOld, kMissing, kLinkKept };

// Each row is set up from its flags alone, then the answer, the last error, the destination and
// the source are checked. Rows that need a second volume are passed over when there is none, and
// the others still run.
TEST_F(CopyMoveTest, CopyCases) {
    struct Case {
        const char* name;
        size_t sourceSize;  // SIZE_MAX: no source
        bool destinationExists;
        bool destinationIsLink;  // a link to a separate file holding "linked"
        bool overwrite;
        bool crossVolume;
        bool ok;
        int lastError;
        Dest result;
    };
    const size_t kNone = SIZE_MAX;
    // 10498105 bytes: one full chunk and a rest of 12345, so the copy has to continue at a
    // non-zero offset and finish with a short chunk.
    const size_t kBig = 10485760 + 12345;  // more than one 10 MiB chunk
    // The last error is 4 for an occupied destination and 2 for a missing source. A link as
    // destination is refused with 4 even when overwrite is set, unlike a plain file, which
    // overwrite replaces.
    const Case cases[] = {
        {"empty source", 0, false, false, false, false, true, 0, Dest::kSource},
        {"small", 1000, false, false, false, false, true, 0, Dest::kSource},
        {"several chunks", kBig, false, false, false, false, true, 0, Dest::kSource},
        {"exists, no overwrite", 100, true, false, false, false, false, 4, Dest::kOld},
        {"exists, overwrite", 100, true, false, true, false, true, 0, Dest::kSource},
        {"missing source", kNone, false, false, false, false, false, 2, Dest::kMissing},
        {"destination is a link, overwrite", 100, false, true, true, false, false, 4,
         Dest::kLinkKept},
        {"destination is a link, no overwrite", 100, false, true, false, false, false, 4,
         Dest::kLinkKept},
        {"to another volume", 5000, false, false, false, true, true, 0, Dest::kSource},
        {"to another volume, overwrite", kBig, true, false, true, true, true, 0, Dest::kSource},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.crossVolume && !HaveTwoVolumes())
            continue;
        // Gives each row that runs its own file names in the shared folders, so no row meets a
        // file left by a previous one.
        const std::string tag = std::to_string(n++);
        const std::string source = disk_ / ("src" + tag);
        const std::string destination = (c.crossVolume ? shm_ : disk_) / ("dst" + tag);
        const std::string linked = disk_ / ("linked" + tag);
        const std::string data = c.sourceSize == kNone ? "" : Pattern(c.sourceSize);
        if (c.sourceSize != kNone)
            WriteFile(source, data);
        if (c.destinationExists)
            WriteFile(destination, "old");
        if (c.destinationIsLink) {
            WriteFile(linked, "linked");
            ASSERT_EQ(symlink(linked.c_str(), destination.c_str()), 0);
        }
        // The successful rows expect 0 afterwards, so an error left by an earlier row has to be
        // wiped first.
        Error::SetLastError(0);
        EXPECT_EQ(Copy(source.c_str(), destination.c_str(), c.overwrite), c.ok);
        EXPECT_EQ(Error::GetLastError(), c.lastError);
        switch (c.result) {
            case Dest::kSource:
                // Compared inside EXPECT_TRUE so that a mismatch prints a plain false and not two
                // strings of up to 10 MiB.
                EXPECT_TRUE(ReadFile(destination) == data);
                break;
            case Dest::kOld:
                EXPECT_EQ(ReadFile(destination), "old");
                break;
            case Dest::kMissing:
                EXPECT_FALSE(Exists(destination));
                break;
            case Dest::kLinkKept:
                // Read by the target's own path: had Copy written through the link, this file
                // would hold the source's bytes.
                EXPECT_EQ(ReadFile(linked), "linked");
                break;
        }
        if (c.sourceSize != kNone) {
            EXPECT_TRUE(ReadFile(source) == data) << "source untouched";
        }
    }
}

// Gives one file five spellings: the path itself, a detour through /./, a hard link, a symbolic
// link and a backslash separator. Comparing path text would miss the hard link, which is a second
// name for the same inode. Truncating the destination before noticing this would empty the source.
TEST_F(CopyMoveTest, CopyOntoTheSameFileIsRefusedAndKeepsTheSource) {
    const std::string source = disk_ / "same";
    WriteFile(source, "precious");
    ASSERT_EQ(link(source.c_str(), (disk_ / "hard").c_str()), 0);
    ASSERT_EQ(symlink(source.c_str(), (disk_ / "soft").c_str()), 0);
    const std::string aliases[] = {source, disk_.path() + "/./same", disk_ / "hard", disk_ / "soft",
                                   disk_.path() + "\\same"};
    for (const std::string& alias : aliases) {
        // With overwrite false the destination exists as well, yet the same-file refusal is the
        // one expected.
        for (bool overwrite : {true, false}) {
            SCOPED_TRACE(alias + (overwrite ? " overwrite" : ""));
            Error::SetLastError(0);
            EXPECT_FALSE(Copy(source.c_str(), alias.c_str(), overwrite));
            EXPECT_EQ(Error::GetLastError(), Error::ERROR_INVALID);
            EXPECT_NE(NewestMessage().find("Source and destination are the same file"),
                      std::string::npos);
            EXPECT_EQ(ReadFile(source), "precious");
        }
    }
}

// Shrinks the source file right after Copy opened it, so it is shorter than the size cached at
// open: a writer elsewhere truncating it.
std::string g_shrinkPath;
// The hook below captures nothing, so it reaches the path and this count as globals. Both are set
// again for each size.
int g_readAts = 0;

TEST_F(CopyMoveTest, CopyOfASourceShorterThanAtOpenFailsAndRemovesTheDestination) {
    const std::string source = disk_ / "shrinks";
    const std::string destination = disk_ / "copy";
    // 4096 bytes fit in one 10 MiB chunk and 10485860 need a second; both are longer than the 1000
    // bytes the file is cut to.
    for (size_t size : {size_t{4096}, size_t{10485760 + 100}}) {
        SCOPED_TRACE(size);
        WriteFile(source, Pattern(size));
        g_shrinkPath = source;
        ScopedRecordingLayer layer;
        g_readAts = 0;
        GetRecorder().before = [](FileRequest* request) {
            if (request->op != FILE_OP_READ_AT)
                return;
            // The first ReadAt of the copy finds the file already cut to 1000 bytes.
            if (!g_shrinkPath.empty()) {
                truncate(g_shrinkPath.c_str(), 1000);
                // The empty path marks the cut as done, so later reads leave the file alone.
                g_shrinkPath.clear();
            }
            // A copy that kept reading at the end would never stop: end it with an error.
            if (++g_readAts > 100) {
                // The hook locks the recorder's mutex itself. A std::mutex is not recursive, so
                // the recording layer must not hold it while it calls the hook.
                std::lock_guard<std::mutex> lock(GetRecorder().mutex);
                GetRecorder().failOp = FILE_OP_READ_AT;
                GetRecorder().failCode = 99;
            }
        };
        EXPECT_FALSE(Copy(source.c_str(), destination.c_str(), true));
        EXPECT_EQ(Error::GetLastError(), Error::ERROR_END_OF_FILE);
        // The bytes copied before the early end must not stay behind looking like a finished copy.
        EXPECT_FALSE(Exists(destination));
        EXPECT_NE(NewestMessage().find("Source ended at 1000 of "), std::string::npos);
    }
}

// The failing rows all expect last error 8, a missing source included, where Copy gives 2. Move
// has no overwrite flag, so an occupied destination is refused on one volume and across two.
TEST_F(CopyMoveTest, MoveCases) {
    struct Case {
        const char* name;
        bool sourceExists;
        bool destinationExists;
        bool destinationDangling;
        bool crossVolume;
        bool ok;
        int lastError;
    };
    const Case cases[] = {
        {"rename", true, false, false, false, true, 0},
        {"destination exists", true, true, false, false, false, 8},
        {"destination is a dangling link", true, false, true, false, false, 8},
        {"missing source", false, false, false, false, false, 8},
        {"to another volume", true, false, false, true, true, 0},
        {"to another volume, destination exists", true, true, false, true, false, 8},
        {"missing source, another volume", false, false, false, true, false, 8},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.crossVolume && !HaveTwoVolumes())
            continue;
        const std::string tag = std::to_string(n++);
        const std::string source = disk_ / ("m" + tag);
        const std::string destination = (c.crossVolume ? shm_ : disk_) / ("moved" + tag);
        // n has already been counted up here: the first row uses the file m0 with 3001 bytes.
        const std::string data = Pattern(3000 + n);
        if (c.sourceExists)
            WriteFile(source, data);
        if (c.destinationExists)
            WriteFile(destination, "old");
        // A check that follows links would find nothing here and call the destination free. The
        // name is taken all the same, so Move must refuse.
        if (c.destinationDangling) {
            ASSERT_EQ(symlink((disk_ / "nowhere").c_str(), destination.c_str()), 0);
        }
        Error::SetLastError(0);
        EXPECT_EQ(Move(source.c_str(), destination.c_str()), c.ok);
        EXPECT_EQ(Error::GetLastError(), c.lastError);
        if (c.ok) {
            EXPECT_FALSE(Exists(source));
            EXPECT_TRUE(ReadFile(destination) == data);
        } else {
            // Compared with the row's flag, so a row without a source also checks that none has
            // appeared.
            EXPECT_EQ(Exists(source), c.sourceExists) << "the source stays where it was";
            if (c.sourceExists) {
                EXPECT_TRUE(ReadFile(source) == data);
            }
            if (c.destinationExists) {
                EXPECT_EQ(ReadFile(destination), "old");
            }
            // A move that wrote through the dangling link would have created this file.
            EXPECT_FALSE(Exists(disk_ / "nowhere"));
        }
    }
}

// Runs from /dev/shm to the disk, the opposite way to MoveCases, and checks the order of requests:
// the move is tried first, the copy follows, and the delete comes last so that the source outlives
// the copying.
TEST_F(CopyMoveTest, MoveAcrossVolumesGoesThroughCopyAndDelete) {
    if (!HaveTwoVolumes())
        GTEST_SKIP() << "/dev/shm is not a separate volume here";
    const std::string source = shm_ / "from-shm";
    const std::string destination = disk_ / "to-disk";
    WriteFile(source, "across");
    ScopedRecordingLayer layer;
    ASSERT_TRUE(Move(source.c_str(), destination.c_str()));
    const std::vector<uint64_t> ops = GetRecorder().Ops();
    // Guards the indexes below. Further requests in between are accepted, as just the first two
    // and the last are pinned down.
    ASSERT_GE(ops.size(), 3u);
    EXPECT_EQ(ops.front(), FILE_OP_MOVE);
    EXPECT_EQ(ops[1], FILE_OP_COPY);
    EXPECT_EQ(ops.back(), FILE_OP_DELETE);
    EXPECT_EQ(ReadFile(destination), "across");
    EXPECT_FALSE(Exists(source));
}

}  // namespace
}  // namespace Corvalen::File
