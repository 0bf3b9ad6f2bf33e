// Repair on demand against a test storage that serves a clean copy of the archive: damaged
// bytes in file data, chunk digests, tables and the header are fetched again when the storage
// can be written, and fail cleanly with their repair log lines when it cannot. Also the
// file-level repair of a failed read and its refusal for an incomplete patch chain.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "archive/api/archive_files.h"
#include "archive/api/library_state.h"
#include "archive/api/scoped_handles.h"
#include "archive/builder/patch_builder.h"
#include "archive/format/table_test_support.h"
#include "archive/repair/repair_on_demand.h"
#include "archive/repair/repair_storage.h"
#include "archive/testing/repair_log_folder.h"
#include "core/log/log.h"
#include "testing/file_contents.h"

namespace Corvalen::Kovex {
namespace {

using testing::ArchiveBuilder;
using testing::ArchiveFile;

// The storage: the clean bytes of each archive file (by file name; "archive.zqv" unless a test
// says otherwise); clearing a range writes them back.
std::map<std::string, std::string> g_cleanFiles;
bool g_writable = false;
std::vector<std::pair<uint64_t, uint32_t>> g_cleared;

bool CanBeWritten(File::StreamRecord*) {
    return g_writable;
}

// Plays the refetch: the range of the file on disk is overwritten with clean bytes. Offsets count
// from the start of that file, not from the archive header, so the tests can compare g_cleared
// with file offsets directly.
bool ClearRange(File::StreamRecord* stream, uint64_t offset, uint32_t length) {
    std::string name = stream->path;
    name = name.substr(name.find_last_of('/') + 1);
    // A name without a clean copy gets an empty entry here, so any range of at least one byte is
    // then refused by the size check.
    const std::string& clean = g_cleanFiles[name];
    if (!g_writable || offset + length > clean.size())
        return false;
    // Noted before the write, so g_cleared lists the ranges that were accepted, in the order they
    // were asked for.
    g_cleared.emplace_back(offset, length);
    const int fd = ::open(stream->path, O_WRONLY);
    if (fd < 0)
        return false;
    const bool written = ::pwrite(fd, clean.data() + offset, length, static_cast<off_t>(offset)) ==
                         static_cast<ssize_t>(length);
    ::close(fd);
    return written;
}

constexpr RepairStorage kTestStorage{&CanBeWritten, &ClearRange};

// A repeatable pattern. With i * 11 alone the bytes would repeat every 256; the shifted term adds
// 16 per 256 bytes, so the pattern repeats only after 4096. Bytes put back at a wrong offset
// therefore show up in the comparison.
std::string Content(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(i * 11 + (i >> 4));
    return data;
}

class RepairTest : public testing::TablesTest {
protected:
    void SetUp() override {
        TablesTest::SetUp();
        SetRepairStorage(&kTestStorage);
        logFolder_ = folder_.path() + "/";
        // A repair log an earlier test opened elsewhere would take this test's first lines.
        Log::CloseAllFiles(0);
        // Kept for TearDown, since the channel's folder is process-wide state that outlives this
        // test.
        const char* folder = Log::GetChannelFolder(0);
        savedFolder_ = folder != nullptr ? folder : "";
        Log::SetChannelOption(0, Log::kOptionFolder,
                              reinterpret_cast<uintptr_t>(logFolder_.c_str()));
        // g_cleared is emptied here and g_writable is reset in TearDown, so a test starts with a
        // read-only storage and no ranges from the test before.
        g_cleared.clear();
        ZFileEnableFallbackRead(false);
    }
    void TearDown() override {
        // The log is closed while its folder still exists; only then is the channel pointed back
        // at the earlier folder, or at none (0) when there was none.
        Log::CloseAllFiles(0);
        Log::SetChannelOption(
            0, Log::kOptionFolder,
            savedFolder_.empty() ? 0 : reinterpret_cast<uintptr_t>(savedFolder_.c_str()));
        SetRepairStorage(nullptr);
        g_writable = false;
        TablesTest::TearDown();
    }

    // Closes the channel's files before reading. A caller may then unlink the log and the next
    // line goes to a new file instead of the removed one.
    std::string RepairLog() {
        Log::CloseAllFiles(0);
        return ostv::testing::ReadFile(logFolder_ + "Logs/repair-on-demand.log");
    }

    std::string logFolder_;
    std::string savedFolder_;
};

// Runs five kinds of damage against a writable and a read-only storage, ten cases in one fixture.
// Each flips one byte of a good archive, opens and reads it, and checks the content, the log and
// the cleared ranges.
TEST_F(RepairTest, DamagedArchivesAreRepairedWhenTheStorageCanBeWritten) {
    constexpr uint32_t kChunk = 64;
    // The content is 5 * 64 + 10 = 330 bytes: five full chunks and a short last one of 10 bytes,
    // so six chunk digests.
    const std::string content = Content(5 * kChunk + 10);
    enum class Where { kData, kDigest, kHashTable, kBlockTable, kHeader };
    struct Case {
        const char* name;
        Where where;
        bool userData;         // the archive behind a user-data header: file offsets differ
        const char* detected;  // the first repair line
        const char* readonly;  // the line when the storage cannot be written ("" none)
    };
    const Case cases[] = {
        {"a flip in file data", Where::kData, false, "Detected corruption in", ""},
        {"a flip in a chunk digest", Where::kDigest, false, "Detected corruption in", ""},
        {"a flip in the hash table", Where::kHashTable, false, "Detected Kovex B/H table error",
         "Could not repair because the storage file"},
        {"a flip in the block table behind user data", Where::kBlockTable, true,
         "Detected Kovex B/H table error", "Could not repair because the storage file"},
        {"a flip in the header", Where::kHeader, false, "Detected Kovex v3 header error",
         "Could not repair because the storage file"},
    };
    for (const bool writable : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (writable ? ", writable" : ", readonly"));
            ArchiveBuilder builder;
            builder.SetVersion(3).SetRawChunkSize(kChunk).AddFile("f.bin", content);
            if (c.userData)
                builder.SetUserData("user data");
            const testing::BuiltArchive built = builder.Build();
            g_cleanFiles["archive.zqv"] = built.bytes;
            std::string damaged = built.bytes;
            size_t at = 0;
            switch (c.where) {
                case Where::kData:
                    // Stored offset 2 * 64 + 5 = 133, which is byte 5 of the third chunk (bytes
                    // 128 to 191).
                    at = built.HostOffset(0, 2 * kChunk + 5);
                    break;
                case Where::kDigest:
                    // The digests follow the 330 content bytes at 16 bytes each, so 330 + 48 + 2 =
                    // 380 is byte 2 of the fourth chunk's digest. The data itself stays good here.
                    at = built.HostOffset(0, content.size() + 16 * 3 + 2);
                    break;
                case Where::kHashTable:
                    // Table positions count from the archive header, so headerOffset has to be
                    // added to reach the byte in the file. Behind user data the two differ.
                    at = static_cast<size_t>(built.headerOffset + built.hashTablePosition + 5);
                    break;
                case Where::kBlockTable:
                    at = static_cast<size_t>(built.headerOffset + built.blockTablePosition + 5);
                    break;
                case Where::kHeader:
                    at = static_cast<size_t>(built.headerOffset + 20);  // a table position
                    break;
            }
            // An exclusive or with a non-zero value changes the byte whatever it held, so the
            // damage is real in each case.
            damaged[at] ^= 0x40;
            g_writable = writable;
            testing::ClearErrors();
            const HZARCHIVE archive = Open(damaged);
            // A failed open gives a text that differs from the content, so both ways to fail, at
            // open and at read, go through the same comparison below.
            const std::string read =
                archive != 0 ? ReadFile(archive, "f.bin") : std::string("<archive failed>");
            if (archive != 0)
                ZFileCloseArchive(archive);
            const std::string log = RepairLog();
            EXPECT_NE(log.find(c.detected), std::string::npos) << log;
            if (writable) {
                EXPECT_EQ(read, content);
                EXPECT_FALSE(g_cleared.empty());
                // Every range handed to the storage covers the flipped byte or lies elsewhere
                // intact; one of them covers it.
                bool covered = false;
                for (const auto& [offset, length] : g_cleared)
                    covered = covered || (at >= offset && at < offset + length);
                EXPECT_TRUE(covered);
            } else {
                EXPECT_NE(read, content);
                // Damage in file data or a digest has an empty text here: for those cases the
                // read-only run checks only the detection line, the failed read and that nothing
                // was cleared.
                if (*c.readonly != '\0') {
                    EXPECT_NE(log.find(c.readonly), std::string::npos) << log;
                }
                EXPECT_TRUE(g_cleared.empty());
            }
            // SetUp runs once for all ten cases, so the ranges and the log are dropped by hand;
            // otherwise a case could pass on the lines of the one before.
            g_cleared.clear();
            ::unlink((logFolder_ + "Logs/repair-on-demand.log").c_str());
        }
    }
}

// File-level repair: no chunk size is set, the stored bytes are damaged, and one read call must
// still return the right content after a single repair of the whole stored extent.
TEST_F(RepairTest, AFailedReadRepairsTheFilesStoredBytesOnce) {
    ArchiveFile file;
    file.name = "f.bin";
    file.data = Content(3000);
    file.flags = kBlockExists | 0x0200;
    file.encode = true;
    const testing::BuiltArchive built = ArchiveBuilder().AddFile(file).Build();
    g_cleanFiles["archive.zqv"] = built.bytes;
    std::string damaged = built.bytes;
    // Placed by storedSize, not by the 3000 bytes of content, because the stored form may have
    // another length; this hits the third byte from its end.
    damaged[built.HostOffset(0, built.files[0].storedSize - 3)] ^= 0x5A;
    g_writable = true;
    const HZARCHIVE archive = Open(damaged);
    ASSERT_NE(archive, 0u);
    EXPECT_EQ(ReadFile(archive, "f.bin"), file.data);
    ZFileCloseArchive(archive);
    // Exactly one range: a second entry would mean that the repair ran again or was split into
    // pieces.
    ASSERT_EQ(g_cleared.size(), 1u);
    EXPECT_EQ(g_cleared[0].first, built.files[0].position + built.headerOffset);
    EXPECT_EQ(g_cleared[0].second, built.files[0].storedSize);
    // The line carries the same file offset and size as the cleared range. The newline is part of
    // the search, so a longer number that merely starts with the right digits does not match.
    EXPECT_NE(RepairLog().find("Repair of f.bin: success, " +
                               std::to_string(built.files[0].position + built.headerOffset) + ", " +
                               std::to_string(built.files[0].storedSize) + "\n"),
              std::string::npos);
}

// The upper archive holds only a patch, so reading its file needs the base from the lower archive.
// The damage is in the base, and the repair must reach that archive and not the one being read.
TEST_F(RepairTest, ADamagedBaseOfADeltaFileIsRepairedAndReadOnceMore) {
    const std::string base(4000, 'b');
    std::string target = base;
    // Five bytes replace five, at 100 to 104, so the target keeps the base's 4000 bytes.
    target.replace(100, 5, "delta");
    ArchiveFile baseFile;
    baseFile.name = "f.bin";
    baseFile.data = base;
    ArchiveFile deltaFile;
    deltaFile.name = "f.bin";
    deltaFile.data =
        testing::MakeDeltaFile(testing::MakeV2Patch(base, target, Patch::kTransformBsdp));
    deltaFile.flags = kBlockExists | 0x00100000;
    // Size and MD5 describe the patched result, not the patch bytes that the archive stores.
    deltaFile.fileSize = static_cast<int64_t>(target.size());
    deltaFile.md5 = testing::MD5Of(target);
    const testing::BuiltArchive baseArchive =
        ArchiveBuilder().SetAttributes(4).AddFile(baseFile).Build();
    const testing::BuiltArchive deltaArchive =
        ArchiveBuilder().SetAttributes(4).AddFile(deltaFile).Build();
    // ClearRange looks up clean bytes by file name, so these keys must be the names given to Open
    // below.
    g_cleanFiles["base.zqv"] = baseArchive.bytes;
    g_cleanFiles["delta.zqv"] = deltaArchive.bytes;
    std::string damaged = baseArchive.bytes;
    // Offset 2000 lies outside the five patched bytes, so without a repair the wrong byte would be
    // carried into the target.
    damaged[baseArchive.HostOffset(0, 2000)] ^= 0x01;  // the base no longer has its MD5
    g_writable = true;
    const HZARCHIVE lower = Open(damaged, kOpenLoadTables, "base.zqv", 0);
    const HZARCHIVE upper = Open(deltaArchive.bytes, kOpenLoadTables, "delta.zqv", 1);
    ASSERT_NE(lower, 0u);
    ASSERT_NE(upper, 0u);
    EXPECT_EQ(ReadFile(upper, "f.bin"), target);
    ZFileCloseArchive(upper);
    ZFileCloseArchive(lower);
    ASSERT_EQ(g_cleared.size(), 1u);  // one repair of the base, then one read more
    EXPECT_EQ(g_cleared[0].first, baseArchive.files[0].position + baseArchive.headerOffset);
    // The message of the first, failed attempt stays on the error chain although the read
    // succeeded in the end.
    EXPECT_TRUE(testing::ChainHasMessage("ReadSource - Read source error 4000"));
}

// With a writable storage, the refusal can only come from the patch chain check, and it must come
// before any range is cleared.
TEST_F(RepairTest, AnIncompletePatchChainIsNotRepaired) {
    const HZARCHIVE archive = Open(ArchiveBuilder().AddFile("f.bin", "data").Build().bytes);
    ASSERT_NE(archive, 0u);
    g_writable = true;
    {
        // The inner scope closes the file handle before its archive is closed.
        ScopedFile file;
        ASSERT_NE(ZFileOpenFile(archive, "f.bin", 0, file.out()), 0);
        // Set by hand on the open record, which spares the test from building an archive whose
        // chain really has a gap.
        System_Kovex::RecordOf(file.get())->patchChainComplete = 0;
        EXPECT_FALSE(TryRepairFile(file.get()));
    }
    ZFileCloseArchive(archive);
    EXPECT_NE(RepairLog().find("Repair of f.bin: failed due to incomplete patch chain.\n"),
              std::string::npos);
    EXPECT_TRUE(g_cleared.empty());
}

}  // namespace
}  // namespace Corvalen::Kovex
