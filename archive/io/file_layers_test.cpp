// The attributes layer's verified reads (match, mismatch, catch-up of small gaps, resuming over
// a close, the mismatch report), the metadata layer's header checks, and the lock layer holding
// the file's mutex across every operation it forwards.
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <thread>

#include "archive/api/archive_errors.h"
#include "archive/api/archive_files.h"
#include "archive/api/archive_handles.h"
#include "archive/api/library_state.h"
#include "archive/api/scoped_handles.h"
#include "archive/format/archive_tables.h"
#include "archive/format/table_test_support.h"
#include "archive/io/io_layer.h"
#include "archive/io/io_stack.h"
#include "archive/io/lock_layer.h"

namespace Corvalen::Kovex {
namespace {

using testing::ArchiveBuilder;
using testing::ArchiveFile;
using testing::ChainHasMessage;

constexpr size_t kSize = 10000;

std::string Pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(i * 13 + (i >> 7));
    return data;
}

std::string g_reportName;
std::string g_report;

void RecordMismatch(const char* name, const char* report) {
    g_reportName = name;
    g_report = report;
}

class VerifiedReadTest : public testing::TablesTest {
protected:
    void SetUp() override {
        TablesTest::SetUp();
        ZFileEnableSignatureCheck(1);
        ZFileEnableFallbackRead(false);
        g_reportName.clear();
        g_report.clear();
    }
    void TearDown() override {
        ZFileEnableSignatureCheck(0);
        ZFileSetSignatureMismatchCallback(nullptr);
        if (archive_ != 0)
            ZFileCloseArchive(archive_);
        TablesTest::TearDown();
    }

    // f.bin (kSize bytes, its MD5 in "(attributes)") marked for verification; `expected`, when
    // not empty, is the signature map's digest for it.
    void OpenMarked(const std::string& expected = "") {
        archive_ = Open(ArchiveBuilder().SetAttributes(4).AddFile("f.bin", data_).Build().bytes);
        ASSERT_NE(archive_, 0u);
        ArchiveContext* context = GetArchivePtr(archive_, true);
        ASSERT_NE(context, nullptr);
        SetEntryVerifyPending(context, 0, true);
        if (!expected.empty())
            SetSignatureEntry(&context->signatureMap, "F.BIN",
                              reinterpret_cast<const uint8_t*>(expected.data()));
        ReleaseArchivePtr(context);
    }

    bool Pending() {
        ArchiveContext* context = GetArchivePtr(archive_, true);
        const bool pending = GetEntryVerifyPending(context, 0);
        ReleaseArchivePtr(context);
        return pending;
    }

    // Reads [offset, offset + length) of the open file; true when it read in full and exactly.
    bool ReadAt(HZFILE file, int64_t offset, uint32_t length) {
        ZFileSetFilePointer(file, offset);
        std::string out(length, '\0');
        uint32_t count = 0;
        return ZFileReadFile(file, out.data(), length, &count) && count == length &&
               out == data_.substr(static_cast<size_t>(offset), length);
    }

    const std::string data_ = Pattern(kSize);
    HZARCHIVE archive_ = 0;
};

TEST_F(VerifiedReadTest, MatchClearsThePendingMarkAndAMismatchFailsTheRead) {
    {
        OpenMarked();
        ScopedFile file;
        ASSERT_NE(ZFileOpenFile(archive_, "f.bin", 0, file.out()), 0);
        EXPECT_TRUE(ReadAt(file.get(), 0, kSize));
        EXPECT_FALSE(Pending());
        // A second pass from 0 hashes nothing more and is not checked again.
        EXPECT_TRUE(ReadAt(file.get(), 0, kSize));
    }
    ZFileCloseArchive(archive_);
    {
        // The signature map's digest takes the place of the table's.
        OpenMarked(std::string(16, 'x'));
        ScopedFile file;
        ASSERT_NE(ZFileOpenFile(archive_, "f.bin", 0, file.out()), 0);
        // Bytes before the end pass: the digest is compared when the hash is complete.
        EXPECT_TRUE(ReadAt(file.get(), 0, kSize / 2));
        EXPECT_FALSE(ReadAt(file.get(), kSize / 2, kSize / 2));
        // Not repaired yet: the mark stays, so that a repaired file is checked again.
        EXPECT_TRUE(Pending());
        EXPECT_TRUE(g_report.empty());
    }
}

TEST_F(VerifiedReadTest, SmallGapsAreCaughtUpAndLargeOnesStopHashing) {
    struct Case {
        const char* name;
        int64_t second;  // where the second read starts, after [0, 1000)
        bool verified;
    };
    const Case cases[] = {
        {"no gap", 1000, true},
        {"a gap of 1000 is caught up", 2000, true},
        {"a gap of 1024 is caught up", 2024, true},
        {"a gap of 1025, over a tenth, is not", 2025, false},
        {"a gap of 4000 (over 1024 and a tenth) is not", 5000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenMarked();
        {
            ScopedFile file;
            ASSERT_NE(ZFileOpenFile(archive_, "f.bin", 0, file.out()), 0);
            EXPECT_TRUE(ReadAt(file.get(), 0, 1000));
            EXPECT_TRUE(ReadAt(file.get(), c.second, static_cast<uint32_t>(kSize - c.second)));
            EXPECT_EQ(Pending(), !c.verified);
            if (!c.verified) {
                // Reading on from the mark takes hashing up again.
                EXPECT_TRUE(ReadAt(file.get(), 1000, kSize - 1000));
                EXPECT_FALSE(Pending());
            }
        }
        ZFileCloseArchive(archive_);
        archive_ = 0;
    }
}

TEST_F(VerifiedReadTest, AVerificationLeftHalfDoneResumesAtTheNextOpen) {
    OpenMarked();
    {
        ScopedFile file;
        ASSERT_NE(ZFileOpenFile(archive_, "f.bin", 0, file.out()), 0);
        EXPECT_TRUE(ReadAt(file.get(), 0, kSize / 2));
    }
    EXPECT_TRUE(Pending());
    ScopedFile file;
    ASSERT_NE(ZFileOpenFile(archive_, "f.bin", 0, file.out()), 0);
    // A gap of half the file would stop hashing; the saved state starts at the half instead.
    EXPECT_TRUE(ReadAt(file.get(), kSize / 2, kSize / 2));
    EXPECT_FALSE(Pending());
}

TEST_F(VerifiedReadTest, AMismatchOfARepairedFileGoesToTheCallback) {
    ZFileSetSignatureMismatchCallback(&RecordMismatch);
    OpenMarked(std::string(16, 'x'));
    ScopedFile file;
    ASSERT_NE(ZFileOpenFile(archive_, "f.bin", 0, file.out()), 0);
    System_Kovex::RecordOf(file.get())->repaired = 1;
    EXPECT_FALSE(ReadAt(file.get(), 0, kSize));
    EXPECT_EQ(g_reportName, "f.bin");
    std::string hex;
    for (unsigned char byte : testing::MD5Of(data_)) {
        static const char kDigits[] = "0123456789ABCDEF";
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    const std::string path = folder_ / "archive.zqv";
    EXPECT_EQ(g_report, hex + " 10000 0\n" + path + "\n");
    // Reported: the file is no longer pending.
    EXPECT_FALSE(Pending());
}

class MetadataLayerTest : public testing::TablesTest {};

TEST_F(MetadataLayerTest, ADamagedOrShortPatchHeaderFailsTheRead) {
    std::string header(28, '\0');
    header[0] = 28;
    header[7] = static_cast<char>(0x80);
    struct Case {
        const char* name;
        std::string stored;
        int32_t code;
        std::string message;
    };
    std::string byte2 = header;
    byte2[2] = 1;
    std::string marker = header;
    marker[7] = 0x40;
    const Case cases[] = {
        {"byte 2 set", byte2, ZFILE_ERROR_PATCH_FAILED,
         "ReadAndInitializeMetadata - meta corrupted 1 -2147483648"},
        {"marker wrong", marker, ZFILE_ERROR_PATCH_FAILED,
         "ReadAndInitializeMetadata - meta corrupted 0 1073741824"},
        // Eight bytes pass the marker check but are no whole header.
        {"eight bytes", header.substr(0, 8), ZFILE_ERROR_FILE_IO_ERROR,
         "ReadAndInitializeMetadata - read incomplete 8"},
        {"empty", "", ZFILE_ERROR_FILE_IO_ERROR, "ReadAndInitializeMetadata - read incomplete 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveFile entry;
        entry.name = "p.bin";
        entry.data = c.stored;
        entry.flags = kBlockExists | 0x00100000;
        entry.fileSize = 5000;
        const HZARCHIVE archive = Open(ArchiveBuilder().AddFile(entry).Build().bytes);
        ASSERT_NE(archive, 0u);
        {
            ScopedFile file;
            ASSERT_NE(ZFileOpenFile(archive, "p.bin", 0, file.out()), 0);
            // The size before any read is the entry's, without the switch.
            EXPECT_EQ(ZFileGetFileSize(file.get()), 5000);
            testing::ClearErrors();
            char byte = 0;
            uint32_t count = 0;
            EXPECT_FALSE(ZFileReadFile(file.get(), &byte, 1, &count));
            EXPECT_TRUE(ChainHasMessage(c.message)) << testing::NewestMessage();
            // The file stays where it was: the next read checks again.
            testing::ClearErrors();
            EXPECT_FALSE(ZFileReadFile(file.get(), &byte, 1, &count));
            EXPECT_TRUE(ChainHasMessage(c.message));
        }
        ZFileCloseArchive(archive);
    }
}

// The layer under the lock layer: a read asks another thread to take the file's mutex.
bool g_otherThreadGotTheLock = true;

bool ProbeRead(System_Kovex::IOLayer*, System_Kovex::IORequest* request) {
    auto* mutex = static_cast<pthread_mutex_t*>(request->file->lock);
    std::thread other([mutex] {
        g_otherThreadGotTheLock = pthread_mutex_trylock(mutex) == 0;
        if (g_otherThreadGotTheLock)
            pthread_mutex_unlock(mutex);
    });
    other.join();
    // The same thread may take it again (an operation that calls back into the file).
    const bool again = pthread_mutex_trylock(mutex) == 0;
    if (again)
        pthread_mutex_unlock(mutex);
    return again;
}

bool ProbeOpen(System_Kovex::IOLayer*, System_Kovex::IORequest*) {
    return true;
}

TEST(LockLayerTest, ForwardedOperationsHoldTheFilesRecursiveMutex) {
    using namespace System_Kovex;
    IOLayer top{};
    top.ops[IO_OP_OPEN] = &ProbeOpen;
    top.ops[IO_OP_CLOSE] = &ProbeOpen;
    top.ops[IO_OP_READ] = &ProbeRead;
    ASSERT_TRUE(PushIOLayer(&top, GetLockLayerTemplate()));
    IOFileRecord record{};
    IORequest request{};
    request.file = &record;
    request.op = IO_OP_OPEN;
    ASSERT_TRUE(top.ops[IO_OP_OPEN](&top, &request));
    ASSERT_NE(record.lock, nullptr);
    request.op = IO_OP_READ;
    EXPECT_TRUE(top.ops[IO_OP_READ](&top, &request));
    EXPECT_FALSE(g_otherThreadGotTheLock);
    request.op = IO_OP_CLOSE;
    EXPECT_TRUE(top.ops[IO_OP_CLOSE](&top, &request));
    EXPECT_EQ(record.lock, nullptr);
    FreeIOLayerCopies(&top);
}

}  // namespace
}  // namespace Corvalen::Kovex
