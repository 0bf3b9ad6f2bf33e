/*
 * Tests what happens to an archive between its first change and its close: journal, floor, freed
 * room, hash slots, copies and entry fields. Most tests write a small archive, close it, reopen it
 * writable and change it, then check the result both in the open archive and after closing, by
 * reading it anew. Several look straight into the context's tables, through pointers that hold no
 * use of the archive and so must not outlive its handle. File handles are closed, by a block's end
 * or by Reset, before the archive they belong to.
 */
#include "archive/write/archive_changes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/api/archive_properties.h"
#include "archive/api/file_properties.h"
#include "archive/builder/archive_builder.h"
#include "archive/journal/write_journal.h"
#include "archive/write/archive_copy.h"
#include "archive/write/archive_space.h"
#include "archive/write/writer_test_support.h"

namespace Corvalen::Kovex {
namespace {

using testing::ArchiveBuilder;
using testing::ArchiveFile;
using testing::ListFileText;
using testing::MD5Of;
using testing::NewestMessage;
using testing::NewFile;
using testing::SampleContent;

// Given when a file is created and found again in the flags of its stored entry, which the copy
// test relies on.
constexpr uint32_t kZComp = 0x200;

// Gives the tests a closed and reopened archive with known content, so that a change starts from
// files that already belong to the archive.
class ArchiveChangesTest : public testing::WriterTest {
protected:
    // An archive made by the writer with three files, reopened writable.
    HZARCHIVE ThreeFiles(const std::string& name = "new.zqv") {
        const HZARCHIVE made = Create(name);
        for (const NewFile& file : files_)
            EXPECT_TRUE(Add(made, file));
        // Closing here finishes the writer's own change. After the reopening the three files lie
        // below the floor of the next change, which the test of freed room depends on.
        EXPECT_TRUE(ZFileCloseArchive(made));
        return Reopen(name, kOpenLoadTables | kOpenWritable);
    }

    // Two short plain files around a compressed one. At 4096 bytes a sector the 20000 bytes span
    // five sectors, the last one partly filled.
    const std::vector<NewFile> files_ = {
        {"one.txt", "the first file", 0},
        {"two\\two.bin", SampleContent(20000, 60), kZComp},
        {"three.txt", "the third file", 0},
    };
};

TEST_F(ArchiveChangesTest, PreparingNeedsAWritableArchiveAndHappensOnce) {
    const HZARCHIVE made = Create();
    ASSERT_TRUE(Add(made, files_[0]));
    ASSERT_TRUE(ZFileCloseArchive(made));

    const HZARCHIVE readOnly = Reopen();
    // Passing false takes no use of the archive, so the test has nothing to release before it
    // closes the handle.
    EXPECT_FALSE(PrepareArchiveForChanges(GetArchivePtr(readOnly, false)));
    EXPECT_TRUE(ZFileCloseArchive(readOnly));

    // Taken while the archive is closed and complete, as the measure for what the preparation may
    // alter on disk.
    const std::string before = Bytes();
    const HZARCHIVE writable = Reopen("new.zqv", kOpenLoadTables | kOpenWritable);
    ArchiveContext* context = GetArchivePtr(writable, false);
    ASSERT_TRUE(PrepareArchiveForChanges(context));
    // The header's magic and size read as zero on disk; the internal files are gone from the
    // tables; the journal holds what was there.
    const std::string during = Bytes();
    EXPECT_EQ(during.substr(0, 8), std::string(8, '\0'));
    // From byte 8 on nothing differs: the internal files have left the tables in memory, while
    // their stored bytes are still in place.
    EXPECT_EQ(during.substr(8), before.substr(8));
    EXPECT_EQ(FindHashEntry(context, kListFileName, true), -1);
    EXPECT_EQ(FindHashEntry(context, kAttributesFileName, true), -1);
    EXPECT_TRUE(std::filesystem::exists(JournalPath(PathOf().c_str())));
    EXPECT_TRUE(PrepareArchiveForChanges(context));  // already changing: nothing more happens
    EXPECT_EQ(Bytes(), during);
    EXPECT_TRUE(ZFileCloseArchive(writable));
    // The close hook has written the header and tables anew, so the archive opens again, and the
    // completed change has taken its journal away.
    ExpectFiles("new.zqv", {files_[0]});
    EXPECT_FALSE(std::filesystem::exists(JournalPath(PathOf().c_str())));
}

// Creating and deleting both go through the preparation, so both have to fail when the journal
// cannot be written, and the archive must come out byte for byte the same.
TEST_F(ArchiveChangesTest, AChangeDoesNotBeginWithoutItsJournal) {
    const HZARCHIVE made = Create();
    ASSERT_TRUE(Add(made, files_[0]));
    ASSERT_TRUE(ZFileCloseArchive(made));
    const std::string before = Bytes();
    // A journal that cannot be written (the name is taken) stops the change before the header
    // is touched.
    std::filesystem::create_directory(JournalPath(PathOf().c_str()));
    const HZARCHIVE writable = Reopen("new.zqv", kOpenLoadTables | kOpenWritable);
    ASSERT_NE(writable, 0u);
    HZFILE file = nullptr;
    // Creation fails and no file handle is handed out, so there is none to close.
    EXPECT_FALSE(ZFileCreateFile(writable, "new.txt", 3, 0, &file));
    // The name does exist; the 0 comes from the failed preparation, as the archive was not opened
    // removable.
    EXPECT_EQ(ZFileDeleteFile(writable, "one.txt", 0), 0);
    EXPECT_TRUE(ZFileCloseArchive(writable));
    EXPECT_EQ(Bytes(), before);
    // Frees the journal's name again before the archive is read back.
    std::filesystem::remove(JournalPath(PathOf().c_str()));
    ExpectFiles("new.zqv", {files_[0]});
}

// Runs a delete, a rename and a replacement in one change and checks that each leaves the other
// files alone. There is no rename call here: a rename is a copy under the new name followed by
// deleting the old one.
TEST_F(ArchiveChangesTest, RemovingRenamingAndReplacingKeepEveryOtherFile) {
    const HZARCHIVE handle = ThreeFiles();
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(ZFileDeleteFile(handle, "two\\two.bin", 0), 1);
    {
        ScopedFile source;
        // The block closes the source before its entry is deleted below.
        ASSERT_EQ(ZFileOpenFile(handle, "one.txt", 0, source.out()), 1);
        EXPECT_TRUE(ZFileCopyFile(source.get(), handle, "renamed\\one.txt", 0, 0));
    }
    EXPECT_EQ(ZFileDeleteFile(handle, "one.txt", 0), 1);
    // Replacing needs flag 0x1; without it a present name is refused.
    HZFILE refused = nullptr;
    EXPECT_FALSE(ZFileCreateFile(handle, "three.txt", 3, 0, &refused));
    // Creation takes the lookup's by-name flag as leave to replace a file of the same name.
    ASSERT_TRUE(Add(handle, {"three.txt", "new third", 0}, kFindLooseByName));
    EXPECT_TRUE(ZFileCloseArchive(handle));
    ExpectFiles("new.zqv",
                {{"renamed\\one.txt", files_[0].content, 0}, {"three.txt", "new third", 0}});
    const HZARCHIVE reopened = Reopen();
    EXPECT_EQ(ReadFile(reopened, "one.txt"), "<open failed>");
    EXPECT_EQ(ReadFile(reopened, "two\\two.bin"), "<open failed>");
    // The list file is written anew at the close and names the files that remain, without the
    // internal ones and without the removed names.
    EXPECT_EQ(ReadFile(reopened, "(listfile)"), "renamed\\one.txt\r\nthree.txt\r\n");
    EXPECT_TRUE(ZFileCloseArchive(reopened));
}

// Walks through the return values of ZFileDeleteFile: 0 with its error codes, 1 for a removal from
// an archive and 2 for a file deleted on disk.
TEST_F(ArchiveChangesTest, DeleteFileResults) {
    const HZARCHIVE handle = ThreeFiles();
    // The by-leaf flag is refused before any lookup, even with a valid archive and a name that
    // exists.
    EXPECT_EQ(ZFileDeleteFile(handle, "one.txt", kFindLooseByLeaf), 0);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_PARAMETER);
    // Without an archive the call is accepted only together with the loose-only flag, so a missing
    // handle cannot turn into a search through all open archives.
    EXPECT_EQ(ZFileDeleteFile(0, "one.txt", 0), 0);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ZFileDeleteFile(handle, "missing.txt", 0), 0);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_FILE_NOT_FOUND);
    // A name found only as a loose file on disk (by name, loose files only) is deleted there.
    const std::string loose = PathOf("loose.txt");
    ASSERT_TRUE(ostv::testing::WriteFile(loose, "x"));
    EXPECT_EQ(ZFileDeleteFile(0, loose.c_str(), kFindLooseByName | kFindLooseOnly), 2);
    EXPECT_FALSE(std::filesystem::exists(loose));
    EXPECT_EQ(ZFileDeleteFile(handle, "three.txt", 0), 1);
    // The first removal took the name out of the hash table, so the second call ends at the lookup
    // with a result of 0.
    EXPECT_EQ(ZFileDeleteFile(handle, "three.txt", 0), 0);
    EXPECT_TRUE(ZFileCloseArchive(handle));
    ExpectFiles("new.zqv", {files_[0], files_[1]});

    // An archive not opened writable is not changed, unless it was opened removable (then only
    // in memory).
    const HZARCHIVE readOnly = Reopen();
    EXPECT_EQ(ZFileDeleteFile(readOnly, "one.txt", 0), 0);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_FILE_IO_ERROR);
    EXPECT_TRUE(ZFileCloseArchive(readOnly));
    const std::string before = Bytes();
    const HZARCHIVE removable = Reopen("new.zqv", kOpenLoadTables | kOpenRemovable);
    // The preparation fails here as it does for the read-only handle, but the removable flag lets
    // the removal go on in the tables. No close hook was set, so the bytes compared below are
    // unchanged.
    EXPECT_EQ(ZFileDeleteFile(removable, "one.txt", 0), 1);
    EXPECT_EQ(ReadFile(removable, "one.txt"), "<open failed>");
    EXPECT_TRUE(ZFileCloseArchive(removable));
    EXPECT_EQ(Bytes(), before);
}

TEST_F(ArchiveChangesTest, RemovedSlotsStayPassableForTheNamesBehindThem) {
    // Three names in one probe chain: removing the middle one leaves a deleted slot, so the
    // third stays found; removing the last one leaves an empty slot.
    ArchiveBuilder builder;
    // With just four slots the chain is short enough to reason about, and the three names together
    // with "(listfile)" fill the table.
    builder.SetHashCount(4);
    std::vector<std::string> names;
    // Collects the first three of n0, n1, n2 and so on whose search starts at slot 1. The bound of
    // 1000 keeps the loop finite, and the assertion after it guards the indexing further down.
    for (int i = 0; names.size() < 3 && i < 1000; ++i) {
        const std::string name = "n" + std::to_string(i);
        if (testing::HashStartSlot(name, 4) == 1)
            names.push_back(name);
    }
    ASSERT_EQ(names.size(), 3u);
    for (const std::string& name : names)
        builder.AddFile(name, name);
    builder.AddFile("(listfile)", ListFileText(names));
    const HZARCHIVE handle = Open(builder.Build().bytes, kOpenLoadTables | kOpenWritable);
    ArchiveContext* context = GetArchivePtr(handle, false);
    ASSERT_TRUE(PrepareArchiveForChanges(context));
    // The slots are noted before the removal, since a removed name can no longer be looked up.
    const int32_t middle = FindHashEntry(context, names[1].c_str(), true);
    const int32_t last = FindHashEntry(context, names[2].c_str(), true);
    ASSERT_TRUE(RemoveFileEntry(context, names[1].c_str()));
    EXPECT_EQ(context->hashEntries[static_cast<size_t>(middle)].blockIndex, kHashSlotDeleted);
    // The search for the third name passes over the deleted slot and ends where it did before; an
    // empty slot there would have stopped it.
    EXPECT_EQ(FindHashEntry(context, names[2].c_str(), true), last);
    ASSERT_TRUE(RemoveFileEntry(context, names[2].c_str()));
    // The expected mark is worked out from the neighbour, as RemoveFileEntry does. The modulo
    // matters: after slot 3 comes slot 0, whose state depends on what the preparation removed.
    EXPECT_EQ(context->hashEntries[static_cast<size_t>(last)].blockIndex,
              context->hashEntries[static_cast<size_t>((last + 1) % 4)].blockIndex == kHashSlotEmpty
                  ? kHashSlotEmpty
                  : kHashSlotDeleted);
    // The name is gone from the hash table, so a second removal reports failure instead of
    // touching another entry.
    EXPECT_FALSE(RemoveFileEntry(context, names[2].c_str()));
    EXPECT_TRUE(ZFileCloseArchive(handle));
    ExpectFiles("archive.zqv", {{names[0], names[0], 0}});
}

// Both files are added in the same change, so they lie above the floor and the append position is
// free to move back over the last one.
TEST_F(ArchiveChangesTest, RemovingTheLastPlacedFileGivesItsRoomBack) {
    const HZARCHIVE handle = Create();
    ASSERT_TRUE(Add(handle, files_[0]));
    ASSERT_TRUE(Add(handle, files_[2]));
    ArchiveContext* context = GetArchivePtr(handle, false);
    BlockEntry last{};
    // Index 1 is the second file added. Its position is read now because it is the expected append
    // position after the removal.
    GetBlockEntry(&last, context, 1);
    const int64_t append = context->appendPosition;
    ASSERT_TRUE(RemoveFileEntry(context, "one.txt"));
    EXPECT_EQ(context->appendPosition, append);  // not the last one placed
    ASSERT_TRUE(RemoveFileEntry(context, "three.txt"));
    // The append position moves back over the one file being removed. The room of one.txt in front
    // of it was freed earlier and is not joined to the tail.
    EXPECT_EQ(context->appendPosition, last.position);
    BlockEntry removed{};
    GetBlockEntry(&removed, context, 1);
    // The size is cleared because the room now belongs to the tail; a size left here would offer
    // the same bytes twice.
    EXPECT_EQ(removed.storedSize, 0);
    EXPECT_FALSE(removed.flags & kBlockExists);
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(ArchiveChangesTest, RoomFreedByTheChangeIsNotWrittenBeforeTheChangeIsComplete) {
    // Room the archive had free before the change may be reused; room the change frees is not:
    // the archive as it was still needs those bytes until the new tables are written.
    const HZARCHIVE handle = ThreeFiles();
    ArchiveContext* context = GetArchivePtr(handle, false);
    BlockEntry one{};
    // Keeps the entry's position and size, since both comparisons below need them after the file
    // is gone.
    ASSERT_TRUE(ZFileFindFileEntry(handle, "one.txt", nullptr, 0, nullptr, nullptr, &one));
    ASSERT_EQ(ZFileDeleteFile(handle, "one.txt", 0), 1);
    // Content of exactly the freed size would fit the old place perfectly, so landing elsewhere
    // shows that the place was held back and not merely too small.
    ASSERT_TRUE(Add(handle, {"same.txt", std::string(one.storedSize, 'y'), 0}));
    BlockEntry same{};
    ASSERT_TRUE(ZFileFindFileEntry(handle, "same.txt", nullptr, 0, nullptr, nullptr, &same));
    EXPECT_NE(same.position, one.position);
    // New bytes go to the floor or above it, where the journal holds what they overwrite.
    EXPECT_GE(same.position, context->changeFloor);
    EXPECT_TRUE(ZFileCloseArchive(handle));

    // In the next change that room was free before it began: it is reused.
    const HZARCHIVE next = Reopen("new.zqv", kOpenLoadTables | kOpenWritable);
    // No file of the archive as it now stands uses that room, so overwriting it cannot harm the
    // state that an interrupted change would have to return to.
    ASSERT_TRUE(Add(next, {"reused.txt", std::string(one.storedSize, 'z'), 0}));
    BlockEntry reused{};
    ASSERT_TRUE(ZFileFindFileEntry(next, "reused.txt", nullptr, 0, nullptr, nullptr, &reused));
    EXPECT_EQ(reused.position, one.position);
    EXPECT_TRUE(ZFileCloseArchive(next));
    ExpectFiles("new.zqv", {files_[1],
                            files_[2],
                            {"same.txt", std::string(one.storedSize, 'y'), 0},
                            {"reused.txt", std::string(one.storedSize, 'z'), 0}});
}

// A rewritten archive must keep entries whose names are unknown. The hash table finds them without
// a name list, but they cannot be listed.
TEST_F(ArchiveChangesTest, FilesTheListFileDoesNotNameSurviveAChange) {
    ArchiveBuilder builder;
    builder.AddFile("named.txt", "named").AddFile("unnamed.txt", "unnamed");
    builder.AddFile("(listfile)", ListFileText({"named.txt"}));
    const HZARCHIVE handle = Open(builder.Build().bytes, kOpenLoadTables | kOpenWritable);
    ASSERT_NE(handle, 0u);
    ::testing::internal::CaptureStderr();
    // This is the first change, so the old list file is dropped here and a new one is made from
    // the known names at the close.
    ASSERT_TRUE(Add(handle, {"added.txt", "added", 0}));
    EXPECT_TRUE(ZFileCloseArchive(handle));
    ::testing::internal::GetCapturedStderr();
    const HZARCHIVE reopened = Reopen("archive.zqv");
    ASSERT_NE(reopened, 0u) << NewestMessage();
    EXPECT_EQ(ReadFile(reopened, "named.txt"), "named");
    // Opening by name needs just the hash entry, so the file is readable although no list names
    // it.
    EXPECT_EQ(ReadFile(reopened, "unnamed.txt"), "unnamed");
    EXPECT_EQ(ReadFile(reopened, "added.txt"), "added");
    // The new list holds the names that are known: unnamed.txt is still missing from it, and
    // added.txt comes first although it was added last.
    EXPECT_EQ(ReadFile(reopened, "(listfile)"), "added.txt\r\nnamed.txt\r\n");
    EXPECT_TRUE(ZFileCloseArchive(reopened));
}

// Covers what closing a file does with its entry: nothing written of a declared size removes it, a
// declared size of 0 keeps it, and a partial write shortens it.
TEST_F(ArchiveChangesTest, AFileExistsOnlyOnceItsBytesWereWritten) {
    const HZARCHIVE handle = ThreeFiles();
    {
        // Declared with bytes to come and closed without any: no file (it would read as
        // whatever lies at its place).
        ScopedFile never;
        ASSERT_TRUE(ZFileCreateFile(handle, "never.bin", 100, kZComp, never.out()));
        ScopedFile neverPlain;
        ASSERT_TRUE(ZFileCreateFile(handle, "never.txt", 100, 0, neverPlain.out()));
        // Declared with 0 bytes, this file is complete without a write, so unlike the two above it
        // must exist after the close.
        ScopedFile empty;
        ASSERT_TRUE(ZFileCreateFile(handle, "empty.txt", 0, 0, empty.out()));
        // A file that came out shorter than declared keeps what was written.
        ScopedFile shorter;
        // 60 of the declared 100 bytes are written, and the file reads back with exactly those 60.
        ASSERT_TRUE(ZFileCreateFile(handle, "short.txt", 100, 0, shorter.out()));
        ASSERT_TRUE(ZFileWriteFile(shorter.get(), std::string(60, 's').data(), 60));
        ScopedFile shorterSectors;
        // The declared 30000 bytes would take eight sectors of 4096, while the 12345 written take
        // four, the last holding 57 bytes. The stored file has to follow the smaller count.
        ASSERT_TRUE(ZFileCreateFile(handle, "short.bin", 30000, kZComp, shorterSectors.out()));
        const std::string part = SampleContent(12345, 61);
        ASSERT_TRUE(ZFileWriteFile(shorterSectors.get(), part.data(), 12345));
        // An existing file opened for writing and closed untouched stays as it was.
        ScopedFile untouched;
        // Write access alone must not count as a write, or closing would drop a file that already
        // had content.
        ASSERT_EQ(ZFileOpenFile(handle, "one.txt", kFileWrite, untouched.out()), 1);
    }
    // The block has closed the files, so the unwritten ones must be gone already, before the
    // archive itself is closed.
    EXPECT_EQ(ReadFile(handle, "never.bin"), "<open failed>");
    EXPECT_EQ(ReadFile(handle, "never.txt"), "<open failed>");
    EXPECT_TRUE(ZFileCloseArchive(handle));
    ExpectFiles("new.zqv", {files_[0],
                            files_[1],
                            files_[2],
                            {"empty.txt", "", 0},
                            {"short.txt", std::string(60, 's'), 0},
                            {"short.bin", SampleContent(12345, 61), kZComp}});
    const HZARCHIVE reopened = Reopen();
    // Checked once more from the tables on disk, as an entry could vanish in memory and still be
    // written out.
    EXPECT_EQ(ReadFile(reopened, "never.bin"), "<open failed>");
    EXPECT_EQ(ReadFile(reopened, "never.txt"), "<open failed>");
    EXPECT_EQ(ZFileFindFile(reopened, "never.txt", 0, nullptr), 0);
    EXPECT_TRUE(ZFileCloseArchive(reopened));
}

// Compares the two ways of copying: taking over the stored bytes as they are, and reading the
// content to write it again. The first is possible only when source and target store data alike.
TEST_F(ArchiveChangesTest, CopiesBetweenArchivesRawAndSlow) {
    const HZARCHIVE from = ThreeFiles("from.zqv");
    ArchiveSettings otherSectors;
    // The source archive has sectors of 4096 bytes, so its stored sectors do not fit this target.
    otherSectors.sectorSize = 16384;
    const HZARCHIVE same = Create("same.zqv", nullptr);
    const HZARCHIVE other = Create("other.zqv", &otherSectors);
    ASSERT_TRUE(Add(from, {"keyed.bin", SampleContent(9000, 62), kZComp | 0x00030000}));
    ScopedFile zlib;
    ASSERT_EQ(ZFileOpenFile(from, "two\\two.bin", 0, zlib.out()), 1);
    ScopedFile keyed;
    ASSERT_EQ(ZFileOpenFile(from, "keyed.bin", 0, keyed.out()), 1);

    // The one case where everything fits. Each check after it changes a single condition: the copy
    // flag, the start offset, the target and the source.
    EXPECT_TRUE(CanCopyFileFast(zlib.get(), same, 0, 0));
    EXPECT_FALSE(CanCopyFileFast(zlib.get(), same, kCopyNotRaw, 0));
    // A copy that starts at byte 10 begins inside a sector, so the stored sectors cannot be taken
    // over whole.
    EXPECT_FALSE(CanCopyFileFast(zlib.get(), same, 0, 10));
    EXPECT_FALSE(CanCopyFileFast(zlib.get(), other, 0, 0));  // another sector size
    EXPECT_FALSE(CanCopyFileFast(keyed.get(), same, 0, 0));  // its bytes depend on its key

    // The raw copy keeps the stored bytes (and the target's checksum flags).
    ZFileSetChecksumFlags(same, 4);
    ASSERT_TRUE(ZFileCopyFileRaw(zlib.get(), same, "raw.bin", 0, 0)) << NewestMessage();
    int32_t flags = 0;
    EXPECT_TRUE(ZFileGetChecksumFlags(same, &flags));
    // The setting made before the raw copy must still be there after it.
    EXPECT_EQ(flags, 4);
    // The refused copy must not leave an entry behind, because the next line creates the same
    // name.
    EXPECT_FALSE(ZFileCopyFileRaw(keyed.get(), same, "keyed.bin", 0, 0));
    ASSERT_TRUE(ZFileCopyFile(keyed.get(), same, "keyed.bin", 0, 0));  // slowly
    ASSERT_TRUE(ZFileCopyFile(zlib.get(), other, "slow.bin", kZComp, 0));
    // A start offset copies the rest of the file.
    ASSERT_TRUE(ZFileCopyFileSlow(zlib.get(), other, "tail.bin", 0, 19000));
    EXPECT_EQ(ZFileGetFileCompressedSize(zlib.get()),
              ZFileGetStoredSize(from, static_cast<uint32_t>(zlib.get()->record->entryIndex)));
    // The files are closed before the archive they were opened from.
    zlib.Reset();
    keyed.Reset();
    EXPECT_TRUE(ZFileCloseArchive(same));
    EXPECT_TRUE(ZFileCloseArchive(other));
    EXPECT_TRUE(ZFileCloseArchive(from));
    ExpectFiles("same.zqv",
                {{"raw.bin", files_[1].content, 0}, {"keyed.bin", SampleContent(9000, 62), 0}});
    ExpectFiles("other.zqv", {{"slow.bin", files_[1].content, 0},
                              {"tail.bin", files_[1].content.substr(19000), 0}});
    const HZARCHIVE raw = Reopen("same.zqv");
    BlockEntry copied{};
    ASSERT_TRUE(ZFileFindFileEntry(raw, "raw.bin", nullptr, 0, nullptr, nullptr, &copied));
    // The raw copy was given no flags, so this one can only have come from the source's entry.
    EXPECT_EQ(copied.flags & kZComp, kZComp);  // still stored in its sectors
    // The MD5 is that of the uncompressed content, so it stays the same whichever way the file is
    // stored.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(copied.md5), 16), MD5Of(files_[1].content));
    EXPECT_TRUE(ZFileCloseArchive(raw));
}

// Two archives at different priorities show that the marker stops a search through all open
// archives, but not a lookup in one archive.
TEST_F(ArchiveChangesTest, ADeletionMarkerHidesTheFileInArchivesBelow) {
    const HZARCHIVE low = Create("low.zqv");
    ASSERT_TRUE(Add(low, files_[0]));
    ASSERT_TRUE(ZFileCloseArchive(low));
    const HZARCHIVE high = Create("high.zqv");
    // The high archive never held this name: the marker is a new, empty entry made for it.
    ASSERT_TRUE(ZFileMarkFileDeleted(high, "one.txt"));
    ASSERT_TRUE(ZFileCloseArchive(high));

    HZARCHIVE lower = 0;
    HZARCHIVE higher = 0;
    // Priorities 1 and 2 put the archive with the marker in front of the one with the file.
    ASSERT_TRUE(ZFileOpenArchive(PathOf("low.zqv").c_str(), 1, kOpenLoadTables, &lower));
    ASSERT_TRUE(ZFileOpenArchive(PathOf("high.zqv").c_str(), 2, kOpenLoadTables, &higher));
    HZFILE file = nullptr;
    // The search meets the marker first and ends there, instead of going on to the archive that
    // holds the file.
    EXPECT_EQ(ZFileOpenFile(0, "one.txt", 0, &file), 0);
    EXPECT_TRUE(ZFileHasDeletionMarker(0, "one.txt", 0));
    // Asking the lower archive by its handle leaves the other archive out, and the file is still
    // there.
    EXPECT_EQ(ReadFile(lower, "one.txt"), files_[0].content);
    EXPECT_TRUE(ZFileCloseArchive(higher));
    EXPECT_TRUE(ZFileCloseArchive(lower));
    ArchiveContext* directory = nullptr;
    (void)directory;
    HZARCHIVE folder = 0;
    ASSERT_TRUE(ZFileOpenDirectoryArchive(folder_.path().c_str(), 0, 0, &folder));
    // A directory archive has no tables that could hold a marker.
    EXPECT_FALSE(ZFileMarkFileDeleted(folder, "x"));
    EXPECT_TRUE(ZFileCloseArchive(folder));
}

TEST_F(ArchiveChangesTest, TimesSignaturesAndContentLookups) {
    const HZARCHIVE handle = ThreeFiles();
    {
        ScopedFile file;
        ASSERT_EQ(ZFileOpenFile(handle, "three.txt", 0, file.out()), 1);
        // Starting at 1 shows that the call writes 0 even when it returns false.
        uint64_t time = 1;
        EXPECT_FALSE(ZFileGetFileTime(file.get(), &time));
        EXPECT_EQ(time, 0u);
        // All eight bytes differ, so a lost or swapped half would show up in the comparison.
        EXPECT_TRUE(ZFileSetFileTime(file.get(), 0x1122334455667788ull));
        EXPECT_TRUE(ZFileGetFileTime(file.get(), &time));
        EXPECT_EQ(ZFileGetFileTimeValue(file.get()), 0x1122334455667788ull);
    }
    // The value need not match the file: registering it stores it and sets the mark, and one.txt
    // is not read afterwards.
    const uint8_t signature[16] = {1, 2, 3};
    EXPECT_FALSE(ZFileHasSignature("one.txt"));
    EXPECT_TRUE(SetFileSignature("one.txt", signature));
    EXPECT_TRUE(ZFileHasSignature("one.txt"));
    // A name that is not found gets lookup result 0, which the pushed message carries at its end.
    EXPECT_FALSE(SetFileSignature("missing.txt", signature));
    EXPECT_EQ(NewestMessage(), "SetFileSignature - GetFileBlockEntry returns 0");
    // Clears the marks of all open archives at once, so no name is passed.
    ZFileClearVerifyMarks();
    EXPECT_FALSE(ZFileHasSignature("one.txt"));

    ArchiveContext* context = GetArchivePtr(handle, false);
    const std::string digest = MD5Of(files_[2].content);
    const uint32_t found =
        FindEntryByMD5(context, reinterpret_cast<const uint8_t*>(digest.data()), -1);
    ASSERT_NE(found, 0xFFFFFFFFu);
    // Starting one above the hit skips it. No other entry has this content, so the search comes
    // back with the value for none.
    EXPECT_EQ(FindEntryByMD5(context, reinterpret_cast<const uint8_t*>(digest.data()),
                             static_cast<int32_t>(found) + 1),
              0xFFFFFFFFu);
    EXPECT_TRUE(ZFileCloseArchive(handle));
    const HZARCHIVE reopened = Reopen();
    // Read from the archive on disk this time, so the time has survived the close and not just the
    // open tables.
    ScopedFile file;
    ASSERT_EQ(ZFileOpenFile(reopened, "three.txt", 0, file.out()), 1);
    EXPECT_EQ(ZFileGetFileTimeValue(file.get()), 0x1122334455667788ull);  // kept in "(attributes)"
    file.Reset();
    EXPECT_TRUE(ZFileCloseArchive(reopened));
}

// Holds each property call against the same entry fetched straight from the tables, then asks
// again without a file or an archive.
TEST_F(ArchiveChangesTest, FileProperties) {
    const HZARCHIVE handle = ThreeFiles();
    ScopedFile file;
    ASSERT_EQ(ZFileOpenFile(handle, "two\\two.bin", 0, file.out()), 1);
    BlockEntry entry{};
    ASSERT_TRUE(ZFileFindFileEntry(handle, "two\\two.bin", nullptr, 0, nullptr, nullptr, &entry));
    EXPECT_EQ(ZFileGetFileOffset(file.get()), entry.position);
    EXPECT_EQ(ZFileGetFileCompressedSize(file.get()), entry.storedSize);
    EXPECT_EQ(ZFileGetFileCompressedSize32(file.get()), static_cast<uint32_t>(entry.storedSize));
    EXPECT_EQ(ZFileGetFileFlags(file.get()), entry.flags);
    EXPECT_TRUE(ZFileGetCompressedFlag(file.get()));
    EXPECT_EQ(ZFileGetFileCRC(file.get()), entry.crc32);
    // The file was opened through its own archive and not through a view, so the owner and the
    // handle it was opened by are the same.
    EXPECT_EQ(ZFileGetOwnerArchive(file.get()), handle);
    EXPECT_EQ(ZFileGetFileArchive(file.get()), handle);
    EXPECT_EQ(ZFileGetFileSectorSize(file.get()), 4096u);
    // Room for seven characters and the terminator: "two\two.bin" is cut to "two\two", and the
    // call still succeeds.
    char name[8];
    EXPECT_TRUE(ZFileCopyFileName(file.get(), name, sizeof name));
    EXPECT_STREQ(name, "two\\two");
    // Three files plus the two internal ones, "(listfile)" and "(attributes)". No change has
    // begun, so those have not been removed from the tables.
    EXPECT_EQ(ZFileGetArchiveBlockCount(handle), 5u);
    EXPECT_EQ(ZFileGetArchiveSize(handle), Bytes().size());
    EXPECT_EQ(ZFileGetChecksumOverhead(handle, 100), 0);
    file.Reset();
    HZFILE none = nullptr;
    // Without a file the sizes come back as -1, or all bits set in the 32-bit form, which keeps
    // them apart from an empty file's 0.
    EXPECT_EQ(ZFileGetFileCompressedSize(none), -1);
    EXPECT_EQ(ZFileGetFileCompressedSize32(none), 0xFFFFFFFFu);
    // Even without a file the address can be read: it points at 16 zero bytes.
    EXPECT_EQ(std::memcmp(ZFileGetFileMD5Address(none), std::string(16, '\0').data(), 16), 0);
    EXPECT_EQ(ZFileGetStoredSize(0, 0), 0);
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

// The stream compresses into the archive's room without a name. It borrows the write path and must
// leave no trace among the files.
TEST_F(ArchiveChangesTest, ACompressorStreamWritesThroughTheArchivesWritePath) {
    const HZARCHIVE handle = ThreeFiles();
    const std::string content = SampleContent(50000, 63);
    HZFILE stream = nullptr;
    ASSERT_TRUE(
        ZFileOpenKovexCompressor(handle, static_cast<uint32_t>(content.size()), kZComp, &stream))
        << NewestMessage();
    ASSERT_TRUE(ZFileWriteFile(stream, content.data(), static_cast<uint32_t>(content.size())));
    // Position and size are read while the stream is open, because no table entry keeps them after
    // the close.
    const int64_t position = ZFileGetFileOffset(stream);
    const int64_t stored = ZFileGetFileCompressedSize(stream);
    EXPECT_GT(position, 0);
    EXPECT_GT(stored, 0);
    // The stored size has to be below the 50000 bytes written, which shows that the data went
    // through compression.
    EXPECT_LT(stored, static_cast<int64_t>(content.size()));
    EXPECT_TRUE(ZFileCloseFile(stream));
    EXPECT_TRUE(ZFileCloseArchive(handle));
    ExpectFiles("new.zqv", files_);  // no entry of its own, nothing else disturbed

    const HZARCHIVE readOnly = Reopen();
    // A compressor stream needs an archive that can be changed, so a read-only one refuses it with
    // an error of its own.
    EXPECT_FALSE(ZFileOpenKovexCompressor(readOnly, 10, 0, &stream));
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_FILE_INVALID);
    EXPECT_TRUE(ZFileCloseArchive(readOnly));
}

// Works on made-up entries that describe room but no file, so the arithmetic can be checked with
// round numbers and nothing is written into that room.
TEST_F(ArchiveChangesTest, FreeRoomIsSplitAndMerged) {
    // Free room of 100 bytes serving 60: the front goes, 40 stay free behind it.
    const HZARCHIVE handle = Create();
    ArchiveContext* context = GetArchivePtr(handle, false);
    BlockEntry free{};
    // An entry without the exists flag but with a size stands for free room, here bytes 1000 to
    // 1099.
    free.position = 1000;
    free.storedSize = 100;
    ASSERT_TRUE(context->blockEntries.Append(free));
    // The map is derived from the entries, so it has to be rebuilt after they were edited by hand.
    RebuildFreeSpaceMap(context);
    EXPECT_EQ(AllocateArchiveSpace(context, 60, true, false), 1000);
    GetBlockEntry(&free, context, 0);
    // The entry of the free room is shortened from the front: 1000 + 60 = 1060, with 100 - 60 = 40
    // bytes left.
    EXPECT_EQ(free.position, 1060);
    EXPECT_EQ(free.storedSize, 40);
    // An exact fit uses the rest up, so the same request right after it has to go to the append
    // position.
    EXPECT_EQ(AllocateArchiveSpace(context, 40, true, false), 1060);
    const int64_t append = context->appendPosition;
    EXPECT_EQ(AllocateArchiveSpace(context, 40, true, false), append);  // nothing left to reuse

    // Two free rooms that touch become one; rooms apart stay apart.
    context->blockEntries.clear();
    // The first room ends at 2000 + 50 = 2050, just where the second begins; the third lies far
    // behind them.
    for (int64_t position : {2000, 2050, 5000}) {
        BlockEntry entry{};
        entry.position = position;
        entry.storedSize = 50;
        ASSERT_TRUE(context->blockEntries.Append(entry));
    }
    RebuildFreeSpaceMap(context);
    GetBlockEntry(&free, context, 0);
    // The first entry takes both rooms, 2000 to 2099, and the second is left with size 0 so that
    // its bytes are not counted twice. Two rooms remain in the map.
    EXPECT_EQ(free.storedSize, 100);
    GetBlockEntry(&free, context, 1);
    EXPECT_EQ(free.storedSize, 0);
    EXPECT_EQ(context->freeSpaceMap.size(), 2u);
    // The made-up entries are dropped before the close, and closing without a commit keeps these
    // tables from being written.
    context->blockEntries.clear();
    context->freeSpaceMap.clear();
    EXPECT_TRUE(ZFileCloseArchiveNoCommit(handle));
    // No commit completed the change, so a journal left beside the archive is removed by hand.
    std::filesystem::remove(JournalPath(PathOf().c_str()));
}

TEST_F(ArchiveChangesTest, FreeRoomWithChunkMD5sKeepsDataAndDigestsWhole) {
    // With chunk MD5s a run that cannot hold data and digests exactly gives its last 32 bytes
    // to a room of 16 bytes and their digest.
    ArchiveSettings settings;
    // Each started chunk of 4096 bytes of data carries one MD5 of 16 bytes, which is where the
    // sizes below come from.
    settings.rawChunkSize = 4096;
    const HZARCHIVE handle = Create("new.zqv", &settings);
    ArchiveContext* context = GetArchivePtr(handle, false);
    // 2000 and 2090 bytes of data take 2016 and 2106 with their digests: 4122 bytes, which no
    // data size fills exactly with its digests (4106 bytes and one digest would, but 4106 bytes
    // need two).
    for (const auto& [position, size] :
         std::vector<std::pair<int64_t, uint32_t>>{{10000, 2000}, {10000 + 2016, 2090}}) {
        BlockEntry entry{};
        entry.position = position;
        entry.storedSize = size;
        ASSERT_TRUE(context->blockEntries.Append(entry));
    }
    RebuildFreeSpaceMap(context);
    // The first room ends at 12016, where the second begins, so they merge into one run of 4122
    // bytes.
    const int64_t total = 2016 + 2106;
    BlockEntry first{};
    BlockEntry second{};
    GetBlockEntry(&first, context, 0);
    GetBlockEntry(&second, context, 1);
    // The last 32 bytes hold 16 bytes of data and their digest, from position 10000 + 4122 - 32 =
    // 14090 on.
    EXPECT_EQ(second.storedSize, 16);
    EXPECT_EQ(second.position, 10000 + total - 32);
    // The front keeps 4090 bytes: 4074 of data, which is less than one chunk, and a single digest
    // of 16.
    EXPECT_EQ(StoredSizeWithDigests(first.storedSize, 4096), total - 32);
    context->blockEntries.clear();
    context->freeSpaceMap.clear();
    EXPECT_TRUE(ZFileCloseArchiveNoCommit(handle));
    std::filesystem::remove(JournalPath(PathOf().c_str()));
}

TEST_F(ArchiveChangesTest, TheAppendPositionIsBeyondEveryStoredRoom) {
    // Files out of position order: the append position is behind the one that ends last.
    ArchiveBuilder builder;
    ArchiveFile late;
    late.name = "late.txt";
    late.data = "late";
    // Added first but placed last, so the order of the entries says nothing about where the stored
    // data ends.
    late.position = 5000;
    ArchiveFile early;
    early.name = "early.txt";
    early.data = "early";
    early.position = 100;
    builder.AddFile(late).AddFile(early).AddFile("(listfile)",
                                                 ListFileText({"late.txt", "early.txt"}));
    const HZARCHIVE handle = Open(builder.Build().bytes, kOpenLoadTables | kOpenWritable);
    ArchiveContext* context = GetArchivePtr(handle, false);
    ASSERT_TRUE(PrepareArchiveForChanges(context));
    // late.txt ends at 5000 + 4 = 5004. Going by the last file added instead would give 105 and
    // put new data over late.txt. The check allows more, since other stored data may end later.
    EXPECT_GE(context->appendPosition, 5004);
    EXPECT_TRUE(ZFileCloseArchive(handle));
    // The close has written new internal files and tables, and both files still read back whole,
    // so neither was overwritten.
    ExpectFiles("archive.zqv", {{"late.txt", "late", 0}, {"early.txt", "early", 0}});
}

}  // namespace
}  // namespace Corvalen::Kovex
