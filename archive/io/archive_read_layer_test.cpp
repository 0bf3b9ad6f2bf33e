/*
 * Exercises files opened from an archive through the read layer, and checks the choice of
 * handlers, the table room and the error handlers on their own. The fixture builds a one-file
 * archive on disk, opens it and makes block entries by hand, so a test can claim sizes, flags or
 * positions that the real entry does not have. OpenEntry allocates and opens a record, ReadAt
 * sends it read requests, and Uses shows how the use counts rise and fall. Failures are judged by
 * the messages in the error chain, which is cleared first when a test looks beyond the newest one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "archive/api/library_state.h"
#include "archive/api/scoped_handles.h"
#include "archive/builder/archive_builder.h"
#include "archive/io/archive_file_record.h"
#include "archive/io/error_handler.h"
#include "archive/io/handler_factory.h"
#include "archive/io/io_handler.h"
#include "archive/io/io_stack.h"
#include "archive/open/archive_open.h"
#include "archive/testing/archive_test_util.h"
#include "testing/file_contents.h"
#include "testing/temp_folder.h"

namespace System_Kovex {
namespace {

using Corvalen::Kovex::ArchiveContext;
using Corvalen::Kovex::BlockEntry;
using Corvalen::Kovex::kBlockExists;
using Corvalen::Kovex::kBlockSingleUnit;
using Corvalen::Kovex::testing::ArchiveBuilder;
using Corvalen::Kovex::testing::BuiltArchive;
using Corvalen::Kovex::testing::ChainHasMessage;
using Corvalen::Kovex::testing::NewestMessage;

// These are 43 bytes, and the offsets, lengths and messages expected below follow from that
// number.
const std::string kContent = "The quick brown fox jumps over the lazy dog";

class ArchiveReadLayerTest : public Corvalen::Kovex::testing::ArchiveTest {
protected:
    void SetUp() override {
        ArchiveTest::SetUp();
        // The archive starts 512 bytes into the host file, so a position inside the archive and an
        // offset in the host file differ by 512. A mix-up of the two would read the wrong bytes.
        built_ = ArchiveBuilder().SetHeaderOffset(512).AddFile("dir\\fox.txt", kContent).Build();
        path_ = folder_ / "fox.zqv";
        ASSERT_TRUE(ostv::testing::WriteFile(path_, built_.bytes));
        ASSERT_TRUE(ZFileOpenArchive(path_.c_str(), 0, 0, archive_.out()));
        // Looked up without taking a use, so the count stays at 1 for the open archive and the
        // tests can count from there.
        context_ = Corvalen::Kovex::GetArchivePtr(archive_.get(), false);
        ASSERT_NE(context_, nullptr);
    }
    void TearDown() override {
        archive_.Reset();
        ArchiveTest::TearDown();
    }

    // Stored size and file size are equal, as for an uncompressed file. Tests change single fields
    // of the result to make claims the archive does not support.
    BlockEntry Entry(uint32_t flags = kBlockExists) const {
        BlockEntry entry{};
        entry.position = static_cast<int64_t>(built_.filePositions[0]);
        entry.storedSize = static_cast<int64_t>(kContent.size());
        entry.fileSize = static_cast<int64_t>(kContent.size());
        entry.flags = flags;
        return entry;
    }

    // Goes straight to the record functions, so an invented entry can be opened. By default the
    // file is opened through the archive's own handle, and then just one use is taken; passing a
    // view's handle takes one of the view as well. The same flags go to the allocation and to the
    // open, as the handler rooms require.
    HZFILE OpenEntry(const BlockEntry& entry, uint32_t flags = 0, HZARCHIVE through = 0) {
        IOFileRecord* record = AllocateArchiveFileRecord(
            context_, through != 0 ? through : archive_.get(), "dir\\fox.txt", entry, flags);
        return OpenArchiveFileRecord(record, GetIOStack(kLayerArchiveRead), "dir\\fox.txt", &entry,
                                     0, flags);
    }

    int32_t Uses(HZARCHIVE handle) const {
        return Corvalen::Kovex::GetArchiveSlot(Corvalen::Kovex::SlotOfHandle(handle))
            ->useCount.load();
    }

    ostv::testing::TempFolder folder_{"archive-read"};
    BuiltArchive built_;
    std::string path_;
    Corvalen::Kovex::ScopedArchive archive_;
    ArchiveContext* context_ = nullptr;
};

// Reads by request at a given offset, without using the record's current position. The string is
// cut to the bytes delivered and is empty after a failure, so old contents cannot pass for a
// result.
bool ReadAt(HZFILE file, int64_t offset, std::string* out, uint32_t count) {
    out->assign(count, '\0');
    IORequest request{};
    request.op = IO_OP_READ;
    request.file = file->record;
    request.offset = offset;
    request.buffer = out->data();
    request.count = count;
    const bool ok = RunFileOperation(&request);
    out->resize(ok ? request.count : 0);
    return ok;
}

TEST_F(ArchiveReadLayerTest, ReadsTheStoredBytes) {
    HZFILE file = OpenEntry(Entry());
    ASSERT_NE(file, nullptr);
    EXPECT_STREQ(ZFileGetFileName(file), "dir\\fox.txt");
    EXPECT_EQ(file->record->entryIndex, 0);
    std::string bytes;
    // The count of 1000 is clamped to the 43 bytes of the file, and the read still succeeds.
    ASSERT_TRUE(ReadAt(file, 0, &bytes, 1000));
    EXPECT_EQ(bytes, kContent);
    ASSERT_TRUE(ReadAt(file, 4, &bytes, 5));
    EXPECT_EQ(bytes, "quick");
    // The read started at 4 and delivered 5 bytes, so the position is 9.
    EXPECT_EQ(file->record->position, 9);
    EXPECT_NE(ZFileGetBaseFile(file), nullptr);  // the archive's own stream

    IORequest size{};
    size.op = IO_OP_GET_SIZE;
    size.file = file->record;
    ASSERT_TRUE(RunFileOperation(&size));
    EXPECT_EQ(size.offset, static_cast<int64_t>(kContent.size()));

    // Asks for 100 bytes from offset 40, of which 43 - 40 = 3 exist.
    int64_t offset = 40;
    uint32_t length = 100;
    ASSERT_TRUE(GetFilePhysicalSpan(file, &offset, &length, false));
    EXPECT_EQ(offset, 40);
    EXPECT_EQ(length, kContent.size() - 40);
    // An offset past the end is pulled back to the file size, 43, and the length becomes 0. The
    // length going in is the 3 left by the call before.
    offset = 1000;
    ASSERT_TRUE(GetFilePhysicalSpan(file, &offset, &length, true));
    EXPECT_EQ(offset, static_cast<int64_t>(kContent.size()));
    EXPECT_EQ(length, 0u);
    EXPECT_FALSE(GetFilePhysicalSpan(nullptr, &offset, &length, false));
    ReleaseFileHandle(file);
}

TEST_F(ArchiveReadLayerTest, OffsetsOutsideTheFile) {
    HZFILE file = OpenEntry(Entry());
    ASSERT_NE(file, nullptr);
    std::string bytes;
    // Reading exactly at the end is a success with no bytes; one byte further is an error.
    EXPECT_TRUE(ReadAt(file, static_cast<int64_t>(kContent.size()), &bytes, 10));
    EXPECT_EQ(bytes, "");
    EXPECT_FALSE(ReadAt(file, static_cast<int64_t>(kContent.size()) + 1, &bytes, 10));
    EXPECT_EQ(NewestMessage(), "kovex_read - offset:44 out of range (0, 43)");
    EXPECT_EQ(Corvalen::Kovex::testing::NewestCode(), ZFILE_ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(ReadAt(file, -1, &bytes, 10));
    EXPECT_EQ(NewestMessage(), "kovex_read - offset:-1 out of range (0, 43)");
    ReleaseFileHandle(file);
}

TEST_F(ArchiveReadLayerTest, ShortReadOfACutFileFails) {
    // The host file loses its last bytes after the open: the file's stored bytes are inside the
    // archive, but the read cannot deliver them all.
    HZFILE file = OpenEntry(Entry());
    ASSERT_NE(file, nullptr);
    // Adds the 512 bytes in front of the archive to get the host offset, then 10, so exactly the
    // first 10 of the 43 stored bytes survive.
    const int64_t cut = static_cast<int64_t>(built_.filePositions[0]) + 512 + 10;
    std::filesystem::resize_file(path_, static_cast<uintmax_t>(cut));
    std::string bytes;
    Corvalen::Kovex::testing::ClearErrors();
    EXPECT_FALSE(ReadAt(file, 0, &bytes, 43));
    // One failed read leaves a message at each level: the short read, the failed request above it,
    // the two error handler calls that deal with nothing, and at last the layer's own message as
    // the newest.
    EXPECT_TRUE(ChainHasMessage("ReadData - short read at " +
                                std::to_string(built_.filePositions[0]) + ": 10 of 43 bytes"));
    EXPECT_TRUE(ChainHasMessage("ReadData - PerformRead error 0 43"));
    EXPECT_TRUE(ChainHasMessage("'HandleNonStreamableFileError' error handler disabled for '" +
                                path_ + " # dir\\fox.txt'."));
    EXPECT_TRUE(ChainHasMessage("'HandleReadZQVFileError' error handler disabled for '" + path_ +
                                " # dir\\fox.txt'."));
    EXPECT_EQ(NewestMessage(), "kovex_read - fail to repair offset 0 amount 43");
    // The position was set to the start of the read and does not advance by the 10 bytes that did
    // arrive.
    EXPECT_EQ(file->record->position, 0);
    ReleaseFileHandle(file);
}

TEST_F(ArchiveReadLayerTest, StoredBytesOutsideTheArchiveAreNotRead) {
    // The entry claims stored bytes past the archive's end (the host file goes on with a
    // trailer there): nothing past the end is read.
    built_ = ArchiveBuilder()
                 .SetHeaderOffset(512)
                 .AddFile("dir\\fox.txt", kContent)
                 .SetTrailer(std::string(100, 'T'))
                 .Build();
    // The archive is closed before its host file is replaced, and the context is looked up again
    // afterwards because the old pointer belongs to the closed archive.
    archive_.Reset();
    ASSERT_TRUE(ostv::testing::WriteFile(path_, built_.bytes));
    ASSERT_TRUE(ZFileOpenArchive(path_.c_str(), 0, 0, archive_.out()));
    context_ = Corvalen::Kovex::GetArchivePtr(archive_.get(), false);
    BlockEntry entry = Entry();
    // Of the 43 claimed bytes, 10 lie in the archive and 33 in the 100-byte trailer. The host file
    // could deliver them all, so the failure has to come from the check against the archive size.
    entry.position = static_cast<int64_t>(built_.archiveSize) - 10;
    // The open succeeds because the entry is not compressed: no table room is worked out for it,
    // and its range is checked by the read.
    HZFILE file = OpenEntry(entry);
    ASSERT_NE(file, nullptr);
    std::string bytes;
    Corvalen::Kovex::testing::ClearErrors();
    EXPECT_FALSE(ReadAt(file, 0, &bytes, 43));
    EXPECT_TRUE(ChainHasMessage("ReadRaw - stored bytes at " + std::to_string(entry.position) +
                                " (43 bytes) lie outside the archive (" +
                                std::to_string(built_.archiveSize) + " bytes)"));
    EXPECT_EQ(NewestMessage(), "kovex_read - fail to repair offset 0 amount 43");
    // The last 10 bytes of the archive still read.
    EXPECT_TRUE(ReadAt(file, 0, &bytes, 10));
    // The expected bytes are cut from the host image, so the 512 bytes before the archive are
    // added again.
    EXPECT_EQ(bytes, built_.bytes.substr(512 + built_.archiveSize - 10, 10));
    ReleaseFileHandle(file);
}

TEST_F(ArchiveReadLayerTest, WritesAreRefusedByTheReadHandler) {
    // Asking for write access is not enough: with a read-only archive the plain read handler is
    // chosen, and the open itself still succeeds.
    HZFILE file = OpenEntry(Entry(), kFileOpenWrite);  // the archive is not writable
    ASSERT_NE(file, nullptr);
    IORequest write{};
    write.op = IO_OP_WRITE;
    write.file = file->record;
    write.buffer = const_cast<char*>("x");
    write.count = 1;
    EXPECT_FALSE(RunFileOperation(&write));
    // The layer returns false without a message when it has no write function, so this message
    // shows that the handler's write was called and refused.
    EXPECT_EQ(NewestMessage(),
              "'HandleWriteFileError' error handler disabled for '" + path_ + " # dir\\fox.txt'.");
    // The refused write must leave the host file byte for byte as it was built.
    EXPECT_EQ(ostv::testing::ReadFile(path_), built_.bytes);
    ReleaseFileHandle(file);
}

TEST_F(ArchiveReadLayerTest, CompressedEntryReadsRawOnlyWithFlag0x400) {
    BlockEntry entry = Entry(kBlockExists | 0x0200);
    entry.fileSize = 100;  // what the stored bytes would unpack to
    // Through the sector handler the text is no sector file: the read fails cleanly...
    HZFILE sectors = OpenEntry(entry);
    ASSERT_NE(sectors, nullptr);
    std::string bytes;
    EXPECT_FALSE(ReadAt(sectors, 0, &bytes, 100));
    ReleaseFileHandle(sectors);
    // The count is back to the one use of the open archive, so a failed read does not keep the
    // file's use after the close.
    EXPECT_EQ(Uses(archive_.get()), 1);  // ...and the file gives back the uses it took
    // ...but raw access delivers the stored bytes.
    HZFILE file = OpenEntry(entry, kFileOpenRaw);
    ASSERT_NE(file, nullptr);
    // The file size claims 100 bytes, but a raw read of 1000 is clamped to the 43 stored ones.
    ASSERT_TRUE(ReadAt(file, 0, &bytes, 1000));
    EXPECT_EQ(bytes, kContent);
    ReleaseFileHandle(file);
}

TEST_F(ArchiveReadLayerTest, OpenFileHoldsTheArchive) {
    // The log makes the moment of destruction visible: it stays empty while the archive lives.
    const std::string log = folder_ / "deletions.log";
    ASSERT_TRUE(ZFileSetArchiveLogFile(log.c_str()));
    HZFILE file = OpenEntry(Entry());
    ASSERT_NE(file, nullptr);
    // One use belongs to the open archive and one to the file.
    EXPECT_EQ(Uses(archive_.get()), 2);
    const HZARCHIVE handle = archive_.get();
    // Closing gives back the archive's own use and leaves the file's, so the context and its
    // stream stay usable for the read below.
    EXPECT_TRUE(archive_.Close());
    EXPECT_NE(Corvalen::Kovex::GetArchivePtr(handle, false), nullptr);  // still there
    EXPECT_EQ(ostv::testing::ReadFile(log), "");
    std::string bytes;
    ASSERT_TRUE(ReadAt(file, 0, &bytes, 3));
    EXPECT_EQ(bytes, "The");
    // The thread that closes the file destroys the archive and writes its deletion record.
    std::thread closer([file] { ReleaseFileHandle(file); });
    closer.join();
    EXPECT_EQ(Corvalen::Kovex::GetArchivePtr(handle, true), nullptr);
    // A search for the last match limited to position 0 can succeed only at the start, so this
    // tests that the log begins with the text.
    EXPECT_EQ(ostv::testing::ReadFile(log).rfind("Deleting archive '" + path_ + "'\n", 0), 0u);
    // Turns logging off again, so that archives closed by later tests do not write to this file.
    ZFileSetArchiveLogFile(nullptr);
}

TEST_F(ArchiveReadLayerTest, FileOpenedThroughAViewHoldsTheViewToo) {
    HZARCHIVE view = 0;
    ASSERT_TRUE(ZFileOpenArchiveView(archive_.get(), "dir", 0, &view));
    EXPECT_EQ(Uses(archive_.get()), 2);  // the view holds its parent
    HZFILE file = OpenEntry(Entry(), 0, view);
    ASSERT_NE(file, nullptr);
    // Opening through the view raises the view from 1 to 2 and its parent from 2 to 3. Releasing
    // the file takes both back by one, and closing the view then returns the parent to 1.
    EXPECT_EQ(Uses(view), 2);
    EXPECT_EQ(Uses(archive_.get()), 3);
    ReleaseFileHandle(file);
    EXPECT_EQ(Uses(view), 1);
    EXPECT_EQ(Uses(archive_.get()), 2);
    EXPECT_TRUE(ZFileCloseArchive(view));
    EXPECT_EQ(Uses(archive_.get()), 1);

    // A stale second handle makes the open fail without keeping a use.
    IOFileRecord* record = AllocateArchiveFileRecord(context_, view, "dir\\fox.txt", Entry(), 0);
    BlockEntry entry = Entry();
    // The view is closed by now, but allocation only stores its handle, so the failure comes from
    // the lookup during the open. That lookup runs before the context's own use is added, which is
    // why the count below is still 1. The record is freed by the failed open, so the test must not
    // touch it again.
    EXPECT_EQ(
        OpenArchiveFileRecord(record, GetIOStack(kLayerArchiveRead), "dir\\fox.txt", &entry, 0, 0),
        nullptr);
    EXPECT_EQ(Uses(archive_.get()), 1);
}

TEST(HandlerChoiceTest, ByOpenFlagsBlockFlagsAndArchive) {
    struct Case {
        const char* name;
        uint32_t openFlags;
        uint32_t blockFlags;
        uint32_t archiveFlags;
        IOHandlerKind kind;
    };
    const uint32_t plain = kBlockExists;
    const uint32_t packed = kBlockExists | 0x0200;
    // Write access gives a writing handler only when the archive's flags allow it, and raw access
    // treats a compressed file as a plain one. In-place access gives a writing handler even
    // without the write flag, and there the compression bits still decide between the sector and
    // the plain kind.
    const Case cases[] = {
        {"plain file, read", 0, plain, 0, IOHandlerKind::kKovexRead},
        {"plain file for writing in a read-only archive", kFileOpenWrite, plain, 0,
         IOHandlerKind::kKovexRead},
        {"plain file for writing in a writable archive", kFileOpenWrite, plain, 0x10,
         IOHandlerKind::kKovexReadWrite},
        {"compressed file, read", 0, packed, 0, IOHandlerKind::kSectorRead},
        {"compressed file, raw", kFileOpenRaw, packed, 0, IOHandlerKind::kKovexRead},
        {"compressed file for writing", kFileOpenWrite, packed, 0x10,
         IOHandlerKind::kSectorReadWrite},
        {"in place, compressed, without write", kFileOpenInPlace, packed, 0,
         IOHandlerKind::kSectorInPlaceReadWrite},
        {"in place, plain", kFileOpenInPlace, plain, 0x10, IOHandlerKind::kKovexInPlaceReadWrite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChooseIOHandlerKind(c.openFlags, c.blockFlags, c.archiveFlags), c.kind);
    }

    // The standalone flag wins whatever the raw chunk size. Without it, a chunk size above zero
    // selects repair on demand unless repair is disabled, and zero gives the plain handler.
    EXPECT_EQ(ChooseErrorHandlerKind(kFileOpenStandaloneRepair, 0, false),
              ErrorHandlerKind::kStandaloneRepair);
    EXPECT_EQ(ChooseErrorHandlerKind(kFileOpenStandaloneRepair, 4096, false),
              ErrorHandlerKind::kStandaloneRepair);
    EXPECT_EQ(ChooseErrorHandlerKind(0, 4096, false), ErrorHandlerKind::kRepairOnDemand);
    EXPECT_EQ(ChooseErrorHandlerKind(0, 4096, true), ErrorHandlerKind::kPlain);
    EXPECT_EQ(ChooseErrorHandlerKind(0, 0, false), ErrorHandlerKind::kPlain);
}

TEST(SectorTableRoomTest, EntriesByKindOfFile) {
    ArchiveContext archive;
    archive.sectorSize = 4096;
    // This is 1048576 bytes, the limit that the stored ranges in the table are held against.
    archive.header.archiveSize = 1 << 20;
    struct Case {
        const char* name;
        uint32_t flags;
        int64_t position;
        int64_t storedSize;
        int64_t fileSize;
        uint32_t openFlags;
        uint32_t entries;
    };
    const uint32_t packed = kBlockExists | 0x0200;
    // Three sectors come from (12288 - 1) / 4096 + 1 = 3, plus 2 for 5 entries. Two stored bytes
    // cannot hold three sectors, so that case gets no room. At position 1000000 the archive has
    // 48576 bytes left, fewer than the 100000 claimed. A size of 2 to the 40th would need
    // 268435456 sectors against 1000 stored bytes, so no large allocation follows from it.
    const Case cases[] = {
        {"not compressed", kBlockExists, 100, 5000, 5000, 0, 0},
        {"single unit", packed | kBlockSingleUnit, 100, 50, 9000, 0, 3},
        {"single unit with 0x20000", packed | kBlockSingleUnit, 100, 50, 9000, 0x20000, 3},
        {"exactly one sector", packed, 100, 100, 4096, 0, 3},
        {"three sectors", packed, 100, 500, 3 * 4096, 0, 5},
        {"three sectors with 0x20000", packed, 100, 500, 3 * 4096, 0x20000, 0},
        {"more sectors than stored bytes", packed, 100, 2, 3 * 4096, 0, 0},
        {"stored bytes past the archive", packed, 1000000, 100000, 3 * 4096, 0, 0},
        {"a huge claimed size", packed, 100, 1000, int64_t{1} << 40, 0, 0},
    };
    // The entry is zeroed for each case, so no value carries over from the one before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockEntry entry{};
        entry.flags = c.flags;
        entry.position = c.position;
        entry.storedSize = c.storedSize;
        entry.fileSize = c.fileSize;
        EXPECT_EQ(SectorTableRoomEntries(archive, entry, c.openFlags), c.entries);
    }
}

TEST(ErrorHandlerTest, PlainHandlerDealsWithNothing) {
    Corvalen::Kovex::testing::ClearErrors();
    Corvalen::Kovex::ZqvErrorHandler handler;
    IOFileRecord record{};
    char name[] = "loose.bin";
    record.name = name;
    uint32_t count = 1;
    EXPECT_FALSE(handler.HandleReadZQVFileError(&record, nullptr, 0, &count));
    EXPECT_EQ(NewestMessage(), "'HandleReadZQVFileError' error handler disabled for 'loose.bin'.");
    EXPECT_EQ(Corvalen::Kovex::testing::NewestCode(), ZFILE_ERROR_FILE_IO_ERROR);
    EXPECT_FALSE(handler.HandleInitSectorTableError(&record, nullptr, 0, 0));
    EXPECT_FALSE(handler.HandleReadChecksumError(&record));
    EXPECT_FALSE(handler.HandleMD5BlockError(&record, nullptr, 0, 0, 0, 0, nullptr));
    EXPECT_FALSE(handler.HandleNonStreamableFileError(&record, nullptr, 0, 0));
    // Empties the chain left by the handlers above, so that the check at the end can show that the
    // two calls on bad units add no message of their own.
    Corvalen::Error::SetErrorChain(nullptr);
    EXPECT_FALSE(handler.RecordBadUnit(3));
    // The list starts with a value to show that a refused call leaves the caller's list untouched.
    std::vector<uint32_t> units{7};
    EXPECT_FALSE(handler.GetBadUnits(&units));
    EXPECT_EQ(units, std::vector<uint32_t>{7});
    EXPECT_EQ(Corvalen::Error::GetErrorChain(), nullptr);

    char description[1024];
    // A null record gets a fixed text, so an error can be described even when there is no file to
    // name.
    Corvalen::Kovex::DescribeFileRecord(nullptr, description);
    EXPECT_STREQ(description, "<invalid handle>");
}

TEST(ErrorHandlerTest, StandaloneHandlerKeepsEveryBadUnitInOrder) {
    Corvalen::Kovex::testing::ClearErrors();
    Corvalen::Kovex::ZqvStandaloneRepairErrorHandler handler;
    // The old value must disappear: this handler answers with its own list, here an empty one, and
    // does not append to what the caller had.
    std::vector<uint32_t> units{9};
    EXPECT_TRUE(handler.GetBadUnits(&units));
    EXPECT_TRUE(units.empty());
    EXPECT_TRUE(handler.RecordBadUnit(5));
    EXPECT_TRUE(handler.RecordBadUnit(2));
    EXPECT_TRUE(handler.RecordBadUnit(5));
    EXPECT_TRUE(handler.GetBadUnits(&units));
    // Units come back in the order they were recorded, neither sorted nor with the second 5
    // removed.
    EXPECT_EQ(units, (std::vector<uint32_t>{5, 2, 5}));
    // The other failures are not its business: as the plain handler.
    IOFileRecord record{};
    char name[] = "loose.bin";
    record.name = name;
    EXPECT_FALSE(handler.HandleNonStreamableFileError(&record, nullptr, 0, 0));
    EXPECT_EQ(NewestMessage(),
              "'HandleNonStreamableFileError' error handler disabled for 'loose.bin'.");
}

}  // namespace
}  // namespace System_Kovex
