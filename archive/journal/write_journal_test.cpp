/*
 * Checks the journal's exact layout, and what later opens do with a journal that is good, spoiled
 * or already there. Most cases write a journal for a small built archive, damage the archive the
 * way an unfinished change would, and open it again. Read-only and writable opens are compared,
 * since only a writable one may change either file. The last cases make real changes through the
 * archive API and end them by a failed or an uncommitted close. Success is judged by comparing
 * whole files byte for byte.
 */
#include "archive/journal/write_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "archive/api/archive_errors.h"
#include "archive/builder/archive_builder.h"
#include "archive/format/archive_tables.h"
#include "archive/write/archive_changes.h"
#include "archive/write/fault_layer_test_support.h"
#include "archive/write/writer_test_support.h"
#include "core/file/file_request.h"

namespace Corvalen::Kovex {
namespace {

using testing::ArchiveBuilder;
using testing::ListFileText;
using testing::MD5Of;
using testing::NewestMessage;
using testing::ScopedFaultLayer;

// Everything works on one file name, archive.zqv, so a journal left by one step is found by the
// next open in the same test.
class WriteJournalTest : public testing::WriterTest {
protected:
    // A builder archive with two files and a list file, at archive.zqv.
    std::string Original() {
        return ArchiveBuilder()
            .AddFile("a.txt", "first")
            .AddFile("b.txt", "second")
            .AddFile("(listfile)", ListFileText({"a.txt", "b.txt"}))
            .Build()
            .bytes;
    }

    std::string Journal() const { return JournalPath(PathOf("archive.zqv").c_str()); }

    // Opens archive.zqv writable and writes its journal as a change would (without starting it).
    void WriteJournalOf(const std::string& bytes) {
        // The open must be writable, because WriteArchiveJournal refuses a context without that
        // flag. No change is started and no close hook is set, so the close leaves the journal on
        // disk for the test to use.
        const HZARCHIVE handle = Open(bytes, kOpenLoadTables | kOpenWritable);
        ASSERT_NE(handle, 0u);
        ASSERT_TRUE(WriteArchiveJournal(GetArchivePtr(handle, false)));
        EXPECT_TRUE(ZFileCloseArchive(handle));
    }

    // What a change interrupted after it began leaves: the header's start zeroed, bytes
    // appended past the old end.
    void Interrupt() {
        // Each kind of damage needs its own part of the restore: the zeroed bytes need the header
        // copied back, and the 3000 extra bytes need the file cut to its old end.
        std::string bytes = Bytes("archive.zqv");
        bytes.replace(0, 8, std::string(8, '\0'));
        bytes += std::string(3000, 'X');
        ASSERT_TRUE(ostv::testing::WriteFile(PathOf("archive.zqv"), bytes));
    }
};

TEST_F(WriteJournalTest, TheJournalHoldsTheHeaderAndTheTail) {
    const testing::BuiltArchive built = ArchiveBuilder()
                                            .AddFile("a.txt", "first")
                                            .AddFile("(listfile)", ListFileText({"a.txt"}))
                                            .Build();
    WriteJournalOf(built.bytes);
    const std::string journal = ostv::testing::ReadFile(Journal());
    // The list file is the second file added and the only internal one, so its position is where
    // the tail must start.
    const size_t tailOffset = built.files[1].position;
    const size_t tailLength = built.bytes.size() - tailOffset;
    // The parts are the 32-byte record, the 44-byte header, the tail and the 16-byte MD5. The
    // header therefore starts at 32 and the tail at 32 + 44 = 76, the positions used below.
    ASSERT_EQ(journal.size(), 32 + 44 + tailLength + 16);
    const auto* record = reinterpret_cast<const uint8_t*>(journal.data());
    // The archive starts at byte 0 of its file, so host offsets and header-relative positions are
    // equal in this test.
    EXPECT_EQ(LoadLE64(record), 0u);
    EXPECT_EQ(LoadLE32(record + 8), 44u);
    EXPECT_EQ(LoadLE64(record + 16), tailOffset);
    EXPECT_EQ(LoadLE32(record + 24), tailLength);
    EXPECT_EQ(journal.substr(32, 44), built.bytes.substr(0, 44));
    EXPECT_EQ(journal.substr(76, tailLength), built.bytes.substr(tailOffset));
    EXPECT_EQ(journal.substr(76 + tailLength), MD5Of(journal.substr(0, 76 + tailLength)));

    // Without internal files the tail is empty and starts at the archive's end.
    std::filesystem::remove(Journal());
    const std::string bare = ArchiveBuilder().AddFile("a.txt", "first").Build().bytes;
    WriteJournalOf(bare);
    const std::string empty = ostv::testing::ReadFile(Journal());
    // With no tail the journal is 32 + 44 + 16 = 92 bytes, and its tail offset is the archive's
    // full size.
    ASSERT_EQ(empty.size(), 32u + 44 + 16);
    EXPECT_EQ(LoadLE64(reinterpret_cast<const uint8_t*>(empty.data()) + 16), bare.size());
    EXPECT_EQ(LoadLE32(reinterpret_cast<const uint8_t*>(empty.data()) + 24), 0u);
    std::filesystem::remove(Journal());
}

TEST_F(WriteJournalTest, AnExistingJournalIsNeitherOverwrittenNorApplied) {
    // These 14 bytes are fewer than the 32-byte record, so the check fails at its first read.
    ASSERT_TRUE(ostv::testing::WriteFile(Journal(), "someone else's"));
    const HZARCHIVE handle = Open(Original(), kOpenLoadTables | kOpenWritable);
    ASSERT_NE(handle, 0u);  // a journal that does not verify is let go by a writable open
    EXPECT_FALSE(std::filesystem::exists(Journal()));
    // Placed while the archive is already open, so no open can remove it first and
    // WriteArchiveJournal itself meets it. Its create mode demands a new file, so it fails and
    // leaves the text unchanged.
    ASSERT_TRUE(ostv::testing::WriteFile(Journal(), "someone else's"));
    EXPECT_FALSE(WriteArchiveJournal(GetArchivePtr(handle, false)));
    EXPECT_EQ(ostv::testing::ReadFile(Journal()), "someone else's");
    EXPECT_TRUE(ZFileCloseArchive(handle));
    std::filesystem::remove(Journal());
}

TEST_F(WriteJournalTest, AWritableOpenRestoresAnInterruptedChange) {
    const std::string original = Original();
    WriteJournalOf(original);
    Interrupt();
    HZARCHIVE handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(PathOf("archive.zqv").c_str(), 0, kOpenWritable | kOpenLoadTables,
                                 &handle))
        << NewestMessage();
    // Reading a file shows that the tables are loaded from the restored bytes, not from the
    // damaged ones.
    EXPECT_EQ(ReadFile(handle, "b.txt"), "second");
    EXPECT_TRUE(ZFileCloseArchive(handle));
    // Full equality also proves that the 3000 appended bytes are gone and that a close without
    // changes writes nothing.
    EXPECT_EQ(Bytes("archive.zqv"), original);
    EXPECT_FALSE(std::filesystem::exists(Journal()));
}

TEST_F(WriteJournalTest, AReadOnlyOpenKeepsAGoodJournalAndSaysWhy) {
    const std::string original = Original();
    WriteJournalOf(original);
    Interrupt();
    const std::string interrupted = Bytes("archive.zqv");
    const std::string journal = ostv::testing::ReadFile(Journal());
    HZARCHIVE handle = 0;
    EXPECT_FALSE(ZFileOpenArchive(PathOf("archive.zqv").c_str(), 0, kOpenLoadTables, &handle));
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_OPEN_FAILED);
    EXPECT_NE(NewestMessage().find("Interrupted Change Pending"), std::string::npos);
    // The refused open must leave both files untouched, or the writable open below would have
    // nothing sound to restore from.
    EXPECT_EQ(ostv::testing::ReadFile(Journal()), journal);
    EXPECT_EQ(Bytes("archive.zqv"), interrupted);
    ASSERT_TRUE(ZFileOpenArchive(PathOf("archive.zqv").c_str(), 0, kOpenWritable, &handle));
    EXPECT_TRUE(ZFileCloseArchive(handle));
    EXPECT_EQ(Bytes("archive.zqv"), original);
}

TEST_F(WriteJournalTest, AJournalThatDoesNotVerifyIsDroppedUnapplied) {
    struct Case {
        const char* name;
        void (*spoil)(std::string* journal);
    };
    // The first two cases break the size rule. The next two keep the size but break the digest:
    // byte 40 lies inside the header copy, which spans 32 to 75. The last turns the size field's
    // low byte from 44 into 45, which is refused before any size or digest is compared.
    const Case cases[] = {
        {"one byte longer", [](std::string* j) { j->push_back('\0'); }},
        {"one byte shorter", [](std::string* j) { j->pop_back(); }},
        {"a wrong MD5", [](std::string* j) { (*j)[j->size() - 1] ^= 1; }},
        {"a header byte changed", [](std::string* j) { (*j)[40] ^= 1; }},
        {"a header size no version has", [](std::string* j) { (*j)[8] = 45; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteJournalOf(Original());
        Interrupt();
        const std::string interrupted = Bytes("archive.zqv");
        std::string journal = ostv::testing::ReadFile(Journal());
        c.spoil(&journal);
        ASSERT_TRUE(ostv::testing::WriteFile(Journal(), journal));
        // Read-only: left alone. Writable: removed, and the archive opens as it is (its header
        // was zeroed, so not at all).
        HZARCHIVE handle = 0;
        // The read-only open has to come first, because the writable one removes the journal.
        EXPECT_FALSE(ZFileOpenArchive(PathOf("archive.zqv").c_str(), 0, 0, &handle));
        EXPECT_TRUE(std::filesystem::exists(Journal()));
        EXPECT_FALSE(ZFileOpenArchive(PathOf("archive.zqv").c_str(), 0, kOpenWritable, &handle));
        EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_NOT_ARCHIVE);
        EXPECT_FALSE(std::filesystem::exists(Journal()));
        // The archive still has its zeroed start and extra bytes, so nothing from the spoiled
        // journal was copied into it.
        EXPECT_EQ(Bytes("archive.zqv"), interrupted);
    }
}

TEST_F(WriteJournalTest, ARestoreThatCannotWriteKeepsTheJournal) {
    const std::string original = Original();
    WriteJournalOf(original);
    Interrupt();
    const std::string journal = ostv::testing::ReadFile(Journal());
    HZARCHIVE handle = 0;
    {
        // The fault is confined to this block, so the restore fails here and the same open can
        // succeed after it.
        ScopedFaultLayer full(PathOf("archive.zqv"), ScopedFaultLayer::Action::kFail, 1);
        EXPECT_FALSE(ZFileOpenArchive(PathOf("archive.zqv").c_str(), 0, kOpenWritable, &handle));
    }
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_OPEN_FAILED);
    // A failed copy, resize or flush returns kFailed before the delete, which is why the journal
    // is unchanged.
    EXPECT_EQ(ostv::testing::ReadFile(Journal()), journal);
    ASSERT_TRUE(ZFileOpenArchive(PathOf("archive.zqv").c_str(), 0, kOpenWritable, &handle));
    EXPECT_TRUE(ZFileCloseArchive(handle));
    EXPECT_EQ(Bytes("archive.zqv"), original);
}

TEST_F(WriteJournalTest, AFailedRewriteKeepsTheJournalForTheNextOpen) {
    const std::string original = Original();
    Write("archive.zqv", original);
    HZARCHIVE handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(PathOf("archive.zqv").c_str(), 0, kOpenWritable | kOpenLoadTables,
                                 &handle));
    // The change starts before the fault layer is set up, so the add succeeds and the close is
    // what fails.
    ASSERT_TRUE(Add(handle, {"c.txt", "third", 0}));
    ::testing::internal::CaptureStderr();
    {
        ScopedFaultLayer full(PathOf("archive.zqv"), ScopedFaultLayer::Action::kFail, 1);
        EXPECT_FALSE(ZFileCloseArchive(handle));
    }
    // The failed close also reports on stderr, which is captured to check for the report.
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("*** "), std::string::npos);
    // DestroyArchiveContext would delete the journal after a close hook that worked; here it has
    // to survive.
    EXPECT_TRUE(std::filesystem::exists(Journal()));
    ASSERT_TRUE(ZFileOpenArchive(PathOf("archive.zqv").c_str(), 0, kOpenWritable, &handle));
    EXPECT_TRUE(ZFileCloseArchive(handle));
    EXPECT_EQ(Bytes("archive.zqv"), original);
    EXPECT_FALSE(std::filesystem::exists(Journal()));
}

TEST_F(WriteJournalTest, CloseWithoutCommitLeavesTheJournalToUndoTheChange) {
    const std::string original = Original();
    Write("archive.zqv", original);
    HZARCHIVE handle = 0;
    ASSERT_TRUE(ZFileOpenArchive(PathOf("archive.zqv").c_str(), 0, kOpenWritable | kOpenLoadTables,
                                 &handle));
    ASSERT_TRUE(Add(handle, {"c.txt", "third", 0}));
    // This close reports success although the change is given up. The journal stays behind, and
    // the next writable open uses it to undo the added file.
    EXPECT_TRUE(ZFileCloseArchiveNoCommit(handle));
    EXPECT_TRUE(std::filesystem::exists(Journal()));
    ASSERT_TRUE(ZFileOpenArchive(PathOf("archive.zqv").c_str(), 0, kOpenWritable, &handle));
    EXPECT_TRUE(ZFileCloseArchive(handle));
    EXPECT_EQ(Bytes("archive.zqv"), original);
}

}  // namespace
}  // namespace Corvalen::Kovex
