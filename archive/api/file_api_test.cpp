// The file API: reading byte-exact, end-of-file and short reads, the chain lookup order, the
// deletion marker, loose files, loading whole files, creating files on disk, read retries and
// positions.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/api/archive_files.h"
#include "archive/api/archive_properties.h"
#include "archive/api/library_state.h"
#include "archive/api/scoped_handles.h"
#include "archive/format/archive_tables.h"
#include "archive/format/table_test_support.h"
#include "archive/io/io_layer.h"

namespace Corvalen::Kovex {
namespace {

using testing::ArchiveBuilder;
using testing::ArchiveFile;
using testing::ListFileText;
using testing::NewestCode;
using testing::NewestMessage;

// Runs the file API against small archives that the tests build in memory, open through the
// fixture's helpers and read back byte for byte. A test usually builds an archive, opens it by
// handle, then opens, searches, loads or creates files through that handle, or through handle 0 to
// search the open archives in order. Results are checked three ways: the data, the return value,
// and the last error with the newest message. The error state outlives a call, so tests that need
// to prove who set it clear it first. Files are normally released before their archive is closed,
// because an open file keeps its archive alive.
class FileApiTest : public testing::TablesTest {
protected:
    // The base path and the default search flags belong to no archive handle, so values set by
    // LooseFiles or CreateFileOnDisk would otherwise carry over into the next test.
    void TearDown() override {
        ZFileSetBasePath("");
        ZFileSetDefaultSearchFlags(0);
        TablesTest::TearDown();
    }

    // A one-file archive holding `name` = `data`, opened under `file` with `priority`.
    HZARCHIVE OpenWith(const std::string& file, const std::string& name, const std::string& data,
                       int32_t priority, uint32_t flags = kBlockExists) {
        ArchiveFile entry;
        entry.name = name;
        entry.data = data;
        // The argument replaces the whole flag word, so a caller that adds another flag has to
        // pass kBlockExists again, as the deletion marker test does.
        entry.flags = flags;
        return Open(ArchiveBuilder().AddFile(entry).Build().bytes, kOpenLoadTables, file, priority);
    }
};

TEST_F(FileApiTest, ReadsStoredFilesByteExact) {
    std::string binary(70000, '\0');
    // The factor alone repeats every 256 bytes; adding i >> 8 shifts each 256-byte stretch by one,
    // so byte 0 is 0 and byte 256 is 1. A read from a wrong offset therefore shows up as different
    // data.
    for (size_t i = 0; i < binary.size(); ++i)
        binary[i] = static_cast<char>(i * 131 + (i >> 8));
    const HZARCHIVE handle = Open(ArchiveBuilder()
                                      .AddFile("empty", "")
                                      .AddFile("binary.bin", binary)
                                      .AddFile("dir\\text.txt", "some text")
                                      .Build()
                                      .bytes);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(ReadFile(handle, "binary.bin"), binary);
    // The stored name has a backslash and lower case, so finding it this way shows that lookup
    // ignores case and the direction of the slash.
    EXPECT_EQ(ReadFile(handle, "dir/TEXT.txt"), "some text");

    // In pieces, with the position moving on and seeks.
    ScopedFile file;
    ASSERT_EQ(ZFileOpenFile(handle, "binary.bin", 0, file.out()), 1);
    EXPECT_EQ(ZFileGetFileSize(file.get()), 70000);
    EXPECT_EQ(ZFileGetFileSize32(file.get()), 70000u);
    std::string piece(1000, '\0');
    uint32_t count = 0;
    ASSERT_TRUE(ZFileReadFile(file.get(), piece.data(), 1000, &count));
    EXPECT_EQ(count, 1000u);
    EXPECT_EQ(piece, binary.substr(0, 1000));
    EXPECT_EQ(ZFileGetFilePointer(file.get()), 1000);
    // Origin 1 counts from the current position: the first read left it at 1000, and 500 more
    // gives 1500.
    EXPECT_EQ(ZFileSeekFile(file.get(), 500, 1), 1500);
    ASSERT_TRUE(ZFileReadFile(file.get(), piece.data(), 1000, &count));
    EXPECT_EQ(piece, binary.substr(1500, 1000));
    // A seek before the start, from origin 0, stops at 0 and does not fail.
    EXPECT_EQ(ZFileSeekFile(file.get(), -10, 0), 0);
    // Origin 2 counts from the end, and positions past the end are kept: 70000 + 5 gives 70005.
    // The next seek relies on that, since 70005 - 70000 gives 5.
    EXPECT_EQ(ZFileSeekFile(file.get(), 5, 2), 70005);
    EXPECT_EQ(ZFileSeekFile(file.get(), -70000, 1), 5);
    ZFileSetFilePointer(file.get(), 69990);
    // Exactly 10 bytes remain from 69990, so this read ends on the last byte without being short.
    ASSERT_TRUE(ZFileReadFile(file.get(), piece.data(), 10, &count));
    EXPECT_EQ(piece.substr(0, 10), binary.substr(69990));
    EXPECT_TRUE(file.Close());

    ASSERT_EQ(ZFileOpenFile(handle, "empty", 0, file.out()), 1);
    EXPECT_EQ(ZFileGetFileSize(file.get()), 0);
    file.Reset();
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

// Content that every method shrinks: text with runs of zeros, over several sectors.
std::string MixedContent(size_t size) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // Out of each three runs of 1500 bytes the third stays zero, for example bytes 3000 to
        // 4499, which gives the sparse methods something to shrink. The i / 7000 term moves the
        // letters on by one every 7000 bytes, so distant stretches of text differ.
        if ((i / 1500) % 3 != 2)
            content[i] = static_cast<char>("sector text, "[i % 13] + (i / 7000));
    }
    return content;
}

// Takes one content through each encoding and reads it back in three ways: as a whole, through the
// loading call and in a piece from the middle. The three must agree with the original whatever the
// method, checksums or encipherment.
TEST_F(FileApiTest, EncodedFilesReadByteExact) {
    using System_ZComp::CompressionMethod;
    using testing::SectorChecksums;
    // This makes 13065 bytes, which is no multiple of 4096, so splitting it in units of that size
    // leaves a short last one of 777 bytes.
    const std::string content = MixedContent(4096 * 3 + 777);
    struct Case {
        const char* name;
        // Combined with kBlockExists when the entry is built, so the rows give just the encoding
        // bits.
        uint32_t flags;
        std::vector<CompressionMethod> methods;
        SectorChecksums checksums;
    };
    // In these rows 0x0200 comes with a method list, while the imploded row uses 0x0100 and the
    // stored row neither, both with an empty list. 0x00010000 adds encipherment, and 0x00030000
    // does so with the adjusted key.
    const Case cases[] = {
        {"zlib sectors", 0x0200, {{System_ZComp::kMethodZlib, 0}}, SectorChecksums::kNone},
        {"bzip2 sectors, checksums",
         0x0200,
         {{System_ZComp::kMethodBzip2, 0}},
         SectorChecksums::kAll},
        {"LZMA sectors, no checksum entry",
         0x0200,
         {{System_ZComp::kMethodLzma, 0}},
         SectorChecksums::kNoTableEntry},
        {"sparse sectors, flagged checksums",
         0x0200,
         {{System_ZComp::kMethodSparse, 0}},
         SectorChecksums::kFlagged},
        {"sparse and zlib", 0x0200, {{System_ZComp::kMethodSparseZlib, 0}}, SectorChecksums::kAll},
        {"sparse and bzip2",
         0x0200,
         {{System_ZComp::kMethodSparseBzip2, 0}},
         SectorChecksums::kFlagged},
        {"DCL behind the method byte",
         0x0200,
         {{System_ZComp::kMethodDcl, 0}},
         SectorChecksums::kNone},
        {"imploded sectors", 0x0100, {}, SectorChecksums::kAll},
        {"zlib sectors, enciphered",
         0x0200 | 0x00010000,
         {{System_ZComp::kMethodZlib, 0}},
         SectorChecksums::kAll},
        {"zlib sectors, enciphered with the adjusted key",
         0x0200 | 0x00030000,
         {{System_ZComp::kMethodZlib, 0}},
         SectorChecksums::kNone},
        {"one zlib unit",
         0x0200 | kBlockSingleUnit,
         {{System_ZComp::kMethodZlib, 0}},
         SectorChecksums::kNone},
        {"one bzip2 unit, enciphered",
         0x0200 | kBlockSingleUnit | 0x00010000,
         {{System_ZComp::kMethodBzip2, 0}},
         SectorChecksums::kNone},
        {"stored, enciphered", 0x00010000, {}, SectorChecksums::kNone},
    };
    // The 13 rows run once for each version, so 26 archives are built; the trace names the row and
    // the version of a failure.
    for (uint16_t version : {1, 3}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", version " + std::to_string(version));
            ArchiveFile file;
            file.name = "data\\encoded.bin";
            file.data = content;
            file.flags = kBlockExists | c.flags;
            file.encode = true;
            file.methods = c.methods;
            file.checksums = c.checksums;
            ArchiveBuilder builder;
            // The header sits 512 bytes into the file and another file is added before the encoded
            // one, so a reader that took positions from the start of the file, or assumed the
            // first entry, would get wrong bytes.
            builder.SetVersion(version)
                .SetHeaderOffset(512)
                .AddFile("plain", "plain")
                .AddFile(file);
            if (version == 3)
                builder.SetRawChunkSize(4096);
            const HZARCHIVE handle = Open(builder.Build().bytes);
            ASSERT_NE(handle, 0u) << NewestMessage();
            EXPECT_EQ(ReadFile(handle, "data/encoded.bin"), content) << NewestMessage();
            void* loaded = nullptr;
            uint32_t size = 0;
            // The extra-bytes argument is 0 here, so the buffer holds the content with nothing
            // promised after it, and the string must be built from the size.
            ASSERT_TRUE(ZFileLoadFile(handle, "data\\encoded.bin", &loaded, &size, 0, 0));
            EXPECT_EQ(std::string(static_cast<char*>(loaded), size), content);
            ZFileUnloadFile(loaded);
            // Pieces that cross sector boundaries.
            ScopedFile opened;
            ASSERT_EQ(ZFileOpenFile(handle, "data\\encoded.bin", 0, opened.out()), 1);
            // 5000 bytes from 4000 run to 9000 and so cross 4096 and 8192: the tail of one sector,
            // a whole one and the head of a third have to be joined.
            ZFileSetFilePointer(opened.get(), 4000);
            std::string piece(5000, '\0');
            uint32_t count = 0;
            ASSERT_TRUE(ZFileReadFile(opened.get(), piece.data(), 5000, &count));
            EXPECT_EQ(count, 5000u);
            EXPECT_EQ(piece, content.substr(4000, 5000));
            // Released before the close, since an open file would keep the archive alive past it.
            opened.Reset();
            EXPECT_TRUE(ZFileCloseArchive(handle));
        }
    }
}

// Opening the archive has to decode these two files by itself, so the test checks their effects, a
// digest and the name list, and not their bytes.
TEST_F(FileApiTest, EncodedListFileAndAttributes) {
    // The engine's own files compressed and enciphered, as a writer may store them.
    const std::vector<std::string> names = {"one.txt", "two.txt"};
    testing::AttributeColumns columns;
    columns.md5s = {testing::MD5Of("first"), testing::MD5Of("second")};
    // Gives both files the same treatment: compressed by 0x0200, enciphered by 0x00010000, with
    // the builder's default choice of methods.
    auto encoded = [](const std::string& name, const std::string& data) {
        ArchiveFile file;
        file.name = name;
        file.data = data;
        file.flags = kBlockExists | 0x0200 | 0x00010000;
        file.encode = true;
        return file;
    };
    ArchiveBuilder builder;
    builder.AddFile("one.txt", "first")
        .AddFile("two.txt", "second")
        .AddFile(encoded("(listfile)", ListFileText(names)))
        .AddFile(encoded("(attributes)", testing::AttributesText(4, 4, columns)));
    const HZARCHIVE handle = Open(builder.Build().bytes);
    ASSERT_NE(handle, 0u) << NewestMessage();
    ArchiveContext* context = GetArchivePtr(handle, false);
    // Block 1 is two.txt, the second file added. Its digest is 16 raw bytes that may contain
    // zeros, hence the explicit length; it matches only if the attributes were deciphered and
    // unpacked correctly.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(context->blockEntries.Get(1).md5), 16),
              columns.md5s[1]);
    // The names are looked at between acquire and release, so keep the size check inside this
    // pair.
    EXPECT_TRUE(AcquireNameList(context));
    // The list text names two files, yet the name list ends with four entries, as many as the
    // archive has files.
    EXPECT_EQ(context->nameList.size(), 4u);
    ReleaseNameList(context);
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(FileApiTest, EndOfFileAndShortReads) {
    const HZARCHIVE handle = Open(ArchiveBuilder().AddFile("ten", "0123456789").Build().bytes);
    ASSERT_NE(handle, 0u);
    ScopedFile file;
    ASSERT_EQ(ZFileOpenFile(handle, "ten", 0, file.out()), 1);
    char buffer[32] = {};
    // Starts at a value that no read here returns, so a count that was never written is noticed.
    uint32_t count = 99;

    // More than remains: what is there, and 38.
    ZFileSetFilePointer(file.get(), 6);
    // Cleared first, so that the end-of-file code found afterwards must come from this read.
    ZFileSetLastError(0);
    // From position 6 of 10 bytes, 4 are left. A short read still counts as success, so callers
    // have to look at the count and not just at the result.
    EXPECT_TRUE(ZFileReadFile(file.get(), buffer, 10, &count));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_HANDLE_EOF);
    EXPECT_EQ(ZFileGetFilePointer(file.get()), 10);

    // At the end: true with 0 when a count is asked, false otherwise.
    ZFileSetLastError(0);
    EXPECT_TRUE(ZFileReadFile(file.get(), buffer, 10, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_HANDLE_EOF);
    // Without a count the caller could not tell that nothing was read, so the same read at the end
    // reports failure.
    EXPECT_FALSE(ZFileReadFile(file.get(), buffer, 10, nullptr));
    file.Reset();

    // A handle without a record.
    System_Kovex::HZFILERecord empty{nullptr};
    // With no record behind it the handle reads like a file at its end: true with a count of 0,
    // and false when no count is asked.
    EXPECT_TRUE(ZFileReadFile(&empty, buffer, 1, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(ZFileReadFile(&empty, buffer, 1, nullptr));
    EXPECT_EQ(ZFileGetFileSize(&empty), -1);
    // The 32-bit form of the -1 that the 64-bit call returns.
    EXPECT_EQ(ZFileGetFileSize32(&empty), 0xFFFFFFFFu);
    EXPECT_EQ(ZFileGetFilePointer(&empty), -1);
    // The size of -1 serves as the end, so 3 from there gives 2.
    EXPECT_EQ(ZFileSeekFile(&empty, 3, 2), 2);
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(FileApiTest, ChainLookupOrder) {
    // Highest priority first; for equal priorities the archive opened last.
    const HZARCHIVE low1 = OpenWith("low1.zqv", "x", "one", 0);
    const HZARCHIVE low2 = OpenWith("low2.zqv", "x", "second", 0);
    ASSERT_NE(low1, 0u);
    ASSERT_NE(low2, 0u);
    EXPECT_EQ(ReadFile(0, "x"), "second");
    const HZARCHIVE high = OpenWith("high.zqv", "x", "highest", 3);
    ASSERT_NE(high, 0u);
    EXPECT_EQ(ReadFile(0, "x"), "highest");

    // Flag 0x1000 searches from the given archive down.
    EXPECT_EQ(ReadFile(low2, "x", kFindChain), "second");
    EXPECT_EQ(ReadFile(low1, "x", kFindChain), "one");
    HZARCHIVE found = 0;
    int32_t index = -1;
    EXPECT_EQ(ZFileFindFile(0, "x", nullptr, 0, &found, &index, -1), 1);
    EXPECT_EQ(found, high);
    // The entry is the first in its archive, hence index 0.
    EXPECT_EQ(index, 0);

    // An archive excluded from search is passed over, unless flag 0x10 asks for it.
    EXPECT_TRUE(ZFileSetArchiveSearchable(high, false));
    EXPECT_EQ(ReadFile(0, "x"), "second");
    EXPECT_EQ(ReadFile(0, "x", kFindAnyArchive), "highest");
    EXPECT_TRUE(ZFileSetArchiveSearchable(high, true));

    // A digest or stored size that does not match sends the search on.
    const std::string wrong(16, 'w');
    // No archive holds a file with this digest, so the search runs through the whole chain and
    // ends with 0.
    EXPECT_EQ(ZFileFindFile(0, "x", reinterpret_cast<const uint8_t*>(wrong.data()), 0, &found,
                            nullptr, -1),
              0);
    // Size 6 passes over high, whose file has 7 bytes, and stops at low2 with "second". Size 3
    // goes on to low1, and size 5 matches none; -1 in the other calls switches the comparison off.
    EXPECT_EQ(ZFileFindFile(0, "x", nullptr, 0, &found, nullptr, 6), 1);
    EXPECT_EQ(found, low2);
    EXPECT_EQ(ZFileFindFile(0, "x", nullptr, 0, &found, nullptr, 3), 1);
    EXPECT_EQ(found, low1);
    EXPECT_EQ(ZFileFindFile(0, "x", nullptr, 0, &found, nullptr, 5), 0);

    // A name that is found ranks above one that is not, while a name does not rank above itself.
    EXPECT_TRUE(ZFileRanksAbove("x", "absent"));
    EXPECT_FALSE(ZFileRanksAbove("absent", "x"));
    EXPECT_FALSE(ZFileRanksAbove("x", "x"));
    for (HZARCHIVE handle : {low1, low2, high})
        EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(FileApiTest, DeletionMarkerHidesLowerArchives) {
    const HZARCHIVE lower = OpenWith("lower.zqv", "gone.txt", "still here", 0);
    // The marker needs the higher priority to be met first; kBlockExists is passed along because
    // the argument replaces the default flags.
    const HZARCHIVE upper =
        OpenWith("upper.zqv", "gone.txt", "", 1, kBlockExists | kBlockDeleteMarker);
    ASSERT_NE(lower, 0u);
    ASSERT_NE(upper, 0u);
    HZFILE file = nullptr;
    EXPECT_EQ(ZFileOpenFile(0, "gone.txt", 0, &file), 0);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(NewestMessage(), "ZFileOpenFileEx - gone.txt");
    // Handle 0 asks the chain and meets the marker in upper; asking lower alone does not, as its
    // own entry is an ordinary file.
    EXPECT_TRUE(ZFileHasDeletionMarker(0, "gone.txt", 0));
    EXPECT_FALSE(ZFileHasDeletionMarker(lower, "gone.txt", 0));
    // Both overloads of the find call treat the marker as the end of the search, and do not go on
    // to lower.
    EXPECT_EQ(ZFileFindFile(0, "gone.txt", nullptr, 0, nullptr, nullptr, -1), 0);
    EXPECT_EQ(ZFileFindFile(0, "gone.txt", 0, nullptr), 0);
    HZARCHIVE where = 0;
    // Naming the lower archive bypasses the marker, which acts on chain searches.
    EXPECT_EQ(ZFileFindFile(lower, "gone.txt", 0, &where), 1);
    EXPECT_EQ(where, lower);
    EXPECT_EQ(ReadFile(lower, "gone.txt"), "still here");
    EXPECT_TRUE(ZFileCloseArchive(upper));
    // The marker hides the name just while its archive is open: once upper is closed, the same
    // search reaches lower.
    EXPECT_EQ(ReadFile(0, "gone.txt"), "still here");
    EXPECT_TRUE(ZFileCloseArchive(lower));
}

// Each entry is in the tables but cannot be opened, and the last error, the newest message and its
// code must agree on the reason.
TEST_F(FileApiTest, UnusableEntries) {
    struct Case {
        const char* name;
        uint32_t flags;
        int64_t fileSize;
        int32_t error;
    };
    // The second row claims a file size of 5 for 10 stored bytes without any compression flag to
    // explain the difference, so it is refused when opened and not when read.
    const Case cases[] = {
        {"no exists flag", 0, -1, ZFILE_ERROR_FILE_NOT_FOUND},
        {"plain entry whose sizes differ", kBlockExists, 5, ZFILE_ERROR_FILE_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveFile entry;
        entry.name = "odd";
        entry.data = "0123456789";
        entry.flags = c.flags;
        entry.fileSize = c.fileSize;
        const HZARCHIVE handle = Open(ArchiveBuilder().AddFile(entry).Build().bytes);
        ASSERT_NE(handle, 0u);
        HZFILE file = nullptr;
        EXPECT_EQ(ZFileOpenFile(handle, "odd", 0, &file), 0);
        EXPECT_EQ(ZFileGetLastError(), c.error);
        EXPECT_EQ(NewestMessage(), "ZFileOpenFileEx - odd");
        EXPECT_EQ(NewestCode(), c.error);
        EXPECT_TRUE(ZFileCloseArchive(handle));
    }
}

TEST_F(FileApiTest, LooseFiles) {
    // The same name exists on disk and in the archive with different text, so the data shows which
    // of the two was opened.
    const std::string loose = Write("loose.txt", "on disk");
    ASSERT_TRUE(ZFileSetBasePath(folder_.path().c_str()));
    const HZARCHIVE handle = OpenWith("a.zqv", "loose.txt", "in the archive", 0);
    ASSERT_NE(handle, 0u);
    struct Case {
        const char* name;
        std::string lookup;
        uint32_t flags;
        // The open call's return value tells the source: 0 for not found, 1 for a file in an
        // archive, 2 for a file on disk.
        int result;
        std::string data;
    };
    const Case cases[] = {
        {"absolute name, flag 0x1: the disk file", loose, kFindLooseByName, 2, "on disk"},
        {"relative name, flag 0x1: under the base path", "loose.txt", kFindLooseByName, 2,
         "on disk"},
        {"last component under the base path, flag 0x2", "some\\folder\\loose.txt",
         kFindLooseByLeaf, 2, "on disk"},
        {"no loose flags: the archive", "loose.txt", 0, 1, "in the archive"},
        {"loose only, missing", folder_ / "missing.txt", kFindLooseByName | kFindLooseOnly, 0, ""},
        {"loose only, the archive is not searched", "loose.txt", kFindLooseOnly, 0, ""},
    };
    // Handle 0 is used for each row, so the flags alone decide between disk and archive.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedFile file;
        EXPECT_EQ(ZFileOpenFile(0, c.lookup.c_str(), c.flags, file.out()), c.result);
        if (c.result == 0) {
            EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_FILE_NOT_FOUND);
            continue;
        }
        ASSERT_NE(file.get(), nullptr);
        EXPECT_EQ(ReadAll(file.get()), c.data);
        file.Reset();
    }

    // By name with the default search flags.
    ScopedFile file;
    // The default flags are still 0 here, so the archive wins; after they are changed below, the
    // same call returns 2 and the disk file.
    EXPECT_EQ(ZFileOpenFileByName("loose.txt", file.out()), 1);
    EXPECT_EQ(ReadAll(file.get()), "in the archive");
    file.Reset();
    ZFileSetDefaultSearchFlags(kFindLooseByName | 0x100);
    EXPECT_EQ(ZFileOpenFileByName("loose.txt", file.out()), 2);
    EXPECT_EQ(ReadAll(file.get()), "on disk");
    ScopedFile again;
    // Reopening keeps to the source of the first handle, so it returns 2 again, and the new handle
    // gives the full text after the first was read.
    EXPECT_EQ(ZFileReopenFile(file.get(), again.out()), 2);
    EXPECT_EQ(ReadAll(again.get()), "on disk");
    again.Reset();
    file.Reset();
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

// A folder opened as an archive takes names with either slash and takes part in the chain search,
// but its files report 2, like loose files on disk.
TEST_F(FileApiTest, DirectoryArchiveFiles) {
    std::filesystem::create_directories(folder_ / "tree/sub");
    ASSERT_TRUE(ostv::testing::WriteFile(folder_ / "tree/sub/f.txt", "in the tree"));
    HZARCHIVE tree = 0;
    ASSERT_TRUE(ZFileOpenArchive((folder_ / "tree").c_str(), 0, 0, &tree));
    EXPECT_EQ(ReadFile(tree, "sub\\f.txt"), "in the tree");
    EXPECT_EQ(ReadFile(tree, "sub/f.txt"), "in the tree");
    EXPECT_EQ(ReadFile(tree, "sub\\none.txt"), "<open failed>");
    ScopedFile file;
    EXPECT_EQ(ZFileOpenFile(tree, "sub\\f.txt", 0, file.out()), 2);
    file.Reset();
    EXPECT_EQ(ReadFile(0, "sub\\f.txt"), "in the tree");
    EXPECT_TRUE(ZFileCloseArchive(tree));
}

// Closing an archive succeeds while a file from it is open; the archive then goes away with its
// last file. The file is opened through a view, so both the view and the archive under it must
// survive.
TEST_F(FileApiTest, FilesKeepTheirArchiveAlive) {
    const HZARCHIVE handle = OpenWith("a.zqv", "kept", "kept alive", 0);
    ASSERT_NE(handle, 0u);
    HZARCHIVE view = 0;
    ASSERT_TRUE(ZFileOpenArchiveView(handle, "", 1, &view));
    ScopedFile file;
    ASSERT_EQ(ZFileOpenFile(view, "kept", 0, file.out()), 1);
    EXPECT_TRUE(ZFileCloseArchive(view));
    EXPECT_TRUE(ZFileCloseArchive(handle));
    // Read after both closes on purpose: the data must still be reachable through the file alone.
    EXPECT_EQ(ReadAll(file.get()), "kept alive");
    EXPECT_EQ(testing::CountOpenArchives(), 2u);  // both live on through the file
    file.Reset();
    EXPECT_EQ(testing::CountOpenArchives(), 0u);
}

TEST_F(FileApiTest, LocaleFallbackThroughTheApi) {
    // The three entries share one name and differ in locale or platform; the copies below inherit
    // whatever is not overwritten.
    ArchiveFile neutral;
    neutral.name = "hello.txt";
    neutral.data = "hello";
    ArchiveFile german = neutral;
    german.data = "hallo";
    german.locale = 0x407;
    ArchiveFile mac = neutral;
    mac.data = "hello, other platform";
    mac.platform = 2;
    const HZARCHIVE handle =
        Open(ArchiveBuilder().AddFile(neutral).AddFile(german).AddFile(mac).Build().bytes);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(ReadFile(handle, "hello.txt"), "hello");
    ZFileSetArchiveLocale(handle, 0x407);
    EXPECT_EQ(ReadFile(handle, "hello.txt"), "hallo");
    // No entry has locale 0x409, so lookup falls back to the neutral one and does not keep the
    // German text found before.
    ZFileSetArchiveLocale(handle, 0x409);
    EXPECT_EQ(ReadFile(handle, "hello.txt"), "hello");
    // The locale is still 0x409 here, so the entry for platform 2 is found through its neutral
    // locale. Platform 1 has no entry of its own and falls back to the neutral file.
    ZFileSetArchivePlatform(handle, 2);
    EXPECT_EQ(ReadFile(handle, "hello.txt"), "hello, other platform");
    ZFileSetArchivePlatform(handle, 1);
    EXPECT_EQ(ReadFile(handle, "hello.txt"), "hello");
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(FileApiTest, LoadFile) {
    const HZARCHIVE handle =
        Open(ArchiveBuilder().AddFile("empty", "").AddFile("five", "12345").Build().bytes);
    ASSERT_NE(handle, 0u);
    void* buffer = nullptr;
    uint32_t size = 99;
    // The fifth argument asks for that many zero bytes after the data. They are not counted in the
    // size, so an empty file with 1 extra gives size 0 and a readable terminator.
    ASSERT_TRUE(ZFileLoadFile(handle, "empty", &buffer, &size, 1, 0));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(static_cast<char*>(buffer)[0], '\0');
    EXPECT_TRUE(ZFileUnloadFile(buffer));
    ASSERT_TRUE(ZFileLoadFile(handle, "five", &buffer, &size, 2, 0));
    EXPECT_EQ(size, 5u);
    // Five bytes of data and 2 extra make 7 readable bytes, while the size stays 5.
    EXPECT_EQ(std::string(static_cast<char*>(buffer), 7), std::string("12345\0\0", 7));
    ZFileUnloadFile(buffer);
    // The pointer still holds the unloaded buffer at this point, so finding null afterwards shows
    // that a failed load clears it.
    EXPECT_FALSE(ZFileLoadFile(handle, "absent", &buffer, &size, 0, 0));
    EXPECT_EQ(buffer, nullptr);

    char room[8];
    // 5 bytes and 3 extra fill the 8 bytes of room exactly. With 7 the call fails and does not cut
    // off the zeros.
    EXPECT_TRUE(ZFileLoadFileInto(handle, "five", room, sizeof room, &size, 3, 0));
    EXPECT_EQ(std::string(room, 8), std::string("12345\0\0\0", 8));
    EXPECT_FALSE(ZFileLoadFileInto(handle, "five", room, 7, &size, 3, 0));
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(FileApiTest, LoadFileRefusesFourGiB) {
    // A sparse loose file one byte past 4 GiB: never loaded as its size modulo 2^32 (1 byte).
    const std::string path = folder_ / "huge.bin";
    // Extending the file by its length alone writes no data, so it takes hardly any disk space
    // where sparse files are supported.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    const bool sized = ::ftruncate(fd, (int64_t{1} << 32) + 1) == 0;
    ::close(fd);
    if (!sized)
        GTEST_SKIP() << "the temporary folder cannot hold a sparse 4 GiB file";
    void* buffer = nullptr;
    // The start value shows that a refused load also sets the size to 0.
    uint32_t size = 99;
    EXPECT_FALSE(
        ZFileLoadFile(0, path.c_str(), &buffer, &size, 0, kFindLooseByName | kFindLooseOnly));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
    ScopedFile file;
    // The limit applies to loading, whose size is 32 bits wide; opening works and reports the full
    // 4294967297 bytes.
    ASSERT_EQ(ZFileOpenFile(0, path.c_str(), kFindLooseByName | kFindLooseOnly, file.out()), 2);
    EXPECT_EQ(ZFileGetFileSize(file.get()), (int64_t{1} << 32) + 1);
    file.Reset();
}

TEST_F(FileApiTest, CreateFileOnDisk) {
    // Neither folder in this path exists yet, so the create call has to make both.
    const std::string path = folder_ / "new/deeper/out.bin";
    ScopedFile file;
    // The size of 5 given here does not cap the file: the two writes put 5 and 6 bytes in it, and
    // 11 are found on disk.
    ASSERT_TRUE(
        ZFileCreateFile(0, path.c_str(), 5, kFindLooseByName | kFindLooseByLeaf, file.out()));
    EXPECT_TRUE(ZFileWriteFile(file.get(), "hello", 5));
    EXPECT_EQ(ZFileGetFilePointer(file.get()), 5);
    EXPECT_TRUE(ZFileWriteFile(file.get(), " world", 6));
    EXPECT_TRUE(ZFileFlushFile(file.get()));
    // Released before the file is read back by its path, so the check sees the finished file.
    file.Reset();
    EXPECT_EQ(ostv::testing::ReadFile(path), "hello world");

    // Flag 0x1 replaces it; without, an existing file makes the create fail.
    ASSERT_TRUE(
        ZFileCreateFile(0, path.c_str(), 1, kFindLooseByName | kFindLooseByLeaf, file.out()));
    EXPECT_TRUE(ZFileWriteFile(file.get(), "x", 1));
    file.Reset();
    // A single byte is left, so the replaced file was emptied and not written over from the start.
    EXPECT_EQ(ostv::testing::ReadFile(path), "x");
    ZFileSetLastError(0);
    // The refused create must leave the existing file as it was and the handle null; the check
    // below still finds "x".
    EXPECT_FALSE(ZFileCreateFile(0, path.c_str(), 1, kFindLooseByLeaf, file.out()));
    EXPECT_EQ(file.get(), nullptr);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_FILE_INVALID);
    EXPECT_EQ(ostv::testing::ReadFile(path), "x");

    // A relative name lands under the base path; names with line ends are refused.
    ASSERT_TRUE(ZFileSetBasePath(folder_.path().c_str()));
    ASSERT_TRUE(
        ZFileCreateFile(0, "relative.txt", 0, kFindLooseByName | kFindLooseByLeaf, file.out()));
    // Nothing was written, yet the file has to exist: creating it is enough.
    file.Reset();
    EXPECT_TRUE(ostv::testing::Exists(folder_ / "relative.txt"));
    EXPECT_FALSE(
        ZFileCreateFile(0, "bad\nname", 0, kFindLooseByName | kFindLooseByLeaf, file.out()));
    EXPECT_FALSE(
        ZFileCreateFile(0, "bad\rname", 0, kFindLooseByName | kFindLooseByLeaf, file.out()));

    // In a directory archive the name is a path below its folder.
    std::filesystem::create_directories(folder_ / "tree");
    HZARCHIVE tree = 0;
    ASSERT_TRUE(ZFileOpenArchive((folder_ / "tree").c_str(), 0, 0, &tree));
    // The backslash becomes a folder, which is made on the way, so the file lands in tree/made.
    ASSERT_TRUE(ZFileCreateFile(tree, "made\\here.txt", 4, kFindLooseByName, file.out()));
    EXPECT_TRUE(ZFileWriteFile(file.get(), "here", 4));
    file.Reset();
    EXPECT_EQ(ostv::testing::ReadFile(folder_ / "tree/made/here.txt"), "here");
    // The tree was opened before the file existed, so a directory archive shows new files without
    // being opened again.
    EXPECT_EQ(ReadFile(tree, "made\\here.txt"), "here");
    EXPECT_TRUE(ZFileCloseArchive(tree));
}

TEST_F(FileApiTest, CreateInsideAnArchiveNotOpenedWritableFailsWithoutARecord) {
    // kOpenKeepHostSize by itself does not make an archive writable, so both rounds must fail
    // alike.
    for (uint32_t openFlags : {0u, static_cast<uint32_t>(kOpenKeepHostSize)}) {
        SCOPED_TRACE(openFlags);
        const HZARCHIVE handle =
            Open(ArchiveBuilder().AddFile("a", "a").Build().bytes, kOpenLoadTables | openFlags);
        ASSERT_NE(handle, 0u);
        // Earlier errors would hide the point of the test: this refusal reports false and leaves
        // neither a last error nor an error chain.
        testing::ClearErrors();
        HZFILE file = nullptr;
        EXPECT_FALSE(ZFileCreateFile(handle, "new.txt", 10, kBlockExists, &file));
        EXPECT_EQ(file, nullptr);
        EXPECT_EQ(ZFileGetLastError(), 0);
        EXPECT_EQ(Error::GetErrorChain(), nullptr);
        // The name must not have entered the hash table either, or a later lookup would find a
        // file that was never created.
        EXPECT_EQ(FindHashEntry(GetArchivePtr(handle, false), "new.txt", true), -1);
        EXPECT_TRUE(ZFileCloseArchive(handle));
    }
}

// A file whose every read fails, counting the attempts and whether each ran as the fallback.
struct FailingReads {
    // Static because the layer holds plain function pointers, which carry no test object. It keeps
    // its content between reads, so it is cleared before each one.
    static inline std::vector<uint8_t> attempts;
    static bool GetSize(System_Kovex::IOLayer*, System_Kovex::IORequest* request) {
        // The size is handed back in the offset field. At 100 bytes it is more than the 10
        // requested, so the read is not cut short and gets as far as Read.
        request->offset = 100;
        return true;
    }
    static bool Read(System_Kovex::IOLayer*, System_Kovex::IORequest*) {
        // Noted during the call, since the flag is set just for the second attempt and is 0 again
        // once the read returns.
        attempts.push_back(*ZFileGetFallbackReadFlag());
        return false;
    }
};

TEST_F(FileApiTest, FailedReadMakesOneFallbackAttempt) {
    System_Kovex::IOLayer layer{};
    layer.ops[System_Kovex::IO_OP_GET_SIZE] = &FailingReads::GetSize;
    layer.ops[System_Kovex::IO_OP_READ] = &FailingReads::Read;
    char name[] = "failing.bin";
    System_Kovex::IOFileRecord* record =
        System_Kovex::AllocateFileRecord(sizeof(System_Kovex::IOFileRecord));
    ASSERT_NE(record, nullptr);
    // The record points at the layer and the name on this stack frame, so the file must be
    // released before the test returns.
    record->stack = &layer;
    record->name = name;
    HZFILE file = System_Kovex::NewFileHandle(record);
    ASSERT_NE(file, nullptr);
    char buffer[10];
    uint32_t count = 7;

    FailingReads::attempts.clear();
    EXPECT_FALSE(ZFileReadFile(file, buffer, sizeof buffer, &count));
    // One ordinary attempt, then one marked as the fallback, and no more after that.
    EXPECT_EQ(FailingReads::attempts, (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(*ZFileGetFallbackReadFlag(), 0);
    EXPECT_EQ(NewestMessage(), "ZFileReadFile - failing.bin");
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_HANDLE_EOF);

    // With the fallback off, a failed read stops after the first attempt, and the position stays
    // at 0.
    ZFileEnableFallbackRead(false);
    FailingReads::attempts.clear();
    EXPECT_FALSE(ZFileReadFile(file, buffer, sizeof buffer, &count));
    EXPECT_EQ(FailingReads::attempts, (std::vector<uint8_t>{0}));
    EXPECT_EQ(ZFileGetFilePointer(file), 0);
    // Releasing drops the record but leaves the handle object itself, which the test then has to
    // delete.
    ZFileReleaseFile(file);
    EXPECT_EQ(file->record, nullptr);
    delete file;
}

TEST_F(FileApiTest, ReadFailureNamesTheArchive) {
    // A file whose stored bytes run past the archive's end: the read fails short.
    ArchiveFile cut;
    cut.name = "cut.bin";
    cut.data = "0123456789";
    const HZARCHIVE handle = Open(ArchiveBuilder()
                                      .AddFile(cut)
                                      .SetTableEditor([](auto&, auto& blocks, auto&) {
                                          // Both sizes become 1048576, far more than the 10 bytes
                                          // present. They must stay equal, because a plain entry
                                          // whose sizes differ is already refused when opened and
                                          // the read would never run.
                                          blocks[0].storedSize = blocks[0].fileSize = 1 << 20;
                                      })
                                      .Build()
                                      .bytes);
    ASSERT_NE(handle, 0u);
    ZFileEnableFallbackRead(false);
    EXPECT_EQ(ReadFile(handle, "cut.bin"), "<read failed>");
    // For a file from an archive the message ends with the archive's path; the file without one in
    // FailedReadMakesOneFallbackAttempt gets its name alone.
    EXPECT_TRUE(testing::ChainHasMessage("ZFileReadFile - cut.bin - " + (folder_ / "archive.zqv")));
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(FileApiTest, PathHelpers) {
    char buffer[16];
    EXPECT_STREQ(ZFileMakeNativePath("a\\b\\c", buffer, sizeof buffer), "a/b/c");
    // One byte has room for the terminator and nothing else, so the result is cut to an empty
    // string.
    EXPECT_STREQ(ZFileMakeNativePath("abc", buffer, 1), "");
    EXPECT_STREQ(ZFileMakeNativePath(nullptr, buffer, sizeof buffer), "");
    // Both kinds of slash separate, and the last of either kind counts.
    EXPECT_STREQ(GetLastPathComponent("a/b\\c.txt"), "c.txt");
    EXPECT_STREQ(GetLastPathComponent("plain"), "plain");
    EXPECT_STREQ(GetLastPathComponent(nullptr), "");
    char joined[8];
    // The 8 bytes take the 3 of the prefix, 4 of the name and the terminator. The name is cut and
    // the call still returns true, so the result does not reveal the cut.
    EXPECT_TRUE(CopyPrefixedName("ab\\", "cdefgh", joined, sizeof joined));
    EXPECT_STREQ(joined, "ab\\cdef");
    EXPECT_FALSE(CopyPrefixedName("", "x", joined, sizeof joined));
}

// Adds a fifth entry to a table of four slots. The table has to be rebuilt larger, which works
// when the list file names the files and must otherwise leave everything as it was.
TEST_F(FileApiTest, InsertFileEntryGrowsAFullTable) {
    struct Case {
        const char* name;
        bool listed;  // the list file names every file, so the table can be rebuilt
    };
    for (const Case& c : {Case{"every name listed", true}, Case{"a name not listed", false}}) {
        SCOPED_TRACE(c.name);
        ArchiveBuilder builder;
        // Three files and the list file fill the four slots, so the insert finds no free one.
        builder.SetHashCount(4).AddFile("a", "a").AddFile("b", "b").AddFile("c", "c");
        builder.AddFile("(listfile)",
                        ListFileText(c.listed ? std::vector<std::string>{"a", "b", "c"}
                                              : std::vector<std::string>{"a", "b"}));
        const HZARCHIVE handle = Open(builder.Build().bytes);
        ASSERT_NE(handle, 0u);
        ArchiveContext* context = GetArchivePtr(handle, false);
        ASSERT_EQ(context->hashEntries.size(), 4u);  // four entries in four slots: full
        BlockEntry entry{};
        entry.position = -1;
        entry.flags = kBlockExists;
        ::testing::internal::CaptureStderr();
        // Blocks 0 to 3 are taken, so the new entry is given index 4.
        EXPECT_EQ(InsertFileEntry(context, "e", entry, 4), c.listed);
        const std::string errors = ::testing::internal::GetCapturedStderr();
        if (c.listed) {
            // The rebuilt table jumps from 4 to 65536 slots, while the block table grows by just
            // the one new entry.
            EXPECT_EQ(context->hashEntries.size(), 0x10000u);
            EXPECT_EQ(context->blockEntries.size(), 5u);
            const int32_t slot = FindHashEntry(context, "e", false);
            ASSERT_GE(slot, 0);
            EXPECT_EQ(context->hashEntries[static_cast<size_t>(slot)].blockIndex, 4u);
            // An old file must still be found, as its slot changes place in the larger table.
            EXPECT_EQ(ReadFile(handle, "b"), "b");
        } else {
            EXPECT_NE(errors.find("ZFileCreateFile: unable to insert an entry into the hash "
                                  "table!\n"),
                      std::string::npos);
            // A failed insert must not leave a half-grown table: both keep their four entries.
            EXPECT_EQ(context->hashEntries.size(), 4u);
            EXPECT_EQ(context->blockEntries.size(), 4u);
        }
        EXPECT_TRUE(ZFileCloseArchive(handle));
    }
}

TEST_F(FileApiTest, ReserveArchiveSpace) {
    const HZARCHIVE handle = Open(ArchiveBuilder().SetVersion(0).AddFile("a", "a").Build().bytes);
    ASSERT_NE(handle, 0u);
    ArchiveContext* context = GetArchivePtr(handle, false);
    // Set to 0 so that the room worked out below does not depend on where the archive's data ends.
    context->appendPosition = 0;
    // What remains of the 32-bit limit after the fixed amounts are taken off: 4294901637 bytes.
    const int64_t room = 0xFFFFFFFFll - 65536 - 58 * 1 - 16 * 4;
    EXPECT_TRUE(ReserveArchiveSpace(context, room - 10));
    EXPECT_EQ(context->reservedSpace, room - 10);
    // 10 bytes are left, so 11 are refused. The refused amount must not be added to the reserved
    // space, or the exact fit of 10 that follows would fail as well.
    EXPECT_FALSE(ReserveArchiveSpace(context, 11));
    EXPECT_TRUE(ReserveArchiveSpace(context, 10));
    EXPECT_TRUE(ZFileCloseArchive(handle));
}

}  // namespace
}  // namespace Corvalen::Kovex
